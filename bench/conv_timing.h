// One convolution of the F32 route (conv2d_fast) alone on the CPU, random input and weights, for
// timing a network's convolutions shape by shape: the graph can be built at any level of the
// direct convolution kernel (0 = the route of tap rows and ggml's product).
#pragma once

#include "graph/build_target.h"
#include "graph/direct_conv.h"
#include "graph/fast_conv.h"

#include "ggml-cpu.h"

#include <chrono>
#include <random>

struct ConvShape {
    int64_t w, h, in, out;
    int kw, kh, p0, p1;  // kernel and padding, horizontal then vertical
    ggml_type wtype;
};

class ConvTiming {
public:
    // `tap_rows`: room for the graphs of the route of tap rows too (their buffers are not shared).
    ConvTiming(const ConvShape& s, bool tap_rows) : conv_(s.in, s.out, {s.kh, s.kw}, {1, 1}, {s.p1, s.p0}) {
        const int64_t ow = s.w + 2 * s.p0 - s.kw + 1, oh = s.h + 2 * s.p1 - s.kh + 1;
        // Input, weights (packed too), output, and for the tap rows their buffers (KH * IC values a
        // position), the product's rows and the output once more.
        const int64_t taps  = tap_rows ? (ow + s.kw) * (oh + 16) * s.in * s.kh * 2 + 2 * ow * oh * s.out : 0;
        const size_t values = (size_t)(s.w * s.h * s.in + 2 * s.in * s.out * s.kw * s.kh + 2 * ow * oh * s.out + taps);
        ggml_init_params ip = {values * sizeof(float) + ((size_t)64 << 20), nullptr, false};
        ctx_                = ggml_init(ip);
        x_                  = ggml_new_tensor_4d(ctx_, GGML_TYPE_F32, s.w, s.h, s.in, 1);
        ggml_tensor* w      = ggml_new_tensor_4d(ctx_, s.wtype, s.kw, s.kh, s.in, s.out);
        ggml_tensor* b      = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, s.out);
        std::mt19937 gen(1);
        std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
        for (int64_t i = 0; i < ggml_nelements(x_); i++) ((float*)x_->data)[i] = dist(gen);
        for (int64_t i = 0; i < ggml_nelements(w); i++) {
            const float v = 0.05f * dist(gen);
            if (s.wtype == GGML_TYPE_F16) {
                ((ggml_fp16_t*)w->data)[i] = ggml_fp32_to_fp16(v);
            } else {
                ((float*)w->data)[i] = v;
            }
        }
        for (int64_t i = 0; i < s.out; i++) ((float*)b->data)[i] = dist(gen);
        conv_.param_tensors["weight"] = w;
        conv_.param_tensors["bias"]   = b;
    }
    ~ConvTiming() { ggml_free(ctx_); }
    ConvTiming(const ConvTiming&)            = delete;
    ConvTiming& operator=(const ConvTiming&) = delete;

    // The convolution's graph at kernel level `cap`; its output in *out.
    ggml_cgraph* build(int cap, ggml_tensor** out) {
        const int saved = dn_direct_conv_set_cap(cap);
        GraphBackendScope cpu(static_cast<ggml_backend_t>(nullptr));
        ggml_cgraph* gf = ggml_new_graph(ctx_);
        *out            = conv2d_fast(ctx_, conv_, x_);
        ggml_build_forward_expand(gf, *out);
        dn_direct_conv_set_cap(saved);
        return gf;
    }

    // Seconds of one evaluation of a graph of build().
    double seconds(ggml_cgraph* gf, int threads) {
        const auto t0 = std::chrono::steady_clock::now();
        ggml_graph_compute_with_ctx(ctx_, gf, threads);
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }

private:
    Conv2d conv_;
    ggml_context* ctx_ = nullptr;
    ggml_tensor* x_    = nullptr;
};
