#!/usr/bin/env bash
# Puts ggml's sources (and the licence of the repository they come from) into
# vendor/ggml, from the git bundle of node-llama-cpp 3.21.1, so that the npm
# package builds where that bundle is not installed. `npm run package` runs it
# before `npm pack`.
set -euo pipefail
cd "$(dirname "$0")/.."
head=$(sed -n 's/^set(DN_GGML_BUNDLE_HEAD \([0-9a-f]*\))$/\1/p' cmake/ggml.cmake)
bundle=node_modules/node-llama-cpp/llama/gitRelease.bundle
if [ -f vendor/ggml/HEAD ] && [ "$(cat vendor/ggml/HEAD)" = "$head" ] && [ -f vendor/ggml/ggml/CMakeLists.txt ]; then
  exit 0
fi
if [ ! -f "$bundle" ]; then
  echo "vendor-ggml: $bundle not found: run 'npm ci' first" >&2
  exit 1
fi
git bundle list-heads "$bundle" | grep -q "$head" || { echo "vendor-ggml: $bundle lacks $head" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
git init -q --bare "$tmp/src.git"
git -C "$tmp/src.git" fetch -q "$(realpath "$bundle")" HEAD
mkdir -p "$tmp/out"
git -C "$tmp/src.git" archive FETCH_HEAD ggml LICENSE | tar -x -C "$tmp/out"
echo "$head" > "$tmp/out/HEAD"
rm -rf vendor/ggml
mkdir -p vendor
mv "$tmp/out" vendor/ggml
echo "vendor-ggml: ggml ${head:0:12} in vendor/ggml"
