#!/usr/bin/env python3
# The SD 1.x / SDXL VAE decoder written in plain PyTorch (fp32, NCHW) with random weights, timed on
# the CPU for comparison with the project's own decode (bench/pytorch/compare_vae.sh).
#
#   vae_decode.py [--threads N] [--reps R] [--sizes 64,128] [--memory-format channels_last|nchw]
#
# For each latent side (64: a 512x512 image, 128: 1024x1024) it builds the decoder, decodes one
# latent as a warm-up and then R more, and prints one JSON line: the best of the R in seconds,
# all R, the threads, the torch version, the output shape and the FLOPs of the convolutions and
# of the attention's two products. The activations are channels-last by default: oneDNN's
# convolutions ran about 1.4x faster on them than on NCHW ones here.
#
# The layout is the one the project's core/vae/autoencoder.cpp builds: post_quant_conv (1x1),
# conv_in, a middle of ResNet block, attention, ResNet block, four up levels (512, 512, 256 and
# 128 channels, deepest first) of three ResNet blocks each with a nearest 2x upsampling and a 3x3
# convolution between levels, GroupNorm(32, eps 1e-6) + SiLU and conv_out. The parameter names
# are the checkpoints' ("decoder.up.3.block.0.conv1.weight", ...), so a state dict of a real
# checkpoint's first_stage_model loads into it unchanged.
import argparse
import json
import sys
import time

try:
    import torch
    import torch.nn as nn
    import torch.nn.functional as F
except ImportError:
    print("vae_decode.py: PyTorch is not installed (Debian: apt-get install python3-torch, "
          "then run this with /usr/bin/python3)", file=sys.stderr)
    sys.exit(3)


def norm(channels):
    return nn.GroupNorm(32, channels, eps=1e-6, affine=True)


class ResnetBlock(nn.Module):
    def __init__(self, cin, cout):
        super().__init__()
        self.norm1 = norm(cin)
        self.conv1 = nn.Conv2d(cin, cout, 3, padding=1)
        self.norm2 = norm(cout)
        self.conv2 = nn.Conv2d(cout, cout, 3, padding=1)
        self.nin_shortcut = nn.Conv2d(cin, cout, 1) if cin != cout else None

    def forward(self, x):
        h = self.conv1(F.silu(self.norm1(x)))
        h = self.conv2(F.silu(self.norm2(h)))
        if self.nin_shortcut is not None:
            x = self.nin_shortcut(x)
        return x + h


class AttnBlock(nn.Module):
    """Single-head self-attention over the pixels, its projections 1x1 convolutions."""

    def __init__(self, c):
        super().__init__()
        self.norm = norm(c)
        self.q = nn.Conv2d(c, c, 1)
        self.k = nn.Conv2d(c, c, 1)
        self.v = nn.Conv2d(c, c, 1)
        self.proj_out = nn.Conv2d(c, c, 1)

    def forward(self, x):
        n, c, hh, ww = x.shape
        h = self.norm(x)
        q = self.q(h).reshape(n, c, hh * ww).transpose(1, 2)  # [N, HW, C]
        k = self.k(h).reshape(n, c, hh * ww)                  # [N, C, HW]
        v = self.v(h).reshape(n, c, hh * ww)                  # [N, C, HW]
        s = torch.softmax(torch.bmm(q, k) * (c ** -0.5), dim=2)  # [N, HW queries, HW keys]
        h = torch.bmm(v, s.transpose(1, 2)).reshape(n, c, hh, ww)
        return x + self.proj_out(h)


