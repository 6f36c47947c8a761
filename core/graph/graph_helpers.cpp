#include "graph/graph_helpers.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "util/log.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

// ggml_reshape asserts a contiguous tensor, so a view or permuted input is copied first; a
// contiguous one passes through without an extra node.
static ggml_tensor* contiguous(ggml_context* ctx, ggml_tensor* t) {
    return ggml_is_contiguous(t) ? t : ggml_cont(ctx, t);
}

// Folds the heads into the batch axis, so that one batched matrix product serves all heads at
// once, and unfolds them at the end. For example, C = 768 with 12 heads gives d = 64, and q of
// [768, 77, 2] becomes [64, 77, 24].
ggml_tensor* scaled_dot_attention(ggml_context* ctx,
                                  ggml_tensor* q,
                                  ggml_tensor* k,
                                  ggml_tensor* v,
                                  int64_t n_head,
                                  ggml_tensor* mask,
                                  bool causal,
                                  bool skip_reshape) {
    int64_t d, L_q, L_k, N;
    if (!skip_reshape) {
        // The heads split C evenly or graph building aborts here; n_head is tested first because
        // it is the divisor.
        GGML_ASSERT(n_head > 0 && q->ne[0] % n_head == 0);
        int64_t C = q->ne[0];
        d = C / n_head;
        L_q = q->ne[1];
        L_k = k->ne[1];
        N = q->ne[2];
        // [C, L, N] -> [d, heads, L, N] -> [d, L, heads, N] -> [d, L, heads * N]
        q = ggml_reshape_4d(ctx, contiguous(ctx, q), d, n_head, L_q, N);
        // The permute only swaps strides. The copy puts the data in the new order, which the
        // reshape to three axes needs.
        q = ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3));
        q = ggml_reshape_3d(ctx, q, d, L_q, n_head * N);
        k = ggml_reshape_4d(ctx, contiguous(ctx, k), d, n_head, L_k, N);
        k = ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3));
        k = ggml_reshape_3d(ctx, k, d, L_k, n_head * N);
        // v stops at [d, heads, Lk, N], the layout a skip_reshape caller passes in, so both routes
        // share the permute below.
        v = ggml_reshape_4d(ctx, contiguous(ctx, v), d, n_head, L_k, N);
    } else {
        // Here q and k have heads * N as their third axis, so N can be read only from v, which
        // still has the two apart. n_head must equal v's second axis for the reshapes below to
        // fit.
        d = v->ne[0];
        N = v->ne[3];
        L_q = q->ne[1];
        L_k = v->ne[2];
    }
    // v: [d, heads, Lk, N] -> [Lk, d, heads, N] -> [Lk, d, heads * N]
    v = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));
    // ggml_mul_mat sums over the first axis of both operands. v therefore needs Lk first, to be
    // summed against the scores' key axis.
    v = ggml_reshape_3d(ctx, v, L_k, d, n_head * N);

    // Keeps the spread of the dot products from growing with the head width: d = 64 gives 0.125.
    const float scale = (float)(1.0 / std::sqrt((double)d));
    // The keys lie along the first axis, the one ggml's softmax normalises, so the weights of each
    // query sum to 1.
    ggml_tensor* scores = ggml_mul_mat(ctx, k, q);  // [Lk, Lq, heads * N]

    // The fused softmax computes softmax(scores * scale + mask); it takes
    // masks of the scores' width and at least their height only.
    bool fuse_mask = mask == NULL ||
                     ((mask->type == GGML_TYPE_F32 || mask->type == GGML_TYPE_F16) && ggml_is_contiguous(mask) &&
                      mask->ne[0] == scores->ne[0] && mask->ne[1] == scores->ne[1] &&
                      scores->ne[2] % mask->ne[2] == 0 && scores->ne[3] % mask->ne[3] == 0);
    if (fuse_mask) {
        if (causal) {
            // -inf stays -inf under the positive scale and a finite mask
            scores = ggml_diag_mask_inf_inplace(ctx, scores, 0);
        }
        // Overwriting the scores in place is possible because no other node reads them.
        scores = ggml_soft_max_ext_inplace(ctx, scores, mask, scale, 0.0f);
    } else {
        // Covers masks that need broadcasting, such as [77, 1] against scores of [77, 77, 24],
        // which ggml_add repeats for each query. Scaling comes before the addition so that the
        // mask itself stays unscaled, as in the fused softmax.
        scores = ggml_scale_inplace(ctx, scores, scale);
        scores = ggml_add(ctx, scores, mask);
        if (causal) {
            scores = ggml_diag_mask_inf_inplace(ctx, scores, 0);
        }
        scores = ggml_soft_max_inplace(ctx, scores);
    }

    ggml_tensor* out = ggml_mul_mat(ctx, v, scores);  // [d, Lq, heads * N]
    // Separates the heads again and moves them next to d, so that the last reshape joins the d
    // values of all heads into one row per query.
    out = ggml_reshape_4d(ctx, out, d, L_q, n_head, N);
    out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));  // [d, heads, Lq, N]
    return ggml_reshape_3d(ctx, out, d * n_head, L_q, N);
}

