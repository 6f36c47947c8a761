// Canny edge maps for control images: grey conversion, Gaussian smoothing,
// Sobel gradients, non-maximum suppression and a double threshold with
// hysteresis. Pixel planes are F32 tensors [width, height] in host memory.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "denoro.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "util/log.h"

namespace {

// Fixed share of the convolution pool. It covers the tensor headers and the work buffer that
// ggml_graph_compute_with_ctx takes from the same context, on top of the share that grows with the
// image.
constexpr size_t kScratchBase = 20u * 1024 * 1024;

// Addresses a sample through the tensor's byte strides, x running fastest and c selecting a whole
// plane. Nothing checks the indices or the type, so callers stay inside the tensor and pass F32
// only.
inline float& at(ggml_tensor* t, int64_t x, int64_t y, int64_t c = 0) {
    return *(float*)((char*)t->data + x * t->nb[0] + y * t->nb[1] + c * t->nb[2]);
}

}  // namespace

// Correlates `input` with `kernel` (zero padding, output as large as the input)
// through ggml's 2-D convolution with an F16 kernel, like the networks do.
bool convolve(ggml_tensor* input, ggml_tensor* output, ggml_tensor* kernel, int padding) {
    // The output matches the input in size only when padding is half the odd kernel side, rounded
    // down: 2 for the 5x5 kernel, 1 for a 3x3 one.
    const int64_t w = input->ne[0], h = input->ne[1];
    const int64_t kw = kernel->ne[0], kh = kernel->ne[1];
    // im2col holds kw*kh F16 values per pixel, plus the result and the graph.
    size_t bytes = kScratchBase + (size_t)(w * h) * (size_t)(kw * kh * 2 + 16) + ggml_graph_overhead();
    // With no_alloc false, tensor data comes out of this pool too. A 5x5 kernel asks for 5 * 5 * 2
    // + 16 = 66 bytes per pixel beyond the fixed part.
    ggml_init_params params = {bytes, nullptr, false};
    ggml_context* ctx       = ggml_init(params);
    if (ctx == nullptr) {
        LOG_ERROR("ggml_init() failed");
        return false;
    }
    ggml_tensor* k16 = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, kw, kh, 1, 1);
    for (int64_t i = 0; i < kw * kh; i++) {
        ((ggml_fp16_t*)k16->data)[i] = ggml_fp32_to_fp16(((float*)kernel->data)[i]);
    }
    ggml_tensor* in = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, w, h, 1, 1);
    // The convolution works on this copy, and the output is written only after the computation, so
    // input and output may be the same tensor.
    memcpy(in->data, input->data, ggml_nbytes(in));
    ggml_tensor* conv = ggml_conv_2d(ctx, k16, in, 1, 1, padding, padding, 1, 1);
    ggml_cgraph* gf   = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, conv);
    // The shape test guards the copy below: a kernel and padding that do not fit would give a
    // plane of another size than output.
    bool ok = ggml_graph_compute_with_ctx(ctx, gf, 1) == GGML_STATUS_SUCCESS && conv->ne[0] == w &&
              conv->ne[1] == h;
    if (ok) {
        memcpy(output->data, conv->data, ggml_nbytes(output));
    } else {
        LOG_ERROR("convolution of a %dx%d plane failed", (int)w, (int)h);
    }
    ggml_free(ctx);
    return ok;
}

// Fills a square kernel of odd side around its centre cell. For 5x5 the centre weighs 0.0812 and a
// corner exp(-8 / 3.92) * 0.0812 = 0.0105. The weights add up to about 0.87, not 1;
// normalize_tensor later divides such a common factor out of the gradient magnitude.
void gaussian_kernel(ggml_tensor* kernel) {
    const int n = (int)kernel->ne[0];
    const int c = n / 2;
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            float dx = (float)(x - c), dy = (float)(y - c);
            at(kernel, x, y) = expf(-(dx * dx + dy * dy) / 3.9199998f) * 0.08120151f;
        }
    }
}

void grayscale(ggml_tensor* rgb, ggml_tensor* grey) {
    for (int64_t y = 0; y < rgb->ne[1]; y++) {
        for (int64_t x = 0; x < rgb->ne[0]; x++) {
            float r = at(rgb, x, y, 0), g = at(rgb, x, y, 1), b = at(rgb, x, y, 2);
            at(grey, x, y) = (0.2989f * r + 0.587f * g) + 0.114f * b;
        }
    }
}

// Walks the raw data without strides, so all three tensors must be contiguous F32 of equal element
// count.
void prop_hypot(ggml_tensor* x, ggml_tensor* y, ggml_tensor* out) {
    const int64_t n = ggml_nelements(x);
    for (int64_t i = 0; i < n; i++) {
        float a = ((float*)x->data)[i], b = ((float*)y->data)[i];
        ((float*)out->data)[i] = sqrtf(a * a + b * b);
    }
}

