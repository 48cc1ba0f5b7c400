#!/bin/sh
# Installs the build tree with `make install`, as a user and as a packager
# do, and uses only the installed files, as they come:
#   - PREFIX=<scratch>/prefix;
#   - PREFIX=<scratch>/usr DESTDIR=<scratch>/stage, the staged tree then
#     copied to its prefix.
# Each time the installed tool runs with no environment at all, and outside
# programs are built through pkg-config and through find_package(Tessera)
# the way docs/guide.md says (C, C++ and static in the first tree). Last, the first prefix
# is moved elsewhere: the tool and the CMake package still work there.
#   scripts/check-install.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd)
source_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-install: $*" >&2
  exit 1
}

# The Makefile's own install line, run as a user runs it (not as a sub-make
# of the build that is running the tests).
make_install() {
  env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS \
    make -s -C "$source_dir" install BUILD_DIR="$build" "$@" >"$scratch/install.log" 2>&1 ||
    { cat "$scratch/install.log" >&2; fail "make install $* failed"; }
}

# What pkg-config says, with only the installed .pc file on its path.
pc() {
  env -i PATH="$PATH" PKG_CONFIG_PATH="$libdir/pkgconfig" pkg-config "$@" tessera
}

# Builds outside programs (all, or the C one) against the installed tree
# through CMake and runs them with no environment.
check_cmake_package() {
  programs="outside_cmake"
  [ "$2" = all ] && programs="outside_cmake outside_cpp outside_static"
  out=$scratch/outside-cmake
  rm -rf "$out"
  cmake -S "$source_dir/tests/install" -B "$out" -DCMAKE_PREFIX_PATH="$1" >"$out.log" 2>&1 ||
    { cat "$out.log" >&2; fail "find_package(Tessera) with CMAKE_PREFIX_PATH=$1 failed"; }
  cmake --build "$out" --target $programs >"$out.log" 2>&1 ||
    { cat "$out.log" >&2; fail "outside CMake project does not build"; }
  for program in $programs; do
    env -i "$out/$program" >/dev/null || fail "$program (CMake, from $1) does not run"
  done
}

# check_prefix PREFIX all|c: checks an installed tree; `all` also builds
# the C++ and static programs (the second tree holds the same files).
check_prefix() {
  prefix=$1
  libdir=$prefix/lib
  [ -d "$libdir/pkgconfig" ] || libdir=$(dirname "$(ls -d "$prefix"/lib*/pkgconfig "$prefix"/lib/*/pkgconfig | head -n1)")
  for f in include/tessera/jpeg.h include/tessera/jpeg.hpp include/tessera/adapters.h; do
    [ -f "$prefix/$f" ] || fail "$prefix/$f not installed"
  done
  ls "$libdir"/libtessera.so.* >/dev/null || fail "no shared library in $libdir"
  [ -f "$libdir/libtessera.a" ] || fail "no static library in $libdir"
  [ -f "$libdir/cmake/Tessera/TesseraConfig.cmake" ] || fail "no CMake package in $libdir"

  # Nothing installed names the build tree or the staging folder.
  if grep -rl -e "$build" -e "$scratch/stage" "$prefix" >"$scratch/leaks"; then
    fail "installed files name the build or staging folder: $(cat "$scratch/leaks")"
  fi

  # The pkg-config file names this prefix.
  [ "$(pc --variable=prefix)" = "$prefix" ] || fail "tessera.pc says prefix=$(pc --variable=prefix), not $prefix"
  [ "$(pc --variable=libdir)" = "$libdir" ] || fail "tessera.pc says libdir=$(pc --variable=libdir), not $libdir"

  # The tool, with no environment at all, finds the library beside it.
  if [ -x "$build/tessera" ]; then
    [ -f "$prefix/share/man/man1/tessera.1" ] || fail "no man page under $prefix"
    env -i "$prefix/bin/tessera" --version >"$scratch/version" || fail "$prefix/bin/tessera --version fails"
    grep -q "^tessera $version\$" "$scratch/version" || fail "unexpected version: $(cat "$scratch/version")"
    (cd "$scratch" && env -i "$prefix/bin/tessera" compress "$source_dir/samples/astronaut.ppm" out.jpg) ||
      fail "$prefix/bin/tessera compress fails"
    rm -f "$scratch/out.jpg"
  fi

  # pkg-config, C and C++; the program records where the library is
  # (-Wl,-rpath, as the guide says for a prefix outside the system folders).
  rpath="-Wl,-rpath,$(pc --variable=libdir)"
  cc -std=c99 "$source_dir/tests/install/outside.c" $(pc --cflags --libs) "$rpath" -o "$scratch/outside_c"
  env -i "$scratch/outside_c" >/dev/null || fail "C program built through pkg-config does not run"
  if [ "$2" = all ]; then
    c++ -std=c++17 "$source_dir/tests/install/outside.cpp" $(pc --cflags --libs) "$rpath" -o "$scratch/outside_cpp"
    env -i "$scratch/outside_cpp" >/dev/null || fail "C++ program built through pkg-config does not run"
  fi
  rm -f "$scratch/outside_c" "$scratch/outside_cpp"

  check_cmake_package "$prefix" "$2"
}

version=$(sed -n 's/^#define TESSERA_VERSION_STRING "\(.*\)"/\1/p' "$source_dir/include/tessera/jpeg.h")

# A custom prefix.
make_install PREFIX="$scratch/prefix"
check_prefix "$scratch/prefix" all

# A packager's staged install, copied to its prefix afterwards.
make_install PREFIX="$scratch/usr" DESTDIR="$scratch/stage"
[ ! -e "$scratch/usr" ] || fail "DESTDIR install wrote outside the staging folder"
[ "$(ls -A "$scratch/stage")" = "$(echo "$scratch" | cut -d/ -f2)" ] ||
  fail "DESTDIR install wrote outside PREFIX within the staging folder"
cp -a "$scratch/stage$scratch/usr" "$scratch/usr"
rm -rf "$scratch/stage"
check_prefix "$scratch/usr" c

# The first prefix moved elsewhere: the tool and the CMake package still
# work from their new place (the pkg-config file names the prefix it was
# installed to, as every pkg-config file does).
mv "$scratch/prefix" "$scratch/moved"
if [ -x "$build/tessera" ]; then
  env -i "$scratch/moved/bin/tessera" --version >/dev/null || fail "the tool does not run from a moved prefix"
fi
check_cmake_package "$scratch/moved" c
echo "check-install: custom prefix, DESTDIR staging and a moved prefix all work"
