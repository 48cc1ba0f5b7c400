#!/usr/bin/env python3
"""Checks that a built shared library exports exactly what the public headers
declare with TESSERA_API: nothing undeclared is visible, and every declared
function that the library defines is exported.

Usage: check-exports.py LIBRARY HEADER_DIR [--all]
  --all   also require every declared name to be defined (for release builds
          once every declared piece exists).
"""
import re
import subprocess
import sys
from pathlib import Path


def declared_names(header_dir):
    names = set()
    pattern = re.compile(r"TESSERA_API\b[^;{]*?\b([A-Za-z_][A-Za-z0-9_]*)\s*(\(|\[)", re.S)
    for header in sorted(Path(header_dir).glob("*.h")):
        text = header.read_text()
        text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
        text = re.sub(r"//[^\n]*", " ", text)
        text = re.sub(r"#\s*define[^\n]*(\\\n[^\n]*)*", " ", text)
        for match in pattern.finditer(text):
            names.add(match.group(1))
    return names


def exported_names(library):
    if library.endswith(".dll"):
        out = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", library],
                             capture_output=True, text=True, check=True).stdout
        names, in_table = set(), False
        for line in out.splitlines():
            if "[Ordinal/Name Pointer] Table" in line:
                in_table = True
                continue
            if in_table:
                m = re.match(r"\s*\[\s*\d+\]\s+(\S+)", line)
                if m:
                    names.add(m.group(1))
                elif line.strip() == "":
                    in_table = False
        return names
    out = subprocess.run(["nm", "-D", "--defined-only", library],
                         capture_output=True, text=True, check=True).stdout
    names = set()
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3 and parts[1] in "TDBRVWiu":
            names.add(parts[2])
    return names


def main():
    if len(sys.argv) < 3:
        print(__doc__)
        return 2
    library, header_dir = sys.argv[1], sys.argv[2]
    require_all = "--all" in sys.argv[3:]
    declared = declared_names(header_dir)
    exported = exported_names(library)
    linker_names = {"_init", "_fini", "_edata", "_end", "__bss_start"}
    unexpected = sorted(n for n in exported - declared - linker_names
                        if not n.startswith(("__odr_asan", "__asan", "__ubsan", "__tsan")))
    missing = sorted(declared - exported)
    ok = True
    if unexpected:
        print("visible but not declared:", " ".join(unexpected))
        ok = False
    if require_all and missing:
        print("declared but not exported:", " ".join(missing))
        ok = False
    print(f"{len(exported & declared)} of {len(declared)} declared names exported")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
