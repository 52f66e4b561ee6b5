#!/bin/sh
# bench.sh [ROUNDS [WORK]]: installs the peer libraries, builds the benchmarks in
# release mode and prints the goals table (bench/bench_goals.cpp): work,
# peer, ratio cold, ratio warm, goal, met, with quality beside lossy rows.
# bench.sh --all [FILTER] runs every bench/bench_* program (or those
# matching FILTER) for the per-format detail instead.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
TIV_BENCH_DEPS=1 sh scripts/setup.sh
sh scripts/build.sh build-bench -DCMAKE_BUILD_TYPE=Release -DTIV_BENCH=ON -DTIV_TESTS=OFF
if [ "$1" != "--all" ]; then
  exec build-bench/bench/bench_goals "${1:-7}" ${2:+"$2"}
fi
for b in build-bench/bench/bench_*; do
  [ -x "$b" ] || continue
  case "$(basename "$b")" in bench_goals) continue ;; *"$2"*) ;; *) continue ;; esac
  echo "== $(basename "$b")"
  "$b" --benchmark_min_time=0.5
done
