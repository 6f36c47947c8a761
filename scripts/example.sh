#!/usr/bin/env bash
# Builds the module and runs the JavaScript example that writes a PNG.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh
DENORO_BUILD_DIR="$PWD/${BUILD_DIR:-build}" node examples/txt2img.js "$@"
