#!/bin/sh
# Profiles the library's decode and encode of the 4-megapixel photo mosaic
# (4:2:0, quality 90, baseline) under callgrind and prints the functions
# with the largest share of instructions executed (self cost).
# Usage: bench/profile.sh [TOP]   (after `make bench` has built build-bench/)
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD_DIR:-$root/build-bench}
top=${1:-15}
out="$root/bench/out"
mkdir -p "$out"
[ -x "$build/tessera-bench" ] || { echo "profile: run make bench first" >&2; exit 1; }
for what in decode encode; do
  file="$out/callgrind.$what.out"
  valgrind --tool=callgrind --callgrind-out-file="$file" \
    --toggle-collect=tessera_bench_profile_work \
    "$build/tessera-bench" --profile "$what" --runs 2 >/dev/null 2>"$out/valgrind.$what.log"
  echo "== $what: top $top functions by instructions (self), share of the total"
  callgrind_annotate --inclusive=no --auto=no --threshold=100 "$file" 2>/dev/null |
    awk -v top="$top" '
      /file:function/ { listing = 1; next }
      listing && /^ *[0-9,]+ \( *[0-9.]+%\)/ && n < top {
        pct = $0; sub(/^[^(]*\( */, "", pct); sub(/%\).*/, "", pct)
        name = $0; sub(/^[^)]*\) +/, "", name); sub(/ \[[^]]*\]$/, "", name)
        gsub(/\(anonymous namespace\)::/, "", name)
        printf "  %6s%%  %s\n", pct, name; n++ }'
done
