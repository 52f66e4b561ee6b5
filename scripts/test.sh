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
echo "== Python package (installed into a venv over Debian's numpy and Pillow)"
rm -rf build/pyvenv python/build python/tiv.egg-info
/usr/bin/python3 -m venv --system-site-packages build/pyvenv
build/pyvenv/bin/python -m pip install -q --no-build-isolation --no-index ./python
rm -rf python/build python/tiv.egg-info
(cd build && TIV_LIBRARY="$root/build/libtiv.so" TIV_TOOL="$root/build/tools/tiv" \
  pyvenv/bin/python -m pytest -q -p no:cacheprovider "$root/python/tests")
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
