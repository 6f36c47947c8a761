#!/usr/bin/env bash
# Prints the output hashes of bench/output_hashes for the build in BUILD_DIR
# (default build). With a file argument, compares them with the lines kept
# there (written by an earlier run) and fails on any difference: a change that
# must not alter behaviour keeps every line.
#   scripts/output_hashes.sh > before.txt   # on the base
#   scripts/output_hashes.sh before.txt     # after the change
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
# Only the hash lines: the sampling progress bars share standard output.
out="$("$BUILD_DIR/bench/output_hashes" "${DN_TEST_FIXTURE_DIR:-${TMPDIR:-/tmp}/denoro-pipeline-fixtures-v1}" "${DN_HASH_FILTER:-}" |
  tr '\r' '\n' | sed -E 's/^ *\|[=> ]*\| [0-9]+\/[0-9]+ - [0-9.]+(it\/s|s\/it)//' | grep -E '\([0-9]+ bytes\)')"
if [ $# -eq 0 ]; then
  printf '%s\n' "$out"
  exit 0
fi
if diff <(printf '%s\n' "$out") "$1"; then
  echo "same bytes on every case"
else
  echo "outputs differ (< now, > $1)" >&2
  exit 1
fi
