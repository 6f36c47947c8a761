// T5 weights as the model-set loader finds them: a separate text-encoder file
// (safetensors or GGUF, bare names) put below the encoder's prefix, or the
// same names inside a single-file checkpoint.
#include "t5/t5.h"

#include "graph/backend.h"
#include "graph/weight_repack.h"
#include "model/model_loader.h"
#include "model/name_conversion.h"
#include "support/log_recorder.h"
#include "support/model_writer.h"
#include "support/reference_ops.h"
#include "t5_reference.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

// Written without the closing dot, as get_param_tensors takes it. init_from_file puts its prefix
// directly before the names, so the calls below add the dot.
const char* kPrefix = "text_encoders.t5xxl.transformer";

// Frees the backend at the end of the scope. The tests declare it first, so their runners are gone
// by then.
struct Backend {
    ggml_backend_t b = dn_init_backend(false);
    ~Backend() { ggml_backend_free(b); }
};

// Two layers cover a block with the bias table and one without. The width of 64 is a whole number
// of Q8_0 blocks, which hold 32 values.
T5Params small_params() {
    T5Params p;
    p.model_dim  = 64;
    p.inner_dim  = 64;
    p.num_heads  = 4;
    p.ff_dim     = 64;
    p.num_layers = 2;
    p.vocab_size = 50;
    return p;
}

// Output of `runner` for a few ids.
std::vector<float> encode(T5Runner& runner, const std::vector<int>& ids) {
    ggml_init_params p = {4 * 1024 * 1024, nullptr, false};
    ggml_context* ctx  = ggml_init(p);
    ggml_tensor* t     = ggml_new_tensor_1d(ctx, GGML_TYPE_I32, (int64_t)ids.size());
    memcpy(t->data, ids.data(), ids.size() * sizeof(int));
    ggml_tensor* out = nullptr;
    std::vector<float> v;
    // A failed compute leaves v empty; callers notice it by checking the size of the result.
    if (runner.compute(1, t, &out, ctx)) {
        v = tensor_values(out);
    }
    // The output tensor lives in this context, so its values are copied out before the context is
    // freed.
    ggml_free(ctx);
    return v;
}

// The runner's tensors are looked up under these names, so a conversion that rewrote one would
// make the loader miss it. Both the bare and the prefixed forms are tried, because a file may hold
// either.
TEST(T5Loading, NamesPassConversionUnchanged) {
    const char* names[] = {
        "shared.weight",
        "encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight",
        "encoder.block.23.layer.1.DenseReluDense.wi_1.weight",
        "encoder.final_layer_norm.weight",
        "text_encoders.t5xxl.transformer.shared.weight",
        "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight",
        "text_encoders.t5xxl.transformer.encoder.block.7.layer.1.DenseReluDense.wo.weight",
        "text_encoders.t5xxl.transformer.encoder.block.11.layer.0.layer_norm.weight",
    };
    for (const char* n : names) {
        EXPECT_EQ(convert_tensor_name(n), n);
    }
}

