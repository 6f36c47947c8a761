#!/usr/bin/env bash
# The whole VAE decode, the project's against PyTorch fp32 (vae_decode.py beside this file), at
# 512x512 (SD 1.x, latent 64x64) and 1024x1024 (SDXL, latent 128x128), timed in turns: ours,
# torch, ours, torch, ... Each turn is one process of each that decodes once as a warm-up and then
# REPS times; a turn's time is its best decode, a side's time the best of its turns.
#
#   bench/pytorch/compare_vae.sh [threads (default: nproc)] [turns (default 3)]
#
# Ours is denoro_bench's VAE child on the bench model files (sd1-f16.gguf, sdxl-f16.gguf; written
# there first when absent, about 9 GB). Needs PyTorch (Debian: apt-get install python3-torch, with
# an optimised BLAS such as libopenblas0-openmp). Optional, not part of npm test or CI.
# Environment: PYTHON (default /usr/bin/python3), REPS (default 3), TORCH_FORMAT (torch's activation
# layout: channels_last, the default, or nchw), BUILD_DIR (default build-bench),
# JOBS (build jobs, default nproc), MODELS (default $XDG_CACHE_HOME/denoro/bench-models).
set -euo pipefail
cd "$(dirname "$0")/../.."
threads="${1:-$(nproc)}"
turns="${2:-3}"
reps="${REPS:-3}"
py="${PYTHON:-/usr/bin/python3}"
build="${BUILD_DIR:-build-bench}"
models="${MODELS:-${XDG_CACHE_HOME:-$HOME/.cache}/denoro/bench-models}"

if ! "$py" -c 'import torch' 2>/dev/null; then
  echo "compare_vae.sh: PyTorch is not installed for $py (Debian: apt-get install python3-torch)" >&2
  exit 3
fi
bash scripts/setup.sh
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target denoro_bench -j"${JOBS:-$(nproc)}" >/dev/null
bench="$build/bench/denoro_bench"
mkdir -p "$models"

child() {  # the RESULT line of one denoro_bench child, without its prefix
  local out
  out="$("$bench" --child "$1" | grep '^RESULT ')" || true
  echo "${out#RESULT }"
}

echo "VAE decode, ours against PyTorch fp32: $threads threads, $turns turns, best of $reps after a warm-up"
echo "load average at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
results=()
for spec in sd1:64 sdxl:128; do
  kind="${spec%%:*}" side="${spec##*:}" model="$models/${spec%%:*}-f16.gguf"
  w="$(child "{\"mode\":\"write\",\"kind\":\"$kind\",\"type\":\"f16\",\"model\":\"$model\",\"threads\":1}")"
  case "$w" in *'"ok":true'*) ;; *) echo "cannot write $model: $w" >&2; exit 1 ;; esac
  for ((t = 1; t <= turns; t++)); do
    ours="$(child "{\"mode\":\"vae\",\"kind\":\"$kind\",\"model\":\"$model\",\"threads\":$threads,\"reps\":$((reps + 1)),\"products\":false}")"
    torch="$("$py" bench/pytorch/vae_decode.py --threads "$threads" --reps "$reps" --sizes "$side" \
      --memory-format "${TORCH_FORMAT:-channels_last}")" || true
    results+=("{\"kind\":\"$kind\",\"side\":$side,\"ours\":${ours:-null},\"torch\":${torch:-null}}")
  done
done
echo "load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"

printf '%s\n' "${results[@]}" | "$py" -c '
import json, sys
rows = [json.loads(l) for l in sys.stdin if l.strip()]
for kind in ("sd1", "sdxl"):
    ours, torch, info = [], [], ""
    for r in (r for r in rows if r["kind"] == kind):
        o, t = r["ours"], r["torch"]
        if not o or not o.get("ok") or not t:
            print(f"{kind}: a turn failed: {json.dumps(r)}")
            continue
        ours.append(min(o["decode_s_all"][1:]))  # the first decode is the warm-up
        torch.append(t["seconds"])
        info = ("ours " + o["weight_type"] + " weights; torch " + t["torch"] + ", BLAS "
                + t["blas"].split("/")[-1] + ", " + t["memory_format"])
    if not ours:
        continue
    side = next(r["side"] for r in rows if r["kind"] == kind) * 8
    print(f"{kind} {side}x{side} ({info})")
    print("  turns  ours " + " ".join(f"{s:.3f}" for s in ours) + "   torch " + " ".join(f"{s:.3f}" for s in torch))
    print(f"  best   ours {min(ours):.3f} s   torch {min(torch):.3f} s   ours/torch {min(ours) / min(torch):.2f}")
'
