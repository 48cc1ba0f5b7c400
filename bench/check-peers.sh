#!/bin/sh
# Shows that no peer loads or links a JPEG library of the machine:
#   - the dynamic libraries the benchmark and the Go peer load (ldd);
#   - every input of the benchmark's link (its link map);
#   - the static FFmpeg archives: what they leave to other libraries, and
#     the external libraries their configuration enabled.
# Usage: bench/check-peers.sh BUILD_DIR FFMPEG_PREFIX
set -e
build=$1
prefix=$2
bad=0
fail() { echo "check-peers: $*" >&2; bad=1; }

echo "check-peers: ldd tessera-bench:"
ldd "$build/tessera-bench" | sed 's/^/    /'
ldd "$build/tessera-bench" | grep -qi jpeg && fail "tessera-bench loads a JPEG library"

echo "check-peers: ldd go-peer: $(ldd "$build/go-peer" 2>&1 | tr -s ' \t\n' ' ')"
ldd "$build/go-peer" 2>/dev/null | grep -qi jpeg && fail "go-peer loads a JPEG library"

# Archive members and libraries the linker took in, outside the build tree.
grep -oE '/[^ ()]*\.(a|so[.0-9]*)' "$build/tessera-bench.map" | sort -u >"$build/link-inputs.txt"
echo "check-peers: link inputs: $(grep -vc "^$prefix/" "$build/link-inputs.txt") system files," \
  "$(grep -c "^$prefix/" "$build/link-inputs.txt") FFmpeg archives"
grep -v "^$prefix/" "$build/link-inputs.txt" | grep -i jpeg && fail "the link takes in a JPEG library"

# Symbols the FFmpeg archives need from outside themselves.
libs="$prefix/lib/libavcodec.a $prefix/lib/libswscale.a $prefix/lib/libavutil.a"
nm -g --defined-only $libs 2>/dev/null | awk 'NF==3 {print $3}' | sort -u >"$build/ffmpeg-defined.txt"
nm -g --undefined-only $libs 2>/dev/null | awk '{print $NF}' | grep -v ':$' | sort -u |
  comm -23 - "$build/ffmpeg-defined.txt" >"$build/ffmpeg-external.txt"
echo "check-peers: FFmpeg archives need $(wc -l <"$build/ffmpeg-external.txt") symbols from" \
  "elsewhere (libc, libm, libpthread): $(grep -ciE 'jpeg|^tj' "$build/ffmpeg-external.txt" || true) JPEG-related"
grep -iE 'jpeg|^tj' "$build/ffmpeg-external.txt" && fail "FFmpeg expects JPEG symbols from outside"
extlibs=$(grep -E '^#define CONFIG_(LIB[A-Z0-9_]*|ICONV|ZLIB|BZLIB|LZMA) 1' "$prefix/config.h" | awk '{print $2}' | tr '\n' ' ')
echo "check-peers: FFmpeg external libraries enabled: ${extlibs:-none}"
[ -z "$extlibs" ] || fail "FFmpeg was configured with external libraries"
echo "check-peers: FFmpeg link flags: $(PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" pkg-config --static --libs libavcodec libswscale libavutil)"

[ "$bad" -eq 0 ] || exit 1
echo "check-peers: no peer loads or links a JPEG library of the machine"
