#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a bounded time,
# at most four at once. Crashing inputs are left as crash-* files in
# build-fuzz/runs/TARGET/.
#   scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-240}"
shift || true
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  targets=(safetensors gguf ckpt pickle prompt_attention tokenizer t5_tokenizer lora_tags image lora_file)
fi
build=build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DDN_FUZZ=ON -DDN_BUILD_ADDON=OFF -DDN_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target dn_fuzz_all
"$build/tests/fuzz/dn_fuzz_seeds" "$build/corpus" >/dev/null
status=0
run() {
  local t="$1"
  mkdir -p "$build/runs/$t"
  (cd "$build/runs/$t" && ../../tests/fuzz/fuzz_"$t" ../../corpus/"$t" -max_total_time="$seconds" \
     -rss_limit_mb=2048 -timeout=10 -print_final_stats=1 >log.txt 2>&1)
}
pids=()
for t in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge 4 ]; do sleep 1; done
  run "$t" &
  pids+=("$!:$t")
done
for p in "${pids[@]}"; do
  if ! wait "${p%%:*}"; then
    echo "fuzz_${p#*:}: crash, see $build/runs/${p#*:}/"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "no crash in ${#targets[@]} targets"
exit "$status"
