#!/bin/sh
# `make bench`: builds the peers (once), the benchmark and the Go peer,
# checks that no peer brings in the machine's JPEG library, runs the
# benchmark, prints the table and writes bench/out/results.csv.
# Extra arguments go to the benchmark program (e.g. --quick, --runs 3,
# --only decode,encode).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-2}
build=${BENCH_BUILD_DIR:-$root/build-bench}
out="$root/bench/out"
start=$(date +%s)

cache=$("$root/bench/setup.sh" | tail -n 1)
prefix=$(readlink -f "$cache/ffmpeg")

# A new FFmpeg build (other configuration) asks for a new configuration here.
mkdir -p "$build"
if [ "$(cat "$build/ffmpeg-prefix" 2>/dev/null)" != "$prefix" ]; then
  rm -f "$build/CMakeCache.txt"
  echo "$prefix" > "$build/ffmpeg-prefix"
fi
echo "bench: building the benchmark" >&2
cmake -S "$root/bench" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DFFMPEG_PREFIX="$prefix" >"$build/configure.log" 2>&1 || {
  cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" >"$build/build.log" 2>&1 || {
  cat "$build/build.log" >&2; exit 1; }

echo "bench: building the Go peer" >&2
(cd "$root/bench/go" &&
  GOCACHE="$cache/go-build" GOPATH="$cache/go" GOPROXY=off GOFLAGS=-mod=mod CGO_ENABLED=0 \
    go build -o "$build/go-peer" .)

"$root/bench/check-peers.sh" "$build" "$prefix"

mkdir -p "$out"
"$build/tessera-bench" --out "$out" --photos "$cache/photos" --go "$build/go-peer" "$@" |
  tee "$out/results.txt"
echo "bench: done in $(( $(date +%s) - start )) s (table also in $out/results.txt)"
