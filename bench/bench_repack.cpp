// Matrix products of the UNet's linear layers with the weights in the CPU backend's normal buffer
// against the same weights in its repacking ("extra") buffer type (for Q8_0: the project's own
// interleave and int8 kernel), alternating the variants in one
// process so that a busy machine disturbs both alike. Prints ms per product and the ratio.
// Usage: bench_repack [threads, default 4] [rounds, default 5] [type: q4_0 | q8_0 | f16, default q4_0]
//                     [Q8_0 kernel cap: 2 AVX-512, 1 AVX-VNNI 256-bit, 0 plain loops]
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "graph/q8_interleave.h"
#include "graph/q8_matmul.h"
#include "graph/weight_repack.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

// k is the dimension both operands share. The product has m * n results, each a dot product of
// length k, so the work is k * m * n multiply-adds, from which main derives its repeat count.
struct Shape {
    int64_t k, m, n;  // weight [k, m], activations [k, n]
    const char* what;
};

// Looks the function up by name in the backend registry at run time, so a build without extra
// buffer types gives nullptr instead of failing to link. The list it returns ends with a null
// entry.
ggml_backend_buffer_type_t repack_buft(ggml_backend_t backend) {
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(dev);
    auto get_extra         = (ggml_backend_dev_get_extra_bufts_t)ggml_backend_reg_get_proc_address(
        reg, "ggml_backend_dev_get_extra_bufts");
    if (get_extra == nullptr) return nullptr;
    for (ggml_backend_buffer_type_t* b = get_extra(dev); b != nullptr && *b != nullptr; b++) {
        if (strcmp(ggml_backend_buft_name(*b), "CPU_REPACK") == 0) return *b;
    }
    return nullptr;
}

// Owns one weight tensor with its buffer and context, and frees both on scope exit. The null
// checks let a partly filled Case be destroyed. A copy would free the same handles twice, so keep
// these as locals passed by reference.
struct Case {
    ggml_context* wctx       = nullptr;
    ggml_backend_buffer_t wb = nullptr;
    ggml_tensor* w           = nullptr;
    ~Case() {
        if (wb) ggml_backend_buffer_free(wb);
        if (wctx) ggml_free(wctx);
    }
};

// Creates the tensor header first, then allocates it from buft, then uploads the data. bytes is in
// the type's ordinary row layout. The upload goes through the backend call rather than a memcpy,
// which leaves it to the buffer type to store the weights in its own arrangement.
void make_weight(Case& c, ggml_type type, const Shape& s, const std::vector<uint8_t>& bytes,
                 ggml_backend_buffer_type_t buft) {
    ggml_init_params p = {ggml_tensor_overhead() * 2, nullptr, true};
    c.wctx             = ggml_init(p);
    c.w                = ggml_new_tensor_2d(c.wctx, type, s.k, s.m);
    c.wb               = ggml_backend_alloc_ctx_tensors_from_buft(c.wctx, buft);
    // The repacking buffer marks a tensor it can handle by setting extra during allocation. The
    // normal CPU buffer and the project's Q8_0 buffer are exempt from this test and are always
    // filled.
    if (buft != ggml_backend_cpu_buffer_type() && !dn_q8i_buffer_type_is(buft) && c.w->extra == nullptr) {
        return;  // no repacked form: no data
    }
    ggml_backend_tensor_set(c.w, bytes.data(), 0, bytes.size());
}

