// The full T5-XXL from a random-weight Q4_0 file (about 2.7 GB), loaded as
// the model-set loader loads a separate T5 file, encoding one 77-token chunk.
// Heavy: left out of the sanitizer builds.
#include "t5/t5.h"
#include "t5/t5_tokenizer.h"

#include "graph/backend.h"
#include "model/model_loader.h"
#include "support/t5_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define DN_T5_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DN_T5_SANITIZED 1
#endif
#endif

namespace {

TEST(T5FullSize, EncodesOneChunkFromAQuantizedFile) {
#ifdef DN_T5_SANITIZED
    GTEST_SKIP() << "full-size model: not run under the sanitizers";
#endif
    const std::string path = t5_fixture::t5xxl_q4_0_gguf();
    ASSERT_FALSE(path.empty()) << "the T5-XXL fixture file could not be written";
    t5_fixture::HeavyLock heavy;

    ggml_backend_t backend = dn_init_backend(false);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, "text_encoders.t5xxl.transformer."));
    const ggml_type wtype = loader.get_conditioner_wtype();
    EXPECT_EQ(wtype, GGML_TYPE_Q4_0);
    {
        T5Runner t5(backend, wtype);
        std::map<std::string, ggml_tensor*> tensors;
        t5.get_param_tensors(tensors, "text_encoders.t5xxl.transformer");
        ASSERT_TRUE(t5.alloc_params_buffer());
        ASSERT_TRUE(loader.load_tensors(tensors, backend));

        T5UniGramTokenizer tok;
        std::vector<int> ids;
        std::vector<float> weights;
        ASSERT_TRUE(tok.tokenize("a photo of a cat", 77, true, &ids, &weights));
        ASSERT_EQ(ids.size(), 77u);

        ggml_init_params p = {8 * 1024 * 1024, nullptr, false};
        ggml_context* ctx  = ggml_init(p);
        ggml_tensor* input = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, 77);
        memcpy(input->data, ids.data(), 77 * sizeof(int));
        ggml_tensor* out = nullptr;
        ASSERT_TRUE(t5.compute(4, input, &out, ctx));
        ASSERT_EQ(out->type, GGML_TYPE_F32);
        EXPECT_EQ(out->ne[0], 4096);
        EXPECT_EQ(out->ne[1], 77);
        EXPECT_EQ(out->ne[2], 1);

        // Finite, and each position its own vector: the tokens differ and
        // positions enter through the bias, so even the pad rows differ.
        const float* v = (const float*)out->data;
        for (int64_t i = 0; i < ggml_nelements(out); i++) {
            ASSERT_TRUE(std::isfinite(v[i])) << i;
        }
        auto row_distance = [&](int a, int b) {
            double d = 0;
            for (int c = 0; c < 4096; c++) {
                d += std::fabs((double)v[a * 4096 + c] - v[b * 4096 + c]);
            }
            return d / 4096;
        };
        EXPECT_GT(row_distance(0, 1), 1e-3);   // "▁" against "a"
        EXPECT_GT(row_distance(10, 60), 1e-4);  // two pad positions
        ggml_free(ctx);
    }
    ggml_backend_free(backend);
}

}  // namespace
