#!/bin/sh
# Installs the build tree into a scratch prefix, then builds and runs a tiny
# outside program against it twice: through pkg-config and through
# find_package(Tessera).
set -eu
build=$1
source_dir=$2
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
libdir=$(ls -d "$scratch/prefix"/lib*/pkgconfig | head -n1 | xargs dirname)

test -f "$scratch/prefix/include/tessera/jpeg.h"
ls "$libdir"/libtessera.so.* >/dev/null
test -f "$libdir/libtessera.a"
# The tool (when built) with its man page, running from the installed tree.
if [ -x "$build/tessera" ]; then
  test -f "$scratch/prefix/share/man/man1/tessera.1"
  LD_LIBRARY_PATH="$libdir" "$scratch/prefix/bin/tessera" --version >/dev/null
fi

# pkg-config (rewrite the prefix: the file names the configured one)
sed "s|^prefix=.*|prefix=$scratch/prefix|" "$libdir/pkgconfig/tessera.pc" > "$scratch/tessera.pc"
flags=$(PKG_CONFIG_PATH="$scratch" pkg-config --cflags --libs tessera)
cc -std=c99 "$source_dir/tests/install/outside.c" $flags -Wl,-rpath,"$libdir" -o "$scratch/outside_pc"
"$scratch/outside_pc"

# CMake package
cmake -S "$source_dir/tests/install" -B "$scratch/outside" \
  -DCMAKE_PREFIX_PATH="$scratch/prefix" >/dev/null
cmake --build "$scratch/outside" >/dev/null
"$scratch/outside/outside_cmake"
