#!/usr/bin/env bash
# Builds the benchmark harness (Release) and runs it. Not part of `npm test`
# or CI: a full run takes a long time and most of the machine's memory.
# Arguments go to the harness (bench/suite/), for example
#   npm run bench -- --kinds sd1 --types f16 --only unet,txt2img
# BUILD_DIR (default build-bench) names the build folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
BUILD_DIR="${BUILD_DIR:-build-bench}"
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$BUILD_DIR" --target denoro_bench -j"$(nproc)"
exec "$BUILD_DIR/bench/denoro_bench" --out-dir bench/results "$@"