std::string shape_str(const ggml_tensor* t) {
    char buf[128];
    snprintf(buf, sizeof(buf), "[%lld, %lld, %lld, %lld]", (long long)t->ne[0], (long long)t->ne[1],
             (long long)t->ne[2], (long long)t->ne[3]);
    return buf;
}

ScratchContext::ScratchContext(size_t bytes) {
    const size_t align = 64;
    if (bytes == 0 || bytes > SIZE_MAX - align) {
        return;
    }
    const size_t size = (bytes + align - 1) / align * align;
    memory_           = aligned_alloc(align, size);
    if (memory_ == NULL) {
        return;
    }
    ggml_init_params params = {size, memory_, false};
    ctx                     = ggml_init(params);
}

ScratchContext::~ScratchContext() {
    if (ctx != NULL) {
        ggml_free(ctx);
    }
    free(memory_);
}

// Host F32 data, strided or not.
static bool is_host_f32_data(const ggml_tensor* t) {
    return t != NULL && t->type == GGML_TYPE_F32 && t->data != NULL &&
           (t->buffer == NULL || ggml_backend_buffer_is_host(t->buffer));
}

bool is_host_f32(const ggml_tensor* t) {
    return is_host_f32_data(t) && ggml_is_contiguous(t);
}

// All checks of the tensor come before the randn call, so a rejected tensor leaves the generator's
// sequence where it was.
bool fill_tensor_randn(ggml_tensor* tensor, std::shared_ptr<RNG> rng) {
    if (tensor == NULL || rng == nullptr || tensor->data == NULL ||
        (tensor->type != GGML_TYPE_F32 && tensor->type != GGML_TYPE_F16) ||
        (tensor->buffer != NULL && !ggml_backend_buffer_is_host(tensor->buffer))) {
        LOG_ERROR("fill_tensor_randn: needs an F32 or F16 tensor in host memory and a generator");
        return false;
    }
    int64_t n64 = ggml_nelements(tensor);
    // The sample count is handed over as uint32_t, which bounds the contiguous case. Other layouts
    // are written through ggml_set_f32_1d, whose index is an int, hence the lower limit.
    int64_t limit = ggml_is_contiguous(tensor) ? (int64_t)std::numeric_limits<uint32_t>::max()
                                               : (int64_t)std::numeric_limits<int>::max();
    if (n64 > limit) {
        LOG_ERROR("fill_tensor_randn: tensor of %lld elements is too large", (long long)n64);
        return false;
    }
    uint32_t n = (uint32_t)n64;
    std::vector<float> samples = rng->randn(n);
    // The copies below read n samples, so a shorter vector must be turned away first.
    if (samples.size() < n) {
        LOG_ERROR("fill_tensor_randn: the generator returned %zu of %u samples", samples.size(), n);
        return false;
    }
    if (tensor->type == GGML_TYPE_F32 && ggml_is_contiguous(tensor)) {
        memcpy(tensor->data, samples.data(), (size_t)n * sizeof(float));
    } else if (ggml_is_contiguous(tensor)) {
        ggml_fp16_t* out = (ggml_fp16_t*)tensor->data;
        for (uint32_t i = 0; i < n; i++) {
            out[i] = ggml_fp32_to_fp16(samples[i]);
        }
    } else {
        // ggml_set_f32_1d turns the flat index into coordinates and follows the strides, so gaps
        // between rows are left alone, and it converts to the tensor's type.
        for (uint32_t i = 0; i < n; i++) {
            ggml_set_f32_1d(tensor, (int)i, samples[i]);
        }
    }
    return true;
}

bool sinusoidal_timestep_embedding(std::vector<float> values, ggml_tensor* embedding) {
    constexpr int dim = 256;
    constexpr int half = dim / 2;
    if (!is_host_f32(embedding) || !ggml_is_contiguous(embedding) ||
        ggml_nelements(embedding) != (int64_t)values.size() * dim) {
        LOG_ERROR("sinusoidal_timestep_embedding: needs a host F32 tensor of %zu elements",
                  values.size() * (size_t)dim);
        return false;
    }
    float freqs[half];
    for (int j = 0; j < half; j++) {
        // The product with j is a double before the division, so nothing is lost to integer
        // division. The frequencies fall from 1 at j = 0 through 0.01 at j = 64 to just above
        // 0.0001.
        freqs[j] = (float)std::exp(-std::log(10000.0) * j / half);
    }
    float* out = (float*)embedding->data;
    for (size_t i = 0; i < values.size(); i++) {
        for (int j = 0; j < half; j++) {
            // For value 500 and j = 64 the angle is 5, so cos(5) goes to slot 64 and sin(5) to
            // slot 192 of that value's 256. A value of 0 gives 128 ones and then 128 zeros.
            float a = values[i] * freqs[j];
            out[i * dim + j] = std::cos(a);
            out[i * dim + half + j] = std::sin(a);
        }
    }
    return true;
}

