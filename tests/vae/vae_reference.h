// A plain-loop VAE written from the published architecture, reading the
// weights of a runner's parameter map, used to check the graph version.
#pragma once

#include "support/reference_ops.h"

#include <cmath>
#include <map>
#include <string>
#include <vector>

// Computes a VAE's encoder and decoder step by step with the plain ref:: operations, as expected
// values for the graph version. Weights are fetched by name from the runner's parameter map, which
// is held by reference and must outlive this object. encode and decode chain the same building
// blocks: convolution, group normalisation, residual block and attention. For video, decode swaps
// in a residual block that also mixes frames, moving the data between a per-frame layout and a
// stacked one.
struct RefVAE {
    std::map<std::string, ggml_tensor*>& params;
    // Joined directly to each name, so it must end with its own dot.
    std::string prefix;  // "first_stage_model."
    int ch;
    std::vector<int> ch_mult;
    int num_res_blocks;

    // at() throws for an unknown name, so a misspelt or absent weight ends the test and cannot
    // pass as zeros.
    std::vector<float> w(const std::string& name) const { return tensor_values(params.at(prefix + name)); }

    ref::Tensor conv(const ref::Tensor& x, const std::string& name, int k, int pad) const {
        // The bias has one value per output channel, so its length supplies the channel count. A
        // layer without a bias cannot go through here.
        std::vector<float> b = w(name + ".bias");
        return ref::conv2d(x, w(name + ".weight"), b, (int64_t)b.size(), k, k, 1, pad, pad, pad, pad);
    }
    ref::Tensor gn(const ref::Tensor& x, const std::string& name) const {
        return ref::group_norm(x, 32, 1e-6f, w(name + ".weight"), w(name + ".bias"));
    }
    ref::Tensor resnet(const ref::Tensor& x, const std::string& name) const {
        ref::Tensor h = conv(ref::silu(gn(x, name + ".norm1")), name + ".conv1", 3, 1);
        h             = conv(ref::silu(gn(h, name + ".norm2")), name + ".conv2", 3, 1);
        // The 1x1 shortcut is used if the map has its weight; otherwise the input itself is added,
        // which needs equal channel counts.
        ref::Tensor s = params.count(prefix + name + ".nin_shortcut.weight") ? conv(x, name + ".nin_shortcut", 1, 0) : x;
        return ref::add(h, s);
    }
    ref::Tensor attn(const ref::Tensor& x, const std::string& name) const {
        // Query, key and value come from the normalised input, but the residual added at the end
        // is the original x.
        ref::Tensor h = gn(x, name + ".norm");
        ref::Tensor a = ref::pixel_attention(conv(h, name + ".q", 1, 0), conv(h, name + ".k", 1, 0),
                                             conv(h, name + ".v", 1, 0));
        return ref::add(conv(a, name + ".proj_out", 1, 0), x);
    }

    // Frames on the batch axis [W, H, C, T] <-> one stack [W*H, T, C, 1].
    static ref::Tensor to_stack(const ref::Tensor& x) {
        // Pixels become the width and frames the height, so a 2-D operation can run along time. A
        // [2, 2, 3, 5] input becomes [4, 5, 3, 1]; pixel 3 of channel 1 in frame 2 is read from
        // index (2 * 3 + 1) * 4 + 3 = 31.
        ref::Tensor y(x.w * x.h, x.n, x.c, 1);
        for (int64_t t = 0; t < x.n; t++)
            for (int64_t c = 0; c < x.c; c++)
                for (int64_t p = 0; p < x.w * x.h; p++) y.at(p, t, c, 0) = x.d[(size_t)((t * x.c + c) * x.w * x.h + p)];
        return y;
    }
    // Inverse of to_stack. The stack keeps only the product of width and height, so the caller
    // must supply both.
    static ref::Tensor from_stack(const ref::Tensor& s, int64_t w, int64_t h) {
        ref::Tensor y(w, h, s.c, s.h);
        for (int64_t t = 0; t < s.h; t++)
            for (int64_t c = 0; c < s.c; c++)
                for (int64_t p = 0; p < w * h; p++) y.d[(size_t)((t * s.c + c) * w * h + p)] = s.at(p, t, c, 0);
        return y;
    }
    // Convolution over the frames (kernel 3, zero padding 1).
    ref::Tensor time_conv(const ref::Tensor& s, const std::string& name) const {
        std::vector<float> b = w(name + ".bias");
        // The kernel is 1 wide and 3 high, with one zero row above and below: each pixel position
        // sees its previous, own and next frame, and T + 2 - 3 + 1 = T frames come out.
        return ref::conv2d(s, w(name + ".weight"), b, (int64_t)b.size(), 1, 3, 1, 0, 0, 1, 1);
    }
    ref::Tensor video_resnet(const ref::Tensor& x, const std::string& name) const {
        ref::Tensor sp = resnet(x, name);
        ref::Tensor s  = to_stack(sp);
        const std::string ts = name + ".time_stack";
        // In the stack, normalisation takes its statistics over all frames together, unlike the
        // per-frame normalisation inside resnet.
        ref::Tensor m  = time_conv(ref::silu(gn(s, ts + ".in_layers.0")), ts + ".in_layers.2");
        m              = time_conv(ref::silu(gn(m, ts + ".out_layers.0")), ts + ".out_layers.3");
        m              = ref::add(m, s);
        // A sigmoid keeps the blend between 0 and 1; a stored factor of 0 gives 0.5.
        const float alpha = 1.0f / (1.0f + std::exp(-w(name + ".mix_factor")[0]));
        // m already includes s, so the blend equals s plus alpha times the temporal branch's own
        // output.
        ref::Tensor r  = ref::add(ref::scale(m, alpha), ref::scale(s, 1.0f - alpha));
        return from_stack(r, x.w, x.h);
    }