// Times a graph holding a single product and returns the mean ms per run. The weight and x already
// have memory, so the allocator only has to place what the graph itself adds, such as the result.
double time_product(ggml_backend_t backend, ggml_tensor* w, ggml_tensor* x, int reps) {
    ggml_init_params p = {ggml_tensor_overhead() * 8 + ggml_graph_overhead(), nullptr, true};
    ggml_context* ctx  = ggml_init(p);
    ggml_cgraph* gf    = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, dn_weight_mul_mat(ctx, w, x));
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    ggml_gallocr_alloc_graph(alloc, gf);
    // This run stays outside the clock, so first-use costs such as touching the fresh result
    // buffer are not counted.
    ggml_backend_graph_compute(backend, gf);  // warm
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < reps; i++) ggml_backend_graph_compute(backend, gf);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const int threads  = argc > 1 ? atoi(argv[1]) : 4;
    const int rounds   = argc > 2 ? atoi(argv[2]) : 5;
    const char* tname  = argc > 3 ? argv[3] : "q4_0";
    ggml_type type     = strcmp(tname, "q8_0") == 0 ? GGML_TYPE_Q8_0
                       : strcmp(tname, "f16") == 0  ? GGML_TYPE_F16
                                                    : GGML_TYPE_Q4_0;
    // Set before any product runs, so one cap holds for the whole table. Without the fourth
    // argument the default kernel choice stays.
    if (argc > 4) dn_q8_set_kernel_cap(atoi(argv[4]));
    ggml_backend_t be  = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(be, threads);
    // Q8_0 takes the project's own buffer type, and the other types look for the CPU backend's
    // repacking one.
    ggml_backend_buffer_type_t rb = type == GGML_TYPE_Q8_0 ? dn_q8i_buffer_type() : repack_buft(be);
    if (rb == nullptr) {
        printf("no CPU_REPACK buffer type in this build\n");
        return 1;
    }
    const Shape shapes[] = {
        {320, 320, 4096, "sd1 attn q/k/v/out 64x64"},   {320, 2560, 4096, "sd1 geglu in 64x64"},
        {1280, 320, 4096, "sd1 ff out 64x64"},          {768, 320, 77, "sd1 cross k/v"},
        {640, 640, 1024, "sd1 attn 32x32"},             {640, 5120, 1024, "sd1 geglu in 32x32"},
        {2560, 640, 1024, "sd1 ff out 32x32"},          {1280, 1280, 256, "sd1 attn 16x16"},
        {1280, 10240, 256, "sd1 geglu in 16x16"},       {640, 640, 4096, "sdxl attn 128x128/2"},
        {1280, 1280, 1024, "sdxl attn 32x32"},          {1280, 10240, 1024, "sdxl geglu 32x32"},
    };
    printf("type %s, %d threads, %d rounds (normal, repacked and F16 alternating)\n", ggml_type_name(type), threads,
           rounds);
    printf("%-26s %6s %6s %6s  %10s %10s %10s  %s\n", "shape", "K", "M", "N", "normal ms", "repack ms", "f16 ms",
           "repack/normal repack/f16");
    // The fixed seed gives the same weights and activations on every run, so results from separate
    // runs compare like with like.
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const Shape& s : shapes) {
        std::vector<float> wf(s.k * s.m);
        for (float& v : wf) v = u(rng);
        // Quantized rows are sized by block, so k must be a multiple of the block length, 32 for
        // Q4_0 and Q8_0. A Q8_0 row of 320 values takes 10 blocks of 34 bytes, 340 bytes in all.
        std::vector<uint8_t> bytes(ggml_row_size(type, s.k) * s.m);
        ggml_quantize_chunk(type, wf.data(), bytes.data(), 0, s.m, s.k, nullptr);
        std::vector<uint8_t> hbytes(ggml_row_size(GGML_TYPE_F16, s.k) * s.m);
        ggml_quantize_chunk(GGML_TYPE_F16, wf.data(), hbytes.data(), 0, s.m, s.k, nullptr);
        // All three variants come from the same float values. They are freed at the end of each
        // pass over shapes, which limits memory to one shape at a time and releases the buffers
        // before the backend goes.
        Case normal, packed, half;
        make_weight(normal, type, s, bytes, ggml_backend_cpu_buffer_type());
        make_weight(half, GGML_TYPE_F16, s, hbytes, ggml_backend_cpu_buffer_type());
        make_weight(packed, type, s, bytes, rb);
        // Without a repacked form for this type and shape the repack column times the normal buffer.
        ggml_tensor* pw = packed.w->extra != nullptr || dn_q8i_buffer_type_is(rb) ? packed.w : normal.w;
        // Here the context does hold the data, unlike the weight contexts, because the loop below
        // writes the activations directly. The extra 64 bytes leave room for alignment.
        ggml_init_params p = {ggml_tensor_overhead() + ggml_row_size(GGML_TYPE_F32, s.k) * s.n + 64, nullptr, false};
        ggml_context* xctx = ggml_init(p);
        ggml_tensor* x     = ggml_new_tensor_2d(xctx, GGML_TYPE_F32, s.k, s.n);
        for (int64_t i = 0; i < s.k * s.n; i++) ((float*)x->data)[i] = u(rng);
        // Aims at about 2e9 operations per timing, counting a multiply and an add separately.
        // 320x320x4096 needs 0.84e9, giving 2 repeats; 768x320x77 gives 52; 1280x10240x1024 would
        // give 0 and is raised to 1. The 2.0 keeps the product in floating point.
        const int reps = std::max(1, (int)(2e9 / (2.0 * s.k * s.m * s.n)));
        std::vector<double> a, b, h;
        for (int r = 0; r < rounds; r++) {
            a.push_back(time_product(be, normal.w, x, reps));
            b.push_back(time_product(be, pw, x, reps));
            h.push_back(time_product(be, half.w, x, reps));
        }
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        std::sort(h.begin(), h.end());
        // The median drops rounds disturbed by other load. Five rounds use the third smallest
        // time, and an even count uses the upper of the two middle ones.
        double ma = a[a.size() / 2], mb = b[b.size() / 2], mh = h[h.size() / 2];
        // Both ratios have the repacked time on top, so a value below 1 means the repacked weights
        // were faster.
        printf("%-26s %6lld %6lld %6lld  %10.3f %10.3f %10.3f  %.2f %.2f\n", s.what, (long long)s.k, (long long)s.m,
               (long long)s.n, ma, mb, mh, mb / ma, mb / mh);
        ggml_free(xctx);
    }
    ggml_backend_free(be);
    return 0;
}