bool add_tensor_inplace(ggml_tensor* a, const ggml_tensor* b) {
    // Contiguity lets one flat index pair the elements. The shapes themselves are not compared,
    // only the counts. Null tensors are also caught here, before ggml_nelements reads them.
    if (!is_host_f32(a) || !is_host_f32(b) || !ggml_is_contiguous(a) || !ggml_is_contiguous(b)) {
        LOG_ERROR("add_tensor_inplace: needs two contiguous host F32 tensors");
        return false;
    }
    if (ggml_nelements(a) != ggml_nelements(b)) {
        LOG_ERROR("add_tensor_inplace: element counts differ (%lld and %lld)", (long long)ggml_nelements(a),
                  (long long)ggml_nelements(b));
        return false;
    }
    float* pa = (float*)a->data;
    const float* pb = (const float*)b->data;
    int64_t n = ggml_nelements(a);
    for (int64_t i = 0; i < n; i++) {
        pa[i] += pb[i];
    }
    return true;
}

static bool check_image_tensor(const ggml_tensor* t, const char* what) {
    if (t == NULL || t->ne[2] != 3 || !is_host_f32_data(t) || t->nb[0] != sizeof(float)) {
        LOG_ERROR("%s: needs a host F32 tensor with 3 channels", what);
        return false;
    }
    return true;
}

// Turns interleaved pixels into one plane per channel. With width 4, the blue sample of pixel (1,
// 0) is data[5] and lands at x = 1, y = 0, c = 2. The size comes from the tensor alone, so data
// must hold width * height * 3 bytes.
bool image_to_tensor(const uint8_t* data, ggml_tensor* output) {
    if (!check_image_tensor(output, "image_to_tensor") || data == NULL) {
        return false;
    }
    int64_t width = output->ne[0], height = output->ne[1];
    for (int64_t y = 0; y < height; y++) {
        for (int64_t x = 0; x < width; x++) {
            for (int64_t c = 0; c < 3; c++) {
                write_tensor_f32(output, x, y, c, data[(y * width + x) * 3 + c] / 255.0f);
            }
        }
    }
    return true;
}

// Uses the same index order as image_to_tensor, but values outside 0..1 are stored as they are.
bool image_f32_to_tensor(const float* data, ggml_tensor* output) {
    if (!check_image_tensor(output, "image_f32_to_tensor") || data == NULL) {
        return false;
    }
    int64_t width = output->ne[0], height = output->ne[1];
    for (int64_t y = 0; y < height; y++) {
        for (int64_t x = 0; x < width; x++) {
            for (int64_t c = 0; c < 3; c++) {
                write_tensor_f32(output, x, y, c, data[(y * width + x) * 3 + c]);
            }
        }
    }
    return true;
}

uint8_t* tensor_to_image(const ggml_tensor* input) {
    if (!check_image_tensor(input, "tensor_to_image")) {
        return NULL;
    }
    int64_t width = input->ne[0], height = input->ne[1];
    // The caller owns this buffer and releases it with free().
    uint8_t* image = (uint8_t*)malloc((size_t)(width * height * 3));
    if (image == NULL) {
        LOG_ERROR("tensor_to_image: out of memory");
        return NULL;
    }
    for (int64_t y = 0; y < height; y++) {
        for (int64_t x = 0; x < width; x++) {
            for (int64_t c = 0; c < 3; c++) {
                float value = read_tensor_f32(input, x, y, c);
                // Clamping comes before the cast because converting a float outside the range of
                // uint8_t is undefined. Truncation then maps 0.5 to 127, and 255 is reached only
                // from 1.0 upwards.
                value = value < 0.0f ? 0.0f : (value > 1.0f ? 1.0f : value);
                image[(y * width + x) * 3 + c] = (uint8_t)(value * 255.0f);
            }
        }
    }
    return image;
}

// Like is_host_f32 but for any type, since copy_tensor also handles conversions.
static bool is_host_data(const ggml_tensor* t) {
    return t != NULL && t->data != NULL && (t->buffer == NULL || ggml_backend_buffer_is_host(t->buffer));
}

