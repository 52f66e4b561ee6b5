#!/bin/sh
# fuzz.sh [--ci | SECONDS]: builds the libFuzzer targets with clang, replays
# every seed corpus, then fuzzes each target (3 s each with --ci, else the
# given number of seconds, default 300). New inputs go to build-fuzz/corpus/.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
secs=300
[ "$1" = "--ci" ] && secs=3
[ -n "$1" ] && [ "$1" != "--ci" ] && secs=$1
CC=clang CXX=clang++ sh scripts/build.sh build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIV_FUZZ=ON -DTIV_TESTS=OFF
found=0
for t in build-fuzz/fuzz/fuzz_*; do
  [ -x "$t" ] || continue
  found=1
  name=$(basename "$t" | sed 's/^fuzz_//')
  seeds="fuzz/corpus/$name"
  work="build-fuzz/corpus/$name"
  mkdir -p "$work"
  echo "-- $name: replaying seeds"
  ASAN_OPTIONS=allocator_may_return_null=1 "$t" -rss_limit_mb=3000 -malloc_limit_mb=2100 "$seeds"/* >/dev/null 2>&1 || {
    ASAN_OPTIONS=allocator_may_return_null=1 "$t" -rss_limit_mb=3000 -malloc_limit_mb=2100 "$seeds"/*; exit 1; }
  echo "-- $name: fuzzing ${secs}s"
  ASAN_OPTIONS=allocator_may_return_null=1 "$t" -max_total_time="$secs" -rss_limit_mb=3000 -malloc_limit_mb=2100 \
    -max_len=65536 -print_final_stats=0 "$work" "$seeds" 2>build-fuzz/$name.log || { tail -60 build-fuzz/$name.log; exit 1; }
done
[ "$found" = 1 ] || { echo "no fuzz targets built"; exit 1; }