    ref::Tensor decode(ref::Tensor z, bool video) const {
        auto block = [&](const ref::Tensor& x, const std::string& n) { return video ? video_resnet(x, n) : resnet(x, n); };
        if (params.count(prefix + "post_quant_conv.weight")) {
            z = conv(z, "post_quant_conv", 1, 0);
        }
        ref::Tensor h = conv(z, "decoder.conv_in", 3, 1);
        h             = block(h, "decoder.mid.block_1");
        h             = attn(h, "decoder.mid.attn_1");
        h             = block(h, "decoder.mid.block_2");
        // Levels run from the last to the first and each but level 0 doubles the size: four
        // entries in ch_mult enlarge the image 8 times.
        for (int i = (int)ch_mult.size() - 1; i >= 0; i--) {
            // The bound is inclusive: each level has one block more here than in the encoder.
            for (int j = 0; j <= num_res_blocks; j++) {
                h = block(h, "decoder.up." + std::to_string(i) + ".block." + std::to_string(j));
            }
            if (i != 0) {
                h = conv(ref::upsample_nearest(h, 2), "decoder.up." + std::to_string(i) + ".upsample.conv", 3, 1);
            }
        }
        h = ref::silu(gn(h, "decoder.norm_out"));
        h = conv(h, "decoder.conv_out", 3, 1);
        if (video) {
            // The frames are mixed once more after the last spatial convolution, on the output
            // channels.
            h = from_stack(time_conv(to_stack(h), "decoder.conv_out.time_mix_conv"), h.w, h.h);
        }
        return h;
    }

    ref::Tensor encode(const ref::Tensor& x) const {
        ref::Tensor h = conv(x, "encoder.conv_in", 3, 1);
        for (int i = 0; i < (int)ch_mult.size(); i++) {
            for (int j = 0; j < num_res_blocks; j++) {
                h = resnet(h, "encoder.down." + std::to_string(i) + ".block." + std::to_string(j));
            }
            if (i != (int)ch_mult.size() - 1) {
                // The padding is one-sided so that an even size halves exactly: width 8 gives (8 +
                // 1 - 3) / 2 + 1 = 4. Padding both sides would also give 4 but shift the sampled
                // positions by one.
                const std::string n = "encoder.down." + std::to_string(i) + ".downsample.conv";
                std::vector<float> b = w(n + ".bias");
                // one zero column on the right and one row at the bottom, then stride 2
                h = ref::conv2d(h, w(n + ".weight"), b, (int64_t)b.size(), 3, 3, 2, 0, 1, 0, 1);
            }
        }
        h = resnet(h, "encoder.mid.block_1");
        h = attn(h, "encoder.mid.attn_1");
        h = resnet(h, "encoder.mid.block_2");
        h = conv(ref::silu(gn(h, "encoder.norm_out")), "encoder.conv_out", 3, 1);
        // Applied only if the model has this layer. The result is returned as convolved, with no
        // sampling or scaling.
        if (params.count(prefix + "quant_conv.weight")) {
            h = conv(h, "quant_conv", 1, 0);
        }
        return h;
    }
};