// Writes a file with bare names, loads it under the prefix and compares the loaded weights with
// the values written. The float cases are then checked against the reference encoder too.
TEST(T5Loading, SeparateFileBelowThePrefix) {
    Backend be;
    dn_test::TempDir dir("t5load");
    const std::vector<int> ids = {3, 9, 12, 1, 0, 0};

    struct Case {
        const char* what;
        bool gguf;
        ggml_type file_type;  // type of the matrices in the file
    };
    const Case cases[] = {
        {"safetensors F32", false, GGML_TYPE_F32},
        {"safetensors F16", false, GGML_TYPE_F16},
        {"GGUF Q8_0", true, GGML_TYPE_Q8_0},
    };
    for (const Case& c : cases) {
        // The file: bare names, as a separate T5 file has them.
        T5Runner writer(be.b, c.file_type, small_params());
        std::map<std::string, ggml_tensor*> bare;
        writer.get_param_tensors(bare);
        // Filled by the writer with the values it drew, keyed by bare name; these are the expected
        // values below.
        std::map<std::string, std::vector<float>> values;
        // Each case has its own file name, so none overwrites the file of another in the shared
        // folder.
        const std::string path = dir.file(std::string("t5-") + (c.gguf ? "q8.gguf" : c.file_type == GGML_TYPE_F16 ? "f16.safetensors" : "f32.safetensors"));
        ASSERT_TRUE(c.gguf ? dn_test::write_random_gguf(path, bare, 3, 0.2f, &values)
                           : dn_test::write_random_safetensors(path, bare, 3, 0.2f, &values))
            << c.what;

        ModelLoader loader;
        // With the dot, "shared.weight" becomes "text_encoders.t5xxl.transformer.shared.weight",
        // the key under which the runner lists it.
        ASSERT_TRUE(loader.init_from_file(path, std::string(kPrefix) + ".")) << c.what;
        // A quantized file tells its weight type (the small float matrices
        // here are too narrow for the type query, which looks for rows of 256).
        if (ggml_is_quantized(c.file_type)) {
            EXPECT_EQ(loader.get_conditioner_wtype(), c.file_type) << c.what;
        }
        const ggml_type wtype = c.file_type;

        T5Runner runner(be.b, wtype, small_params());
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, kPrefix);
        ASSERT_TRUE(runner.alloc_params_buffer());
        // Starts just before the load, so the check below sees messages of the load alone.
        dn_test::LogRecorder log;
        ASSERT_TRUE(loader.load_tensors(tensors, be.b)) << c.what;
        EXPECT_FALSE(log.has(DN_LEVEL_INFO, "unknown tensor")) << c.what;

        // Every tensor holds the file's values (to the file type's precision).
        const float tol = c.file_type == GGML_TYPE_F32 ? 0.0f : c.file_type == GGML_TYPE_F16 ? 1e-3f : 2e-2f;
        t5ref::Params P;
        for (auto& kv : tensors) {
            // Cuts the prefix and its dot, which leads back to the key used in values and in P.
            const std::string bare_name = kv.first.substr(strlen(kPrefix) + 1);
            std::vector<float> got;
            if (ggml_is_quantized(kv.second->type)) {
                const auto* traits = ggml_get_type_traits(kv.second->type);
                // got counts values while raw counts stored bytes: a Q8_0 row of 64 values takes
                // two blocks of 34 bytes, 68 in all.
                got.resize((size_t)ggml_nelements(kv.second));
                // (a dense layer's matrix may be held in a repacked layout: read its plain bytes)
                std::vector<uint8_t> raw(ggml_nbytes(kv.second));
                ASSERT_TRUE(dn_tensor_get_plain(kv.second, raw.data(), raw.size())) << bare_name;
                traits->to_float(raw.data(), got.data(), ggml_nelements(kv.second));
            } else {
                got = tensor_values(kv.second);
            }
            const std::vector<float>& want = values.at(bare_name);
            ASSERT_EQ(got.size(), want.size()) << bare_name;
            // The bound is 0 for F32, 4e-3 for F16 and 8e-2 for Q8_0. It has to be "at most",
            // since an exact F32 match gives a difference of 0.
            EXPECT_LE(ref::max_abs_diff(got, want), tol * 4) << c.what << " " << bare_name;
            // The reference gets the weights as loaded, not as drawn, so rounding in the file type
            // does not count as an encoder error.
            P[bare_name] = got;
        }
        // and the encoder runs on them.
        std::vector<float> out = encode(runner, ids);
        // One row of 64 for each of the six ids, 384 values. An empty result from a failed compute
        // stops here.
        ASSERT_EQ(out.size(), 64u * ids.size()) << c.what;
        // For Q8_0 only the size and finiteness of the output are checked.
        if (!ggml_is_quantized(wtype)) {
            // Model width, inner width, heads, feed-forward width and layers; keep these equal to
            // small_params.
            const t5ref::Shape s = {64, 64, 4, 64, 2};
            EXPECT_LT(ref::max_rel_diff(out, t5ref::encode(P, s, ids).d), 1e-3f) << c.what;
        }
        for (float v : out) {
            ASSERT_TRUE(std::isfinite(v)) << c.what;
        }
    }
}

