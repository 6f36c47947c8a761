#include "graph/channel_ops.h"

#include "graph/build_target.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Rows [W] of x [W, H, C, N] (contiguous F32) split among the threads; `scale` and `shift` are
// the per-channel vectors or NULL.
void affine_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* scale, const ggml_tensor* shift, int ith,
                 int nth) {
    const int64_t w = x->ne[0], h = x->ne[1], c = x->ne[2];
    const int64_t rows = h * c * x->ne[3];
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    const float* src = (const float*)x->data;
    float* out       = (float*)dst->data;
    const float* s   = scale != nullptr ? (const float*)scale->data : nullptr;
    const float* t   = shift != nullptr ? (const float*)shift->data : nullptr;
    for (int64_t r = r0; r < r1; r++) {
        const int64_t ch = (r / h) % c;
        const float* in  = src + r * w;
        float* o         = out + r * w;
        // Two passes, so that the product is rounded before the sum as in two operations.
        if (s != nullptr) {
            const float v = s[ch];
            for (int64_t i = 0; i < w; i++) o[i] = in[i] * v;
            in = o;
        }
        if (t != nullptr) {
            const float v = t[ch];
            for (int64_t i = 0; i < w; i++) o[i] = in[i] + v;
        }
    }
}

void scale_shift_op(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int ith,
                    int nth, void*) {
    affine_rows(dst, x, w, b, ith, nth);
}

void shift_op(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* b, int ith, int nth, void*) {
    affine_rows(dst, x, nullptr, b, ith, nth);
}

void scale_op(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* w, int ith, int nth, void*) {
    affine_rows(dst, x, w, nullptr, ith, nth);
}

bool channel_vector(const ggml_tensor* v, int64_t channels) {
    return v == nullptr || (v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == channels);
}

// Each group's values are summed in this many slices, so that the threads share the work evenly
// whatever the number of groups.
constexpr int64_t kGroupSlices = 16;

// Group geometry of x [W, H, C, N]: `count` values per group, contiguous.
int64_t group_values(const ggml_tensor* x, int64_t groups) {
    return x->ne[0] * x->ne[1] * (x->ne[2] / groups);
}

// dst [4, slices, groups * N] (F32 storage for two doubles per slice: sum and sum of squares) from
// src[0] x; userdata: the group count.
void group_sums_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x  = dst->src[0];
    const int64_t groups  = (int64_t)(intptr_t)userdata;
    const int64_t count   = group_values(x, groups);
    const int64_t units   = kGroupSlices * groups * x->ne[3];
    const int64_t u0 = units * ith / nth, u1 = units * (ith + 1) / nth;
    const float* src = (const float*)x->data;
    double* out      = (double*)dst->data;
    for (int64_t u = u0; u < u1; u++) {
        const int64_t g = u / kGroupSlices, s = u % kGroupSlices;
        const int64_t a = count * s / kGroupSlices, e = count * (s + 1) / kGroupSlices;
        const float* v  = src + g * count;
        double sum = 0.0, sq = 0.0;
        for (int64_t i = a; i < e; i++) {
            sum += (double)v[i];
            sq += (double)v[i] * (double)v[i];
        }
        out[2 * u]     = sum;
        out[2 * u + 1] = sq;
    }
}