class Upsample(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.conv = nn.Conv2d(c, c, 3, padding=1)

    def forward(self, x):
        return self.conv(F.interpolate(x, scale_factor=2.0, mode="nearest"))


class Mid(nn.Module):
    def __init__(self, c):
        super().__init__()
        self.block_1 = ResnetBlock(c, c)
        self.attn_1 = AttnBlock(c)
        self.block_2 = ResnetBlock(c, c)

    def forward(self, x):
        return self.block_2(self.attn_1(self.block_1(x)))


class UpLevel(nn.Module):
    def __init__(self, cin, cout, blocks, upsample):
        super().__init__()
        self.block = nn.ModuleList([ResnetBlock(cin if j == 0 else cout, cout) for j in range(blocks)])
        if upsample:
            self.upsample = Upsample(cout)

    def forward(self, x):
        for b in self.block:
            x = b(x)
        return self.upsample(x) if hasattr(self, "upsample") else x


class Decoder(nn.Module):
    def __init__(self, ch=128, ch_mult=(1, 2, 4, 4), num_res_blocks=2, z_channels=4, out_ch=3):
        super().__init__()
        levels = len(ch_mult)
        block_in = ch * ch_mult[-1]
        self.conv_in = nn.Conv2d(z_channels, block_in, 3, padding=1)
        self.mid = Mid(block_in)
        up = [None] * levels
        for i in reversed(range(levels)):
            block_out = ch * ch_mult[i]
            up[i] = UpLevel(block_in, block_out, num_res_blocks + 1, i != 0)
            block_in = block_out
        self.up = nn.ModuleList(up)
        self.norm_out = norm(block_in)
        self.conv_out = nn.Conv2d(block_in, out_ch, 3, padding=1)

    def forward(self, z):
        h = self.mid(self.conv_in(z))
        for level in reversed(self.up):
            h = level(h)
        return self.conv_out(F.silu(self.norm_out(h)))


class AutoencoderDecode(nn.Module):
    """What the project's decode computes: post_quant_conv, then the decoder."""

    def __init__(self, z_channels=4):
        super().__init__()
        self.post_quant_conv = nn.Conv2d(z_channels, z_channels, 1)
        self.decoder = Decoder(z_channels=z_channels)

    def forward(self, z):
        return self.decoder(self.post_quant_conv(z))


def count_flops(model, z):
    """Multiply-adds times two of the convolutions and of the attention's two products."""
    flops = [0]

    def on_conv(m, inp, out):
        flops[0] += 2 * out.numel() * m.in_channels * m.kernel_size[0] * m.kernel_size[1]

    def on_attn(m, inp, out):
        n, c, hh, ww = inp[0].shape
        flops[0] += 2 * 2 * n * (hh * ww) ** 2 * c

    hooks = [m.register_forward_hook(on_conv) for m in model.modules() if isinstance(m, nn.Conv2d)]
    hooks += [m.register_forward_hook(on_attn) for m in model.modules() if isinstance(m, AttnBlock)]
    with torch.inference_mode():
        out = model(z)
    for h in hooks:
        h.remove()
    return flops[0], list(out.shape)


def blas_library():
    """The BLAS library the process has loaded (torch's batched products go through it)."""
    torch.bmm(torch.ones(1, 2, 2), torch.ones(1, 2, 2))
    try:
        with open("/proc/self/maps") as f:
            for line in f:
                path = line.split()[-1]
                if "blas" in path.lower() or "mkl" in path.lower():
                    return path
    except OSError:
        pass
    return "unknown"


def main():
    ap = argparse.ArgumentParser(description="PyTorch fp32 VAE decode timing")
    ap.add_argument("--threads", type=int, default=torch.get_num_threads())
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--sizes", default="64,128", help="latent sides, comma-separated")
    ap.add_argument("--memory-format", choices=("channels_last", "nchw"), default="channels_last")
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    blas = blas_library()
    if blas.endswith("/blas/libblas.so.3"):
        print("vae_decode.py: torch uses the reference BLAS (" + blas + "), which makes the attention "
              "very slow; install an optimised one, e.g. apt-get install libopenblas0-openmp", file=sys.stderr)
    torch.manual_seed(0)
    model = AutoencoderDecode().eval()
    with torch.no_grad():
        for p in model.parameters():
            # Random weights of about the scale of trained ones; their values do not change the speed.
            p.normal_(0.0, 0.02)
    layout = torch.channels_last if args.memory_format == "channels_last" else torch.contiguous_format
    model = model.to(memory_format=layout)
    for side in [int(s) for s in args.sizes.split(",") if s]:
        z = torch.randn(1, 4, side, side).contiguous(memory_format=layout)
        flops, shape = count_flops(model, z)  # also the warm-up
        times = []
        with torch.inference_mode():
            for _ in range(max(1, args.reps)):
                t0 = time.perf_counter()
                out = model(z)
                times.append(time.perf_counter() - t0)
                del out
        print(json.dumps({"impl": "pytorch", "latent": side, "image": side * 8, "seconds": min(times),
                          "seconds_all": times, "threads": torch.get_num_threads(),
                          "torch": torch.__version__, "blas": blas, "memory_format": args.memory_format, "output_shape": shape, "gflop": flops / 1e9}),
              flush=True)


if __name__ == "__main__":
    main()