// Takes the horizontal gradient first although atan2f wants it second. The result is in radians
// from -pi to pi, and a zero horizontal gradient needs no special case.
void prop_arctan2(ggml_tensor* x, ggml_tensor* y, ggml_tensor* out) {
    const int64_t n = ggml_nelements(x);
    for (int64_t i = 0; i < n; i++) {
        ((float*)out->data)[i] = atan2f(((float*)y->data)[i], ((float*)x->data)[i]);
    }
}

// Scales in place so that the largest value becomes 1.
void normalize_tensor(ggml_tensor* t) {
    const int64_t n = ggml_nelements(t);
    float max       = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; i++) {
        max = std::fmax(max, ((float*)t->data)[i]);
    }
    // A plane without any gradient has nothing to scale: leave it at zero
    // instead of dividing by a zero maximum.
    if (!(max > 0.0f)) {
        return;
    }
    const float scale = 1.0f / max;
    for (int64_t i = 0; i < n; i++) {
        ((float*)t->data)[i] *= scale;
    }
}

// Keeps a magnitude only where neither of two opposite neighbours exceeds it; ties survive. The
// result must not be the magnitude tensor itself, because later pixels still read their unmodified
// neighbours. The outermost ring is never written and keeps its former content until
// threshold_hystersis clears it.
void non_max_supression(ggml_tensor* result, ggml_tensor* magnitude, ggml_tensor* direction) {
    const int64_t w = magnitude->ne[0], h = magnitude->ne[1];
    for (int64_t y = 1; y < h - 1; y++) {
        for (int64_t x = 1; x < w - 1; x++) {
            float a = (float)((double)(at(direction, x, y) * 180.0f) / 3.141592653589793);
            // Opposite directions share one pair of neighbours, so negative angles are folded into
            // 0..180: -45 degrees becomes 135 and falls in the last range.
            if (a < 0) {
                a += 180.0f;
            }
            float q = 1.0f, r = 1.0f;
            if ((a >= 0 && a < 22.5f) || (a >= 157.5f && a <= 180.0f)) {
                q = at(magnitude, x, y + 1);
                r = at(magnitude, x, y - 1);
            } else if (a >= 22.5f && a < 67.5f) {
                q = at(magnitude, x + 1, y - 1);
                r = at(magnitude, x - 1, y + 1);
            } else if (a >= 67.5f && a < 112.5f) {
                q = at(magnitude, x + 1, y);
                r = at(magnitude, x - 1, y);
            } else if (a >= 112.5f && a < 157.5f) {
                q = at(magnitude, x - 1, y - 1);
                r = at(magnitude, x + 1, y + 1);
            }
            float m         = at(magnitude, x, y);
            at(result, x, y) = (m >= q && m >= r) ? m : 0.0f;
        }
    }
}

void threshold_hystersis(ggml_tensor* img, float high_threshold, float low_threshold, float weak, float strong) {
    const int64_t w = img->ne[0], h = img->ne[1];
    const int64_t n = w * h;
    float* v        = (float*)img->data;
    float max       = -std::numeric_limits<float>::infinity();
    for (int64_t i = 0; i < n; i++) {
        max = std::fmax(max, v[i]);
    }
    // Both limits are relative: high_threshold to the plane's maximum, low_threshold to the high
    // limit. With a maximum of 1, thresholds 0.5 and 0.4 give hi = 0.5 and lo = 0.2.
    const float hi = high_threshold * max;
    const float lo = low_threshold * hi;
    // A plane without any positive value (an image without gradients) has no edges.
    for (int64_t i = 0; i < n && hi > 0.0f; i++) {
        // Without the hi > 0 condition of the loop, an all-zero plane would pass this test
        // everywhere and turn entirely strong.
        if (v[i] >= hi) {
            v[i] = strong;
        } else if (v[i] >= lo) {
            v[i] = weak;
        }
    }
    for (int64_t y = 0; y < h; y++) {
        for (int64_t x = 0; x < w; x++) {
            // Zero padding makes the image border look like a gradient, so the rim is cleared
            // before weak pixels look for strong neighbours. A side of 5 pixels or fewer leaves
            // nothing but rim.
            if (x <= 2 || x >= w - 2 || y <= 2 || y >= h - 2) {
                at(img, x, y) = 0.0f;
            }
        }
    }
    for (int64_t y = 1; y < h - 1; y++) {
        for (int64_t x = 1; x < w - 1; x++) {
            // Exact float comparison works because the marks were stored from these same
            // arguments. The pass runs in place, so a promoted pixel counts as strong for those
            // visited later: with strong at x = 3 and weak at 4 and 5 in one row, 4 is promoted
            // first and then carries 5.
            if (at(img, x, y) == weak) {
                bool near_strong = at(img, x + 1, y - 1) == strong || at(img, x + 1, y) == strong ||
                                   at(img, x, y - 1) == strong || at(img, x, y + 1) == strong ||
                                   at(img, x - 1, y - 1) == strong || at(img, x - 1, y) == strong;
                at(img, x, y) = near_strong ? strong : 0.0f;
            }
        }
    }
}