// dst (x's shape) = ((x - mean) * rstd) * w + b per row, from src = {x, sums, w, b}; userdata:
// the group count and eps (as float bits) packed.
void group_apply_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x = dst->src[0];
    const double* sums   = (const double*)dst->src[1]->data;
    const float* sw      = (const float*)dst->src[2]->data;
    const float* sb      = (const float*)dst->src[3]->data;
    const uint64_t p     = (uint64_t)(uintptr_t)userdata;
    const int64_t groups = (int64_t)(p & 0xffffffffu);
    const uint32_t eps_bits = (uint32_t)(p >> 32);
    float eps;
    std::memcpy(&eps, &eps_bits, sizeof(eps));
    const int64_t w = x->ne[0], h = x->ne[1], c = x->ne[2];
    const int64_t cpg   = c / groups;
    const double count  = (double)group_values(x, groups);
    const int64_t rows  = h * c * x->ne[3];
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    const float* src = (const float*)x->data;
    float* out       = (float*)dst->data;
    int64_t cached   = -1;
    float mean = 0.0f, scale = 0.0f;
    for (int64_t r = r0; r < r1; r++) {
        const int64_t ch = (r / h) % c;
        const int64_t g  = (r / h) / cpg;  // group index over the whole batch
        if (g != cached) {
            double sum = 0.0, sq = 0.0;
            for (int64_t s = 0; s < kGroupSlices; s++) {
                sum += sums[2 * (g * kGroupSlices + s)];
                sq += sums[2 * (g * kGroupSlices + s) + 1];
            }
            const double m   = sum / count;
            const double var = std::max(0.0, sq / count - m * m);
            mean             = (float)m;
            scale            = 1.0f / std::sqrt((float)var + eps);
            cached           = g;
        }
        const float* in = src + r * w;
        float* o        = out + r * w;
        const float a = sw[ch], b = sb[ch];
        for (int64_t i = 0; i < w; i++) {
            const float v = (in[i] - mean) * scale;
            const float t = v * a;  // rounded before the shift, as in two operations
            o[i]          = t + b;
        }
    }
}

}  // namespace

ggml_tensor* dn_channel_affine_inplace(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b) {
    if (dn_cpu_ops()) {
        const int64_t channels = x->ne[2];
        if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && channel_vector(w, channels) &&
            channel_vector(b, channels) && (w != nullptr || b != nullptr)) {
            if (w != nullptr && b != nullptr) {
                return ggml_map_custom3_inplace(ctx, x, w, b, scale_shift_op, GGML_N_TASKS_MAX, nullptr);
            }
            return w != nullptr ? ggml_map_custom2_inplace(ctx, x, w, scale_op, GGML_N_TASKS_MAX, nullptr)
                                : ggml_map_custom2_inplace(ctx, x, b, shift_op, GGML_N_TASKS_MAX, nullptr);
        }
    }
    if (w != nullptr) {
        x = ggml_mul_inplace(ctx, x, ggml_reshape_4d(ctx, w, 1, 1, ggml_nelements(w), 1));
    }
    if (b != nullptr) {
        x = ggml_add_inplace(ctx, x, ggml_reshape_4d(ctx, b, 1, 1, ggml_nelements(b), 1));
    }
    return x;
}

ggml_tensor* dn_group_norm_affine(ggml_context* ctx, ggml_tensor* x, int groups, float eps, ggml_tensor* w,
                                  ggml_tensor* b) {
    if (dn_cpu_ops()) {
        const int64_t channels = x->ne[2];
        if (x->type == GGML_TYPE_F32 && ggml_is_contiguous(x) && groups > 0 && channels % groups == 0 &&
            w != nullptr && b != nullptr && channel_vector(w, channels) && channel_vector(b, channels) &&
            sizeof(uintptr_t) >= 8) {
            ggml_tensor* src[1] = {x};
            ggml_tensor* sums   = ggml_custom_4d(ctx, GGML_TYPE_F32, 4, kGroupSlices, groups * x->ne[3], 1, src, 1,
                                                 group_sums_op, GGML_N_TASKS_MAX, (void*)(intptr_t)groups);
            uint32_t eps_bits;
            std::memcpy(&eps_bits, &eps, sizeof(eps));
            const uint64_t p     = (uint64_t)eps_bits << 32 | (uint64_t)(uint32_t)groups;
            ggml_tensor* args[4] = {x, sums, w, b};
            return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], x->ne[3], args, 4, group_apply_op,
                                  GGML_N_TASKS_MAX, (void*)(uintptr_t)p);
        }
    }
    x = ggml_group_norm(ctx, x, groups, eps);
    return dn_channel_affine_inplace(ctx, x, w, b);
}
