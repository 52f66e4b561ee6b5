#!/bin/sh
# build.sh DIR [cmake options...]: configure and build into DIR. The options
# and the compilers ($CC, $CXX) of the last configure are kept in DIR; when
# they change, DIR is configured afresh from these options alone.
set -e
dir=$1; shift
root=$(cd "$(dirname "$0")/.." && pwd)
want=$(printf '%s\n' "CC=${CC:-}" "CXX=${CXX:-}" "$@")
stamp="$dir/.tiv-configure"
if [ ! -f "$dir/build.ninja" ] || [ ! -f "$stamp" ] || [ "$(cat "$stamp")" != "$want" ]; then
  rm -f "$dir/CMakeCache.txt" "$stamp"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  printf '%s\n' "$want" >"$stamp"
fi
cmake --build "$dir" -j "$(nproc)"
