// The upscaler of the C interface: an ESRGAN runner on its own backend that
// enlarges 8-bit RGB images four times, tile by tile.
#include "denoro.h"

#include "esrgan/esrgan.h"
#include "graph/backend.h"
#include "graph/graph_helpers.h"
#include "image/tiling.h"
#include "util/log.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace {

constexpr float kOverlapFactor = 0.25f;

// The failure result of upscale: a caller recognises it by the null data pointer.
dn_image_t empty_image() {
    return dn_image_t{0, 0, 0, nullptr};
}

}  // namespace

// Owns the backend and the runner on it. upscale dereferences the runner, so load_from_file must
// have succeeded first.
struct UpscalerGGML {
    ggml_backend_t backend = nullptr;
    ggml_type weight_type  = GGML_TYPE_F16;
    std::shared_ptr<ESRGAN> esrgan;
    int n_threads = 1;

    explicit UpscalerGGML(int n_threads) : n_threads(n_threads) {}

    // The runner holds buffers of the backend and therefore has to go first; the explicit reset is
    // needed because members are otherwise destroyed after this body.
    ~UpscalerGGML() {
        esrgan.reset();
        if (backend != nullptr) {
            ggml_backend_free(backend);
        }
    }

    // Meant for one call per object, since backend is assigned without releasing a former one. On
    // failure the destructor cleans up.
    bool load_from_file(const std::string& path) {
        backend = dn_init_backend(true);
        if (backend == nullptr) {
            LOG_ERROR("upscaler: no compute backend available");
            return false;
        }
        LOG_INFO("Upscaler weight type: %s", ggml_type_name(weight_type));
        esrgan = std::make_shared<ESRGAN>(backend, weight_type);
        return esrgan->load_from_file(path);
    }

    dn_image_t upscale(dn_image_t input, uint32_t factor);

private:
    bool run_tiles(ggml_tensor* input, ggml_tensor* output);
};

bool UpscalerGGML::run_tiles(ggml_tensor* input, ggml_tensor* output) {
    // The callback cannot stop the tiler, so after a failed tile the rest are
    // skipped and the whole request fails.
    bool failed    = false;
    auto on_tile   = [&](ggml_tensor* in_tile, ggml_tensor* out_tile, bool init) {
        if (init || failed) {
            // The first tile reserves the compute buffer; a dry run on the
            // unfilled tile would only double the work of small images.
            return;
        }
        // out_tile already points to a tensor, so compute checks its size and puts the result
        // there instead of creating a new one.
        if (!esrgan->compute(n_threads, in_tile, &out_tile, nullptr)) {
            failed = true;
        }
    };
    if (!process_tiled(input, output, esrgan->scale, esrgan->tile_size, kOverlapFactor, on_tile)) {
        return false;
    }
    return !failed;
}