bool copy_tensor(ggml_tensor* dst, const ggml_tensor* src) {
    if (!is_host_data(dst) || !is_host_data(src) || ggml_nelements(dst) != ggml_nelements(src)) {
        LOG_ERROR("copy_tensor: needs two host tensors of the same element count");
        return false;
    }
    if (dst->type == src->type) {
        if (ggml_are_same_shape(dst, src)) {
            // The bytes are copied raw, so dst must describe them with src's strides. ggml_nbytes
            // depends on the strides too, hence this order, and dst's memory must cover that span.
            for (int i = 0; i < GGML_MAX_DIMS; i++) {
                dst->nb[i] = src->nb[i];
            }
            memcpy(dst->data, src->data, ggml_nbytes(dst));
            return true;
        }
        // With different shapes, a raw copy keeps the flat element order only if neither side has
        // gaps.
        if (ggml_is_contiguous(dst) && ggml_is_contiguous(src)) {
            memcpy(dst->data, src->data, ggml_nbytes(dst));
            return true;
        }
    }
    ggml_init_params params;
    params.mem_size = 10 * 1024 * 1024;
    params.mem_buffer = NULL;
    // The context needs real memory: ggml_graph_compute_with_ctx takes its work buffer from it,
    // next to the tensor headers and the graph. The data of src and dst stays outside it.
    params.no_alloc = false;
    ggml_context* ctx = ggml_init(params);
    if (ctx == NULL) {
        LOG_ERROR("ggml_init() failed");
        return false;
    }
    // The result of ggml_cpy is a view of dst, so computing this node writes straight into dst's
    // memory. The const_cast only satisfies the signature, as src is just read.
    ggml_tensor* cpy = ggml_cpy(ctx, const_cast<ggml_tensor*>(src), dst);
    ggml_cgraph* graph = ggml_new_graph(ctx);
    ggml_build_forward_expand(graph, cpy);
    ggml_status status = ggml_graph_compute_with_ctx(ctx, graph, 1);
    // Freed before the status is looked at, so that success and failure both release the context.
    ggml_free(ctx);
    if (status != GGML_STATUS_SUCCESS) {
        LOG_ERROR("copy_tensor: conversion failed");
        return false;
    }
    return true;
}

float read_tensor_f32(const ggml_tensor* tensor, int64_t x, int64_t y, int64_t c) {
    GGML_ASSERT(x >= 0 && x < tensor->ne[0] && y >= 0 && y < tensor->ne[1] && c >= 0 && c < tensor->ne[2]);
    // Built from the strides, so views and padded rows work. There is no fourth index: another
    // frame is reached through a view of it.
    size_t offset = x * tensor->nb[0] + y * tensor->nb[1] + c * tensor->nb[2];
    if (tensor->buffer != NULL && !ggml_backend_buffer_is_host(tensor->buffer)) {
        float value;
        // Each call copies a single element from the device, so reading many values this way is
        // slow.
        ggml_backend_tensor_get(tensor, &value, offset, sizeof(float));
        return value;
    }
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    return *(const float*)((const char*)tensor->data + offset);
}

// Stores through the data pointer with no backend route, so the tensor must be in host memory; the
// image converters check that beforehand.
void write_tensor_f32(ggml_tensor* tensor, int64_t x, int64_t y, int64_t c, float value) {
    GGML_ASSERT(tensor->nb[0] == sizeof(float));
    GGML_ASSERT(x >= 0 && x < tensor->ne[0] && y >= 0 && y < tensor->ne[1] && c >= 0 && c < tensor->ne[2]);
    *(float*)((char*)tensor->data + x * sizeof(float) + y * tensor->nb[1] + c * tensor->nb[2]) = value;
}

bool read_tensor_scalar(const ggml_tensor* tensor, float* value) {
    if (tensor == NULL || (tensor->type != GGML_TYPE_F32 && tensor->type != GGML_TYPE_F16) ||
        tensor->data == NULL || ggml_nelements(tensor) < 1) {
        LOG_ERROR("read_tensor_scalar: needs an F32 or F16 tensor with data, got %s",
                  tensor == NULL ? "none" : ggml_type_name(tensor->type));
        return false;
    }
    if (tensor->type == GGML_TYPE_F16) {
        ggml_fp16_t h;
        // Any backend buffer, host or device, is read through the backend; the plain copy is for
        // tensors in a context's own memory. Offset 0 is the first element whatever the shape.
        if (tensor->buffer != NULL) {
            ggml_backend_tensor_get(tensor, &h, 0, sizeof(h));
        } else {
            memcpy(&h, tensor->data, sizeof(h));
        }
        *value = ggml_fp16_to_fp32(h);
    } else {
        if (tensor->buffer != NULL) {
            ggml_backend_tensor_get(tensor, value, 0, sizeof(float));
        } else {
            memcpy(value, tensor->data, sizeof(float));
        }
    }
    return true;
}

// NaN compares unequal even to itself, so a caller must detect failure with std::isnan or use the
// bool overload.
float read_tensor_scalar(const ggml_tensor* tensor) {
    float value;
    if (!read_tensor_scalar(tensor, &value)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    return value;
}
