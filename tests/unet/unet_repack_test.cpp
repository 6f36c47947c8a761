// The UNet with its quantized dense matrices in a repacked layout (ggml's for Q4_0, the project's
// interleave for Q8_0): loaded from a file into both layouts, the weights read back alike, and the
// evaluations agree.
#include "graph/q8_interleave.h"
#include "graph/q8_kernel_level.h"
#include "graph/weight_repack.h"
#include "model/model_loader.h"
#include "support/model_writer.h"
#include "unet/unet.h"
#include "unet_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

namespace {

bool cpu_repacks(ggml_type type) {
    ggml_backend_t be               = ggml_backend_cpu_init();
    ggml_backend_buffer_type_t buft = dn_repack_buffer_type(be);
    ggml_init_params p              = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* c                 = ggml_init(p);
    ggml_tensor* t                  = ggml_new_tensor_2d(c, type, 320, 320);
    const bool ok = dn_q8i_usable(t) || (buft != nullptr && dn_repack_usable(buft, t));
    ggml_free(c);
    ggml_backend_free(be);
    return ok;
}

struct KernelCap {
    int was;
    explicit KernelCap(int cap) : was(dn_q8_set_kernel_cap(cap)) {}
    ~KernelCap() { dn_q8_set_kernel_cap(was); }
};

void random_input(ggml_context* ctx, ggml_tensor** t, std::vector<int64_t> ne, uint32_t seed) {
    *t = ggml_new_tensor(ctx, GGML_TYPE_F32, (int)ne.size(), ne.data());
    std::mt19937 gen(seed);
    std::normal_distribution<float> d(0.0f, 1.0f);
    for (int64_t i = 0; i < ggml_nelements(*t); i++) ((float*)(*t)->data)[i] = d(gen);
}

}  // namespace

TEST(UNetRepack, SD1LoadsAndEvaluatesLikeThePlainLayout) {
    ggml_backend_t be = ggml_backend_cpu_init();
    int tested = 0;
    // Q4_0 twice: in the project's interleave where its AVX-512 kernel runs, and in ggml's layout
    // below it.
    for (int pass = 0; pass < 3; pass++) {
        const ggml_type type = pass < 2 ? GGML_TYPE_Q4_0 : GGML_TYPE_Q8_0;
        KernelCap cap(pass == 1 ? std::min(dn_q8_kernel_level(), DN_Q8_LEVEL_AVX_VNNI) : dn_q8_kernel_level());
        if (!cpu_repacks(type)) continue;  // this CPU keeps such matrices in the plain layout
        SCOPED_TRACE(std::string(ggml_type_name(type)) + (pass == 1 ? " in ggml's layout" : ""));
        tested++;
        UNetModel plain(be, type, MODEL_SD1X), packed(be, type, MODEL_SD1X);
        plain.runner.repack_candidates.clear();
        ASSERT_TRUE(plain.alloc_params_buffer());
        ASSERT_TRUE(packed.alloc_params_buffer());
        ASSERT_EQ(plain.runner.params_repack_buffer, nullptr);
        ASSERT_EQ(plain.runner.params_q8_buffer, nullptr);
        ASSERT_TRUE(packed.runner.params_q8_buffer != nullptr || packed.runner.params_repack_buffer != nullptr);

        std::map<std::string, ggml_tensor*> ta, tb;
        plain.get_param_tensors(ta);
        packed.get_param_tensors(tb);
        dn_test::TempDir dir("unet_repack");
        const std::string path = dir.file("unet.gguf");
        ASSERT_TRUE(unet_test::write_random_unet_gguf(path, ta, 77));
        ModelLoader la, lb;
        ASSERT_TRUE(la.init_from_file(path) && la.load_tensors(ta, be));
        ASSERT_TRUE(lb.init_from_file(path) && lb.load_tensors(tb, be));

        // Every dense and gated-projection matrix of the attention blocks is repacked and reads
        // back as the file's bytes.
        size_t repacked = 0;
        for (const auto& kv : tb) {
            ggml_tensor* t = kv.second;
            if (!dn_tensor_is_repacked(t)) {
                EXPECT_TRUE(kv.first.find(".attn") == std::string::npos || t->type != type) << kv.first;
                continue;
            }
            repacked++;
            std::vector<uint8_t> a(ggml_nbytes(t)), b(ggml_nbytes(t));
            ggml_backend_tensor_get(ta.at(kv.first), a.data(), 0, a.size());
            ASSERT_TRUE(dn_tensor_get_plain(t, b.data(), b.size()));
            ASSERT_EQ(a, b) << kv.first;
        }
        EXPECT_GT(repacked, 100u);

        ggml_init_params p = {16 * 1024 * 1024, nullptr, false};
        ggml_context* host = ggml_init(p);
        ggml_tensor *x, *ctx;
        random_input(host, &x, {16, 8, 4, 1}, 1);
        random_input(host, &ctx, {768, 5, 1}, 2);
        ggml_tensor* ts = ggml_new_tensor_1d(host, GGML_TYPE_F32, 1);
        ((float*)ts->data)[0] = 700.0f;
        ggml_tensor* oa = ggml_dup_tensor(host, x);
        ggml_tensor* ob = ggml_dup_tensor(host, x);
        ASSERT_TRUE(plain.compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, nullptr, -1, {}, 1.0f}, &oa, nullptr));
        ASSERT_TRUE(packed.compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, nullptr, -1, {}, 1.0f}, &ob, nullptr));
        double maxd = 0, maxv = 0, sumd = 0, sumv = 0;
        for (int64_t i = 0; i < ggml_nelements(oa); i++) {
            const float a = ((float*)oa->data)[i], b = ((float*)ob->data)[i];
            ASSERT_TRUE(std::isfinite(a) && std::isfinite(b));
            maxd = std::max(maxd, (double)std::fabs(a - b));
            maxv = std::max(maxv, (double)std::fabs(a));
            sumd += std::fabs(a - b);
            sumv += std::fabs(a);
        }
        EXPECT_GT(maxv, 0.0);
        // The layers agree to float rounding (see the graph tests), but the activations are
        // quantized to 8 bits before every product, and a rounding that flips there moves a
        // value by a whole step. A deep random network turns such flips into differences of
        // about 1% (as it turns a change of one F16 step in its input), where a misread matrix
        // gives differences of the values' own size.
        const double n = (double)ggml_nelements(oa);
        EXPECT_LE(sumd / n, 0.02 * sumv / n) << "mean difference " << sumd / n << " of mean value " << sumv / n;
        EXPECT_LE(maxd, 0.05 * maxv) << "largest difference " << maxd << " of values up to " << maxv;
        ggml_free(host);
    }
    ggml_backend_free(be);
    if (tested == 0) GTEST_SKIP() << "this CPU keeps quantized matrices in the plain layout";
}