TEST(T5Loading, InsideASingleCheckpoint) {
    // A checkpoint that holds the encoder under its prefix and other parts
    // beside it; the encoder takes its tensors and ignores the rest.
    Backend be;
    dn_test::TempDir dir("t5ckpt");
    T5Runner writer(be.b, GGML_TYPE_F16, small_params());
    std::map<std::string, ggml_tensor*> named;
    writer.get_param_tensors(named, kPrefix);
    // Headers only: the writer draws the values itself and needs just the shape of the extra
    // tensor.
    ggml_init_params ip  = {ggml_tensor_overhead() * 2, nullptr, true};
    ggml_context* other = ggml_init(ip);
    named["text_encoders.clip_l.transformer.text_model.final_layer_norm.weight"] =
        ggml_new_tensor_1d(other, GGML_TYPE_F32, 8);
    std::map<std::string, std::vector<float>> values;
    const std::string path = dir.file("ckpt.safetensors");
    ASSERT_TRUE(dn_test::write_random_safetensors(path, named, 5, 0.2f, &values));
    // The extra entry in named points into this context, so the map must not be read for it from
    // here on.
    ggml_free(other);

    ModelLoader loader;
    // No prefix this time, because the names in the file already carry it. Adding it again would
    // double it.
    ASSERT_TRUE(loader.init_from_file(path));
    T5Runner runner(be.b, GGML_TYPE_F16, small_params());
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors, kPrefix);
    ASSERT_TRUE(runner.alloc_params_buffer());
    ASSERT_TRUE(loader.load_tensors(tensors, be.b));
    for (auto& kv : tensors) {
        // Keys on both sides are full names here. The bound equals the one used for F16 in the
        // separate-file test.
        EXPECT_LE(ref::max_abs_diff(tensor_values(kv.second), values.at(kv.first)), 4e-3f) << kv.first;
    }
    EXPECT_EQ(encode(runner, {1, 2, 3}).size(), 64u * 3);
}

// Builds files that are well formed but do not fit the encoder, by leaving out one tensor or
// lengthening one, and expects the load to fail with a message that tells which kind of misfit it
// was.
TEST(T5Loading, IncompleteOrMisshapenFilesAreRefused) {
    Backend be;
    dn_test::TempDir dir("t5bad");
    struct Case {
        const char* what;
        const char* drop;   // tensor left out of the file
        const char* widen;  // tensor written one row longer
        const char* message;
    };
    const Case cases[] = {
        {"missing q", "encoder.block.1.layer.0.SelfAttention.q.weight", "", "not in model file"},
        {"missing token table", "shared.weight", "", "not in model file"},
        {"token table too long", "", "shared.weight", "wrong shape"},
    };
    for (const Case& c : cases) {
        T5Runner writer(be.b, GGML_TYPE_F32, small_params());
        std::map<std::string, ggml_tensor*> bare;
        writer.get_param_tensors(bare);
        std::vector<dn_test::SafetensorsTensor> st;
        for (auto& kv : bare) {
            if (kv.first == c.drop) {
                continue;
            }
            std::vector<int64_t> shape;
            // ggml lists the innermost dimension first and safetensors the outermost, so the order
            // is reversed: the token table with ne {64, 50} gets the shape {50, 64}.
            for (int i = ggml_n_dims(kv.second) - 1; i >= 0; i--) {
                shape.push_back(kv.second->ne[i]);
            }
            if (kv.first == c.widen) {
                // The first entry is the row count, so the table becomes {51, 64}, one row more
                // than the runner expects.
                shape[0] += 1;
            }
            // Counted after the change, so the data matches the declared shape: 51 * 64 = 3264
            // values. The file itself stays valid and only the comparison with the runner can
            // fail.
            int64_t n = 1;
            for (int64_t d : shape) {
                n *= d;
            }
            st.push_back(dn_test::st_tensor(kv.first, "F32", shape, std::vector<float>((size_t)n, 0.01f)));
        }
        const std::string path = dir.file(std::string(c.what) + ".safetensors");
        ASSERT_TRUE(dn_test::write_safetensors(path, st));
        ModelLoader loader;
        // Opening succeeds even for these files; the misfit shows only when load_tensors compares
        // them with the runner's tensors.
        ASSERT_TRUE(loader.init_from_file(path, std::string(kPrefix) + "."));
        T5Runner runner(be.b, GGML_TYPE_F32, small_params());
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, kPrefix);
        // The buffer is allocated as for a good file, so that a missing buffer cannot be the cause
        // of the refusal.
        ASSERT_TRUE(runner.alloc_params_buffer());
        dn_test::LogRecorder log;
        EXPECT_FALSE(loader.load_tensors(tensors, be.b)) << c.what;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.what;
    }
}

}  // namespace