// Takes interleaved 8-bit RGB from malloc and returns a new malloc'd buffer of the same layout
// with three equal channels. On success img is freed here; on NULL it still belongs to the caller.
extern "C" uint8_t* preprocess_canny(uint8_t* img, int width, int height, float high_threshold, float low_threshold,
                                     float weak, float strong, bool inverse) {
    // The product is formed in 64 bits so that it cannot overflow int. The limit of 2^28 pixels
    // still admits 16384 x 16384.
    if (img == nullptr || width < 1 || height < 1 || (int64_t)width * height > (int64_t)1 << 28) {
        LOG_ERROR("preprocess_canny: invalid image of %dx%d", width, height);
        return nullptr;
    }
    // The pool below counts eight floats per pixel: three colour planes plus grey, gx, gy, mag and
    // dir. Another plane needs a larger factor.
    const size_t pixels = (size_t)width * (size_t)height;
    // Three kernels, the colour image and five planes, sized from the image.
    size_t bytes = 1024 * 1024 + pixels * sizeof(float) * 8 + 16 * ggml_tensor_overhead();
    ggml_init_params params = {bytes, nullptr, false};
    ggml_context* ctx       = ggml_init(params);
    if (ctx == nullptr) {
        LOG_ERROR("ggml_init() failed");
        return nullptr;
    }
    ggml_tensor* gauss   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 5, 5);
    ggml_tensor* sobel_x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    ggml_tensor* sobel_y = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 3);
    gaussian_kernel(gauss);
    // ggml does not flip the kernel, so gx is positive where the right side is brighter and gy
    // where the upper side is. A vertical step from 0 to 1 gives gx = 1 + 2 + 1 = 4.
    const float sx[9] = {-1, 0, 1, -2, 0, 2, -1, 0, 1};
    const float sy[9] = {1, 2, 1, 0, 0, 0, -1, -2, -1};
    memcpy(sobel_x->data, sx, sizeof(sx));
    memcpy(sobel_y->data, sy, sizeof(sy));

    ggml_tensor* image = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, width, height, 3);
    ggml_tensor* grey  = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, height);
    ggml_tensor* gx    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, height);
    ggml_tensor* gy    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, height);
    ggml_tensor* mag   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, height);
    ggml_tensor* dir   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, width, height);
    for (int y = 0; y < height; y++) {
        for (int x = 0; x < width; x++) {
            for (int c = 0; c < 3; c++) {
                // Turns interleaved bytes into separate planes scaled to 0..1.
                at(image, x, y, c) = img[((size_t)y * width + x) * 3 + c] / 255.0f;
            }
        }
    }
    grayscale(image, grey);
    // Smoothing overwrites grey and must come first, since both gradients are taken from the
    // smoothed plane. The first failure skips the rest.
    bool ok = convolve(grey, grey, gauss, 2) && convolve(grey, gx, sobel_x, 1) && convolve(grey, gy, sobel_y, 1);
    uint8_t* out = nullptr;
    if (ok) {
        prop_hypot(gx, gy, mag);
        normalize_tensor(mag);
        prop_arctan2(gx, gy, dir);
        // The smoothed plane is no longer needed, so grey is reused for the thinned edges.
        non_max_supression(grey, mag, dir);
        threshold_hystersis(grey, high_threshold, low_threshold, weak, strong);
        out = (uint8_t*)malloc(pixels * 3);
        if (out == nullptr) {
            LOG_ERROR("preprocess_canny: out of memory");
        }
    }
    if (out != nullptr) {
        for (int y = 0; y < height; y++) {
            for (int x = 0; x < width; x++) {
                float v = at(grey, x, y);
                if (inverse) {
                    v = 1.0f - v;
                }
                // Values outside 0..1 (weak/strong outside that range) are clamped to a byte.
                float s    = std::fmin(std::fmax(v * 255.0f, 0.0f), 255.0f);
                // The cast truncates: 0.5 becomes 127.5 and is stored as 127.
                uint8_t b  = (uint8_t)s;
                size_t off = ((size_t)y * width + x) * 3;
                out[off] = out[off + 1] = out[off + 2] = b;
            }
        }
        free(img);
    }
    // Releases all planes and kernels at once; out was allocated outside the context and survives.
    ggml_free(ctx);
    return out;
}
