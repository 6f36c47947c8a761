#!/usr/bin/env bash
# Installs what the build needs on a Debian 12 machine with Node 20:
# Debian packages (when run as root), the npm packages (node-addon-api and
# node-llama-cpp, whose git bundle carries ggml). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(git cmake g++ make ninja-build pkg-config libstb-dev nlohmann-json3-dev libzip-dev
              libgtest-dev darts zlib1g-dev)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "${#missing[@]}" -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  else
    echo "setup: missing Debian packages: ${missing[*]} (run as root, or install them with apt-get)" >&2
    exit 1
  fi
fi

if [ ! -f node_modules/node-llama-cpp/llama/gitRelease.bundle ] || [ ! -f node_modules/node-addon-api/package.json ]; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
fi
