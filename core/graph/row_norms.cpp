#include "graph/row_norms.h"

#include "graph/build_target.h"

#include <cmath>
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
    double tail = 0.0;
    for (; i < n; i++) tail += (double)term(i);
    return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7])) + tail;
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
        const float mean  = (float)lane_sum(n, [in](int64_t i) { return in[i]; }) / (float)n;
        const double var  = lane_sum(n, [in, mean](int64_t i) {
            const float d = in[i] - mean;
            return d * d;
        });
        const float scale = 1.0f / std::sqrt((float)(var / (double)n) + eps);
        // Three roundings, as three operations round.
        for (int64_t i = 0; i < n; i++) {
            float y = (in[i] - mean) * scale;
            y       = y * wv[i];
            out[i]  = y + bv[i];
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
