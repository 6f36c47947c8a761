#!/usr/bin/env bash
# Builds everything and runs the C++ suites (CTest) and the JavaScript suite,
# then the suites that read untrusted input again under AddressSanitizer/UBSan
# (DN_TEST_ASAN=0 skips that second pass).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$jobs"
if ls tests/js/*.test.js >/dev/null 2>&1; then
  DENORO_BUILD_DIR="$PWD/$BUILD_DIR" node --test --test-concurrency=1 tests/js/
fi

if [ "${DN_TEST_ASAN:-1}" != 0 ]; then
  ASAN_DIR="${BUILD_DIR}-asan"
  BUILD_DIR="$ASAN_DIR" DN_EXTRA_CMAKE_ARGS="-DDN_SANITIZE=ON -DDN_BUILD_ADDON=OFF -DDN_BUILD_BENCH=OFF" \
    bash scripts/build.sh
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  ctest --test-dir "$ASAN_DIR" --output-on-failure --no-tests=error -j"$jobs" -L sanitized
fi
