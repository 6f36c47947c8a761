#include "graph/row_norms.h"

#include "graph/build_target.h"

#include <cmath>
#include <cstring>
#include <cstdint>

namespace {

// A sum of doubles in eight lanes, so that the additions need not wait for each other.
template <typename F>
double lane_sum(int64_t n, F term) {
    double lanes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    int64_t i       = 0;
    for (; i + 8 <= n; i += 8) {
        for (int k = 0; k < 8; k++) lanes[k] += (double)term(i + k);
    }
    // For n = 19 the lanes take elements 0 to 15 and the tail takes 16 to 18.
    double tail = 0.0;
    for (; i < n; i++) tail += (double)term(i);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7])) + tail;
}

// Mean and 1 / sqrt(variance + eps) of one row, as ggml_norm computes them.
void row_moments(const float* in, int64_t n, float eps, float* mean_out, float* scale_out) {
    const float mean = (float)lane_sum(n, [in](int64_t i) { return in[i]; }) / (float)n;
    const double var = lane_sum(n, [in, mean](int64_t i) {
        const float d = in[i] - mean;
        return d * d;
    });
    *mean_out  = mean;
    *scale_out = 1.0f / std::sqrt((float)(var / (double)n) + eps);
}

void layer_norm_rows(ggml_tensor* dst, const ggml_tensor* x, const ggml_tensor* w, const ggml_tensor* b, int ith,
                     int nth, void* userdata) {
    const float eps    = *(const float*)userdata;
    const int64_t n    = x->ne[0];
    const int64_t rows = ggml_nrows(x);
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    const float* wv    = (const float*)w->data;
    const float* bv    = (const float*)b->data;
    for (int64_t r = r0; r < r1; r++) {
        const float* in = (const float*)x->data + r * n;
        float* out      = (float*)dst->data + r * n;
        float mean, scale;
        row_moments(in, n, eps, &mean, &scale);
        // Three roundings, as three operations round.
        for (int64_t i = 0; i < n; i++) {
            float y = (in[i] - mean) * scale;
            y       = y * wv[i];
            out[i]  = y + bv[i];
        }
    }
}

// x [C, L, N]; shift and scale: rows of C floats, one per batch entry (src 1 and 2).
void layer_norm_modulate_rows(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* x  = dst->src[0];
    const ggml_tensor* sh = dst->src[1];
    const ggml_tensor* sc = dst->src[2];
    float eps;
    const uint32_t bits = (uint32_t)(uintptr_t)userdata;
    std::memcpy(&eps, &bits, sizeof eps);
    const int64_t n = x->ne[0], L = x->ne[1];
    const int64_t rows = ggml_nrows(x);
    const int64_t r0 = rows * ith / nth, r1 = rows * (ith + 1) / nth;
    for (int64_t r = r0; r < r1; r++) {
        const int64_t b = r / L;
        const float* in = (const float*)x->data + r * n;
        const float* s  = (const float*)((const char*)sh->data + b * sh->nb[1]);
        const float* a  = (const float*)((const char*)sc->data + b * sc->nb[1]);
        float* out      = (float*)dst->data + r * n;
        float mean, scale;
        row_moments(in, n, eps, &mean, &scale);
        // Four roundings, as the four operations round: norm, y * scale, y + that, + shift.
        for (int64_t i = 0; i < n; i++) {
            const float y = (in[i] - mean) * scale;
            const float t = y * a[i];
            const float u = y + t;
            out[i]        = u + s[i];
        }
    }
}

bool row_vector(const ggml_tensor* v, int64_t n) {
    return v != nullptr && v->type == GGML_TYPE_F32 && ggml_is_contiguous(v) && ggml_nelements(v) == n;
}

}  // namespace

ggml_tensor* dn_layer_norm_affine(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, const float* eps) {
    if (!dn_cpu_ops() || eps == nullptr || !(*eps >= 0.0f) || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] == 0 ||
        !row_vector(w, x->ne[0]) || !row_vector(b, x->ne[0])) {
        return nullptr;
    }
    return ggml_map_custom3(ctx, x, w, b, layer_norm_rows, GGML_N_TASKS_MAX, (void*)eps);
}

ggml_tensor* dn_layer_norm_modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale,
                                    float eps) {
    auto per_sample = [x](const ggml_tensor* v) {
        return v != nullptr && v->type == GGML_TYPE_F32 && v->nb[0] == sizeof(float) && v->ne[0] == x->ne[0] &&
               v->ne[1] == x->ne[2] && v->ne[2] == 1 && v->ne[3] == 1;
    };
    if (!dn_cpu_ops() || !(eps >= 0.0f) || x->type != GGML_TYPE_F32 || !ggml_is_contiguous(x) || x->ne[0] == 0 ||
        x->ne[3] != 1 || !per_sample(shift) || !per_sample(scale) || sizeof(uintptr_t) < 4) {
        return nullptr;
    }
    uint32_t bits;
    std::memcpy(&bits, &eps, sizeof bits);
    ggml_tensor* args[3] = {x, shift, scale};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, x->ne[0], x->ne[1], x->ne[2], 1, args, 3, layer_norm_modulate_rows,
                          GGML_N_TASKS_MAX, (void*)(uintptr_t)bits);
}
