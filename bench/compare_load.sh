#!/bin/sh
# compare_load.sh OLD [NEW [ROUNDS]]: single-threaded 12 Mpx BMP, JPEG and
# PNG loads of commit NEW (default ".": this tree as it is) against the same
# benchmark program built from commit OLD (for the cost of thread safety:
# the commit before the handle table and the other tables were guarded).
# Both builds read the same files; their runs alternate ROUNDS times
# (default 5) and the medians are compared.
set -e
[ -n "$1" ] || { echo "usage: $0 OLD [NEW [ROUNDS]]" >&2; exit 2; }
root=$(cd "$(dirname "$0")/.." && pwd)
newer=${2:-.}
rounds=${3:-5}
work=$(mktemp -d /tmp/compare_load.XXXXXX)
trap 'rm -rf "$work"' EXIT INT TERM
mkdir "$work/old" "$work/new" "$work/files"
git -C "$root" archive "$1" | tar -x -C "$work/old"
[ "$newer" = . ] || git -C "$root" archive "$newer" | tar -x -C "$work/new"
# The program and its helpers as they are now, in the trees built from commits.
for tree in old new; do
  [ "$tree" = new ] && [ "$newer" = . ] && continue
  cp "$root/bench/bench_threads.cpp" "$root/bench/bench_common.h" "$work/$tree/bench/"
done
jobs=${JOBS:-4}
for side in old new; do
  src="$work/$side"
  [ "$side" = new ] && [ "$newer" = . ] && src="$root"
  cmake -S "$src" -B "$work/build-$side" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTIV_BENCH=ON -DTIV_TESTS=OFF >/dev/null
  cmake --build "$work/build-$side" --target bench_threads -j "$jobs" >/dev/null
done
# The new build writes the files once; both then only read them.
"$work/build-new/bench/bench_threads" "$work/files" --benchmark_filter=NONE >/dev/null
i=1
while [ "$i" -le "$rounds" ]; do
  for side in new old; do
    "$work/build-$side/bench/bench_threads" "$work/files" --benchmark_filter='^Single' --benchmark_color=false \
      --benchmark_out="$work/$side.$i.json" --benchmark_out_format=json >/dev/null
  done
  i=$((i + 1))
done
/usr/bin/python3 - "$work" "$rounds" <<'EOF'
import json, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
def medians(side):
    per = {}
    for i in range(1, rounds + 1):
        for b in json.load(open(f"{work}/{side}.{i}.json"))["benchmarks"]:
            if b.get("aggregate_name") != "median":
                continue
            name = b["run_name"].split("/")[0]
            per.setdefault(name, {"real": [], "cpu": []})
            per[name]["real"].append(b["real_time"])
            per[name]["cpu"].append(b["cpu_time"])
    return {n: {k: statistics.median(v) for k, v in d.items()} for n, d in per.items()}
new, old = medians("new"), medians("old")
print(f"{'load (12 Mpx)':<18}{'old ms':>9}{'new ms':>9}{'new/old':>9}{'cpu new/old':>13}")
for name in sorted(new):
    if name not in old:
        continue
    n, o = new[name], old[name]
    print(f"{name:<18}{o['real']:>9.2f}{n['real']:>9.2f}{n['real'] / o['real']:>9.3f}{n['cpu'] / o['cpu']:>13.3f}")
print("(goal: new/old at most 1.02; medians of", rounds, "alternating rounds of 5 runs each)")
EOF
