#!/bin/sh
# bench.sh [FILTER]: installs the peer libraries, builds the benchmarks in
# release mode and runs every bench/bench_* program (or those matching FILTER).
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
TIV_BENCH_DEPS=1 sh scripts/setup.sh
sh scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DTIV_BENCH=ON -DTIV_TESTS=OFF
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in *"$1"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
