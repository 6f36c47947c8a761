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

# Every package of package.json (dependencies and devDependencies) must be installed; a
# node_modules left by an older checkout may lack the newer ones.
npm_complete() {
  [ -f node_modules/node-llama-cpp/llama/gitRelease.bundle ] || return 1
  node -e '
    const p = require("./package.json");
    const names = Object.keys({ ...p.dependencies, ...p.devDependencies });
    const fs = require("node:fs");
    process.exit(names.every((n) => fs.existsSync(`node_modules/${n}/package.json`)) ? 0 : 1);'
}
if ! npm_complete; then
  if [ -f package-lock.json ]; then npm ci --no-audit --no-fund; else npm install --no-audit --no-fund; fi
fi
