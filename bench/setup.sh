#!/bin/sh
# Installs and builds the benchmark's peers, once; later runs find them in
# the cache and return at once.
#   - distribution packages: Go (image/jpeg), nasm (FFmpeg's x86 kernels),
#     dpkg-dev (apt-get source), stb's headers, valgrind (profiles);
#   - a static, minimal FFmpeg from the distribution's source package: only
#     the mjpeg decoder and encoder, what they need, and libswscale; every
#     external library and autodetected dependency disabled;
#   - the public-domain photographs shipped in python3-skimage (unpacked,
#     not installed).
# Usage: bench/setup.sh [CACHE_DIR]   (prints the cache directory last)
set -e

cache=${1:-${TESSERA_BENCH_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tessera-bench}}
mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
# One setup at a time: builds from several checkouts share the cache.
if command -v flock >/dev/null 2>&1; then
  exec 9>"$cache/.lock"
  flock 9
fi
jobs=${JOBS:-2}
log="$cache/setup.log"
started=$(date +%s)
say() { echo "bench-setup: [$(( $(date +%s) - started ))s] $*" >&2; }

# ---- Distribution packages ----
packages="cmake g++ make pkg-config libstb-dev golang-go nasm dpkg-dev xz-utils valgrind"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo=sudo; fi
if [ -n "$missing" ]; then
  say "installing$missing"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends $missing >>"$log" 2>&1
fi

# ---- FFmpeg: source package, minimal static build ----
# The configuration is part of the cache key: change it and the build is redone.
ffmpeg_config="--disable-everything --disable-autodetect --disable-programs --disable-doc
 --disable-network --disable-avdevice --disable-avformat --disable-avfilter
 --disable-swresample --disable-postproc --enable-avcodec --enable-swscale
 --enable-decoder=mjpeg --enable-encoder=mjpeg --enable-static --disable-shared
 --enable-pic --disable-debug --disable-iconv"
key=$(printf '%s' "$ffmpeg_config" | cksum | cut -d' ' -f1)
prefix="$cache/ffmpeg-$key"
if [ ! -f "$prefix/.done" ]; then
  src="$cache/ffmpeg-source"
  if [ ! -f "$src/.done" ]; then
    if ! apt-get source --print-uris ffmpeg >/dev/null 2>&1; then
      # A deb-src entry mirroring the machine's own Debian entries.
      if [ -f /etc/apt/sources.list.d/debian.sources ]; then
        sed 's/^Types:.*/Types: deb-src/' /etc/apt/sources.list.d/debian.sources |
          $sudo tee /etc/apt/sources.list.d/tessera-bench-src.sources >/dev/null
      else
        grep -h '^deb ' /etc/apt/sources.list 2>/dev/null | sed 's/^deb /deb-src /' |
          $sudo tee /etc/apt/sources.list.d/tessera-bench-src.list >/dev/null
      fi
      say "added a deb-src entry; updating the package lists"
      $sudo apt-get update -qq
    fi
    rm -rf "$src" && mkdir -p "$src"
    say "fetching the distribution's FFmpeg source package"
    (cd "$src" && apt-get source -qq ffmpeg >>"$log" 2>&1)
    touch "$src/.done"
  fi
  tree=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'ffmpeg-*' | head -n 1)
  [ -n "$tree" ] || { say "no FFmpeg source tree in $src"; exit 1; }
  build="$cache/ffmpeg-build-$key"
  rm -rf "$build" "$prefix" && mkdir -p "$build"
  say "configuring FFmpeg ($(basename "$tree")): mjpeg and swscale only"
  # shellcheck disable=SC2086
  (cd "$build" && "$tree/configure" --prefix="$prefix" $ffmpeg_config >>"$log" 2>&1) || {
    say "configure failed; see $log"; exit 1; }
  say "building FFmpeg with -j$jobs (a few minutes)"
  (cd "$build" && make -j"$jobs" >>"$log" 2>&1 && make install >>"$log" 2>&1) || {
    say "build failed; see $log"; exit 1; }
  cp "$build/config.h" "$prefix/config.h"
  echo "$(basename "$tree")" > "$prefix/version.txt"
  touch "$prefix/.done"
  rm -rf "$build"
fi
ln -sfn "$prefix" "$cache/ffmpeg"

# ---- Public-domain photographs (python3-skimage's data folder) ----
photos="$cache/photos"
if [ ! -f "$photos/.done" ]; then
  rm -rf "$photos" "$cache/skimage" && mkdir -p "$photos" "$cache/skimage"
  say "unpacking python3-skimage's sample photographs"
  if (cd "$cache/skimage" && apt-get download -qq python3-skimage >>"$log" 2>&1); then
    dpkg -x "$cache"/skimage/python3-skimage_*.deb "$cache/skimage/root"
    for name in chelsea coffee camera; do
      found=$(find "$cache/skimage/root" -path "*skimage/data/$name.png" | head -n 1)
      [ -n "$found" ] && cp "$found" "$photos/$name.png"
    done
  else
    say "python3-skimage not available: the bundled photo alone is used"
  fi
  rm -rf "$cache/skimage"
  touch "$photos/.done"
fi
echo "$cache"
