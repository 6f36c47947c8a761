#!/usr/bin/env bash
# Builds everything and runs the C++ suites (CTest) and the JavaScript suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
BUILD_DIR="${BUILD_DIR:-build}"
jobs=$(nproc); [ "$jobs" -gt 8 ] && jobs=8
ctest --test-dir "$BUILD_DIR" --output-on-failure -j"$jobs"
if ls tests/js/*.test.js >/dev/null 2>&1; then
  DENORO_BUILD_DIR="$PWD/$BUILD_DIR" node --test tests/js/
fi
