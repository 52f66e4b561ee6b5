#!/bin/sh
# Installs what is missing, builds, and runs the whole test suite: the normal
# build, the same suite under ASan + UBSan, the threading test under TSan, and
# the fuzz seeds with a short fuzzing run per target.
set -e
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
sh scripts/setup.sh
jobs=$(nproc)
echo "== build (release)"
sh scripts/build.sh build -DCMAKE_BUILD_TYPE=RelWithDebInfo
echo "== tests (release)"
ctest --test-dir build --output-on-failure -j "$jobs"
echo "== build (asan+ubsan)"
sh scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DTIV_SANITIZE=ON
echo "== tests (asan+ubsan)"
ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs"
echo "== threading test (thread sanitizer)"
cmake -S "$root" -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTIV_TSAN=ON >/dev/null
cmake --build build-tsan --target tiv_thread_tests -j "$jobs"
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions="$root/tests/tsan.supp" build-tsan/tests/tiv_thread_tests
echo "== fuzz seeds and a short run per target"
sh scripts/fuzz.sh --ci
echo "== all tests passed"
