#!/usr/bin/env python3
"""Compiles and runs every example program of docs/guide.md against a build
tree, in the order they appear (later examples may read files written by
earlier ones).

Usage: check-guide.py GUIDE INCLUDE_DIR LIBRARY_DIR
"""
import os
import re
import subprocess
import sys
import tempfile


def examples(text):
    for match in re.finditer(r"```(c|cpp)\n(.*?)```", text, re.S):
        language, body = match.group(1), match.group(2)
        name = re.search(r"example:\s*(\w+)", body.splitlines()[0])
        if name:
            yield name.group(1), language, body


def main():
    guide, include_dir, library_dir = (os.path.abspath(p) for p in sys.argv[1:4])
    text = open(guide).read()
    failures = 0
    count = 0
    with tempfile.TemporaryDirectory() as work:
        for name, language, body in examples(text):
            count += 1
            source = os.path.join(work, name + (".c" if language == "c" else ".cpp"))
            binary = os.path.join(work, name)
            with open(source, "w") as f:
                f.write(body)
            compiler = ["cc", "-std=c99"] if language == "c" else ["c++", "-std=c++17"]
            command = compiler + ["-Wall", "-Wextra", "-Werror", "-I", include_dir, source,
                                  "-L", library_dir, "-ltessera",
                                  "-Wl,-rpath," + library_dir, "-o", binary]
            built = subprocess.run(command, capture_output=True, text=True)
            if built.returncode != 0:
                print(f"{name}: does not compile\n{built.stderr}")
                failures += 1
                continue
            ran = subprocess.run([binary], cwd=work, capture_output=True, text=True, timeout=60)
            status = "ok" if ran.returncode == 0 else f"exit {ran.returncode}"
            print(f"{name}: {status}: {ran.stdout.strip()}")
            if ran.returncode != 0:
                print(ran.stderr)
                failures += 1
    if count == 0:
        print("no examples found")
        return 1
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
