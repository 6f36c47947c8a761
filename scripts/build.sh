#!/usr/bin/env bash
# Configures and builds the library, the addon, the tests and the examples.
# BUILD_DIR (default build) and DN_CUDA=1 (with nvcc on the PATH) may be set.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build}"
args=(-G Ninja -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-Release}")
if [ "${DN_CUDA:-0}" = 1 ] && command -v nvcc >/dev/null; then
  args+=(-DDN_CUDA=ON -DCMAKE_CUDA_COMPILER="$(command -v nvcc)")
fi
[ -n "${DN_DATA_DIR:-}" ] && args+=(-DDN_DATA_DIR="$DN_DATA_DIR")
[ -n "${DN_EXTRA_CMAKE_ARGS:-}" ] && read -r -a extra <<<"$DN_EXTRA_CMAKE_ARGS" && args+=("${extra[@]}")
cmake -S . -B "$BUILD_DIR" "${args[@]}" >/dev/null
cmake --build "$BUILD_DIR" -j"$(nproc)"