dn_image_t UpscalerGGML::upscale(dn_image_t input, uint32_t factor) {
    (void)factor;  // the network's scale is fixed
    const int scale = esrgan->scale;
    const int tile  = esrgan->tile_size;

    if (input.channel != 3) {
        LOG_ERROR("upscale: input image must have 3 channels (RGB), got %u", input.channel);
        return empty_image();
    }
    if (input.width % 2 != 0 || input.height % 2 != 0) {
        LOG_ERROR("upscale: image width and height must be even, got %u x %u", input.width, input.height);
        return empty_image();
    }
    if (input.width == 0 || input.height == 0 || input.data == nullptr) {
        LOG_ERROR("upscale: input image has no pixel data");
        return empty_image();
    }
    // Output sizes must fit ggml's and the record's integer fields, and the
    // byte counts must not wrap.
    const uint64_t out_w64 = (uint64_t)input.width * scale;
    const uint64_t out_h64 = (uint64_t)input.height * scale;
    if (out_w64 > INT32_MAX || out_h64 > INT32_MAX || out_w64 * out_h64 > (uint64_t)(SIZE_MAX / 32)) {
        LOG_ERROR("upscale: image of %u x %u is too large", input.width, input.height);
        return empty_image();
    }
    const int width = (int)input.width, height = (int)input.height;
    const int out_w = (int)out_w64, out_h = (int)out_h64;

    LOG_INFO("upscaling from (%i x %i) to (%i x %i)", width, height, out_w, out_h);

    // Images smaller than one tile are padded to a tile by repeating their
    // edge pixels; the result is cropped back to 4x the image.
    const int pad_w = std::max(width, tile), pad_h = std::max(height, tile);
    const int pad_out_w = pad_w * scale, pad_out_h = pad_h * scale;

    const size_t work_size = 2 * ggml_tensor_overhead() + (size_t)pad_w * pad_h * 3 * sizeof(float) +
                             (size_t)pad_out_w * pad_out_h * 3 * sizeof(float) + 64;
    ScratchContext work(work_size);
    if (work.ctx == nullptr) {
        LOG_ERROR("ggml_init() failed");
        return empty_image();
    }
    LOG_DEBUG("upscale work buffer size: %.2f MB", work_size / 1024.f / 1024.f);

    ggml_tensor* in_t  = ggml_new_tensor_4d(work.ctx, GGML_TYPE_F32, pad_w, pad_h, 3, 1);
    ggml_tensor* out_t = ggml_new_tensor_4d(work.ctx, GGML_TYPE_F32, pad_out_w, pad_out_h, 3, 1);
    {
        float* d         = (float*)in_t->data;
        const size_t pl  = (size_t)pad_w * pad_h;
        const uint8_t* s = input.data;
        for (int y = 0; y < pad_h; y++) {
            const int sy = std::min(y, height - 1);
            for (int x = 0; x < pad_w; x++) {
                const size_t src = ((size_t)sy * width + std::min(x, width - 1)) * 3;
                const size_t p   = (size_t)y * pad_w + x;
                d[p]             = s[src + 0] / 255.0f;
                d[pl + p]        = s[src + 1] / 255.0f;
                d[2 * pl + p]    = s[src + 2] / 255.0f;
            }
        }
    }
    std::memset(out_t->data, 0, ggml_nbytes(out_t));

    int64_t t0 = ggml_time_ms();
    bool ok    = run_tiles(in_t, out_t);
    esrgan->free_compute_buffer();
    if (!ok) {
        return empty_image();  // the cause is already logged
    }

    const size_t out_plane = (size_t)out_w * out_h;
    uint8_t* bytes         = (uint8_t*)std::malloc(out_plane * 3);
    if (bytes == nullptr) {
        LOG_ERROR("upscale: cannot allocate the %d x %d result", out_w, out_h);
        return empty_image();
    }
    const float* o         = (const float*)out_t->data;
    const size_t pad_plane = (size_t)pad_out_w * pad_out_h;
    for (int y = 0; y < out_h; y++) {
        for (int x = 0; x < out_w; x++) {
            const size_t p = (size_t)y * out_w + x;
            const size_t q = (size_t)y * pad_out_w + x;
            for (int c = 0; c < 3; c++) {
                float v = o[(size_t)c * pad_plane + q];
                v       = v >= 0.0f ? std::min(v, 1.0f) : 0.0f;  // NaN becomes 0 too
                bytes[p * 3 + c] = (uint8_t)(v * 255.0f);
            }
        }
    }
    LOG_INFO("input_image_tensor upscaled, taking %.2fs", (ggml_time_ms() - t0) / 1000.0f);
    return dn_image_t{(uint32_t)out_w, (uint32_t)out_h, 3, bytes};
}

struct upscaler_ctx_t {
    UpscalerGGML* upscaler = nullptr;
};

// Returns null on any failure it handles, after releasing what was built so far. A thread count of
// zero or less selects the number of physical cores, but at least 1.
upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, int n_threads, int wtype) {
    (void)wtype;  // the network always runs with F16 weights
    if (esrgan_path == nullptr) {
        LOG_ERROR("new_upscaler_ctx: no model path given");
        return nullptr;
    }
    if (n_threads <= 0) {
        n_threads = std::max(1, (int)get_num_physical_cores());
    }
    // Tested after the default is chosen, so a detected core count is held to the limit as well.
    if (n_threads > GGML_MAX_N_THREADS) {
        LOG_ERROR("new_upscaler_ctx: thread count %d must be within 1 ... %d", n_threads, GGML_MAX_N_THREADS);
        return nullptr;
    }
    upscaler_ctx_t* ctx = (upscaler_ctx_t*)std::malloc(sizeof(upscaler_ctx_t));
    if (ctx == nullptr) {
        LOG_ERROR("new_upscaler_ctx: out of memory");
        return nullptr;
    }
    // malloc does not run the member's initialiser. free_upscaler_ctx deletes this pointer, so it
    // must be null in case the constructor throws.
    ctx->upscaler = nullptr;
    try {
        ctx->upscaler = new UpscalerGGML(n_threads);
        if (!ctx->upscaler->load_from_file(esrgan_path)) {
            free_upscaler_ctx(ctx);
            return nullptr;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("new_upscaler_ctx: %s", e.what());
        free_upscaler_ctx(ctx);
        return nullptr;
    }
    return ctx;
}

dn_image_t upscale(upscaler_ctx_t* ctx, dn_image_t input_image, uint32_t upscale_factor) {
    if (ctx == nullptr || ctx->upscaler == nullptr) {
        LOG_ERROR("upscale: no upscaler context");
        return empty_image();
    }
    // A C caller cannot handle C++ exceptions, so standard ones, such as a failed allocation, end
    // here as an empty image.
    try {
        return ctx->upscaler->upscale(input_image, upscale_factor);
    } catch (const std::exception& e) {
        LOG_ERROR("upscale: %s", e.what());
        return empty_image();
    }
}

void free_upscaler_ctx(upscaler_ctx_t* ctx) {
    if (ctx == nullptr) {
        return;
    }
    // The object goes before the struct that holds the pointer to it; deleting null is allowed,
    // which covers a context that was only half built.
    delete ctx->upscaler;
    ctx->upscaler = nullptr;
    std::free(ctx);
}
