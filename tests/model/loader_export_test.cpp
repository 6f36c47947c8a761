// GGUF export through the C interface, read back with the GGUF library and
// the loader.
#include "loader_test_util.h"

#include "gguf.h"

#include <filesystem>
#include <fstream>

using namespace dn_test;

namespace {

// Owns the two handles one parse of a file yields: the GGUF directory and the ggml context with
// its tensors. A file that cannot be parsed leaves gguf null, so tests assert on it before asking
// for tensors. Pointers returned by get belong to meta and are valid only while the view lives.
struct GgufView {
    gguf_context* gguf = nullptr;
    ggml_context* meta = nullptr;
    explicit GgufView(const std::string& path) {
        // The false is no_alloc: the library allocates the tensor data inside meta and reads it
        // from the file. With true the tensors would carry shapes but no data, and to_floats could
        // not read values back.
        gguf_init_params p = {false, &meta};
        gguf = gguf_init_from_file(path.c_str(), p);
    }
    ~GgufView() {
        if (gguf) {
            gguf_free(gguf);
        }
        // gguf_free does not release the ggml context created through the params, so it needs its
        // own call.
        if (meta) {
            ggml_free(meta);
        }
    }
    ggml_tensor* get(const std::string& name) const { return meta ? ggml_get_tensor(meta, name.c_str()) : nullptr; }
};

class Export : public ::testing::Test {
protected:
    // Must stay the first member: members are initialized in declaration order, and the paths
    // below are built from it.
    TempDir dir{"dn-export"};
    std::string in = dir.file("in.safetensors");
    std::string vae = dir.file("vae.safetensors");
    std::string out = dir.file("out.gguf");
};

TEST_F(Export, RoundTripKeepsNamesTypesAndShapes) {
    // The prefix has 22 characters and the suffix 7, so 98 n's bring the name to 127, which with
    // its terminator fills 128 bytes. ggml's default name field holds 64, so the comparison of
    // lt->name below also checks that the build uses a larger one.
    const std::string long_name = "model.diffusion_model." + std::string(127 - 22 - 7, 'n') + ".weight";
    ASSERT_EQ(long_name.size(), 127u);
    const std::vector<float> w = random_values(64 * 32, 5, 0.3f);
    // Safetensors shapes list the outermost dimension first and ggml the innermost, so {32, 64}
    // comes back as ne[0] = 64, ne[1] = 32. Rows of 64 and 32 values divide into Q8_0 blocks of
    // 32, which lets both weights be quantized.
    ASSERT_TRUE(write_safetensors(in, {st_tensor("model.diffusion_model.out.2.weight", "F32", {32, 64}, w),
                                       st_tensor("model.diffusion_model.out.2.bias", "BF16", {32}, iota_values(32)),
                                       st_tensor(long_name, "F16", {2, 32}, iota_values(64)),
                                       st_tensor("model.diffusion_model.scalar", "F8_E4M3", {}, {1.0f}),
                                       st_tensor("betas", "F32", {1}, {1})}));
    ASSERT_TRUE(write_safetensors(vae, {st_tensor("decoder.conv_in.bias", "F32", {4}, {1, 2, 3, 4})}));

    // With 34 the F32 and F16 weights keep their types, while Q8_0 re-encodes them. The second
    // pass writes over the file of the first.
    for (int type : {34, (int)GGML_TYPE_Q8_0}) {
        SCOPED_TRACE(type);
        LogCapture log;
        ASSERT_TRUE(convert(in.c_str(), vae.c_str(), out.c_str(), type)) << log.dump();
        EXPECT_TRUE(log.has_containing(DN_LEVEL_INFO, "model tensors mem size: "));
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "load tensors done"));
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "trying to save tensors to " + out));

        GgufView g(out);
        ASSERT_NE(g.gguf, nullptr);
        // The export stores tensors only, with no key-value pairs.
        EXPECT_EQ(gguf_get_n_kv(g.gguf), 0);
        EXPECT_EQ(gguf_get_n_tensors(g.gguf), 5);  // betas skipped, the VAE bias added
        ggml_tensor* weight = g.get("model.diffusion_model.out.2.weight");
        ASSERT_NE(weight, nullptr);
        EXPECT_EQ(weight->ne[0], 64);
        EXPECT_EQ(weight->ne[1], 32);
        EXPECT_EQ(weight->type, type == 34 ? GGML_TYPE_F32 : GGML_TYPE_Q8_0);
        std::vector<float> back = to_floats(weight);
        for (size_t i = 0; i < w.size(); i++) {
            // A tolerance of 0 demands exact equality when the type is kept. Q8_0 rounds to steps
            // of about a block's largest magnitude over 127: a peak of 1.27 gives steps of 0.01
            // and errors near 0.005, inside the 0.01 allowed.
            ASSERT_NEAR(back[i], w[i], type == 34 ? 0.0f : 0.01f) << i;
        }
        ggml_tensor* bias = g.get("model.diffusion_model.out.2.bias");
        ASSERT_NE(bias, nullptr);
        EXPECT_EQ(bias->type, GGML_TYPE_F32);  // widened, never quantized
        EXPECT_EQ(to_floats(bias), iota_values(32));
        ggml_tensor* lt = g.get(long_name);
        ASSERT_NE(lt, nullptr);
        EXPECT_EQ(lt->type, type == 34 ? GGML_TYPE_F16 : GGML_TYPE_Q8_0);
        EXPECT_EQ(std::string(lt->name), long_name);
        ggml_tensor* scalar = g.get("model.diffusion_model.scalar");
        ASSERT_NE(scalar, nullptr);
        // ggml_n_dims reports at least 1, even for a tensor whose source shape was empty.
        EXPECT_EQ(ggml_n_dims(scalar), 1);
        EXPECT_EQ(ggml_nelements(scalar), 1);
        EXPECT_EQ(scalar->type, GGML_TYPE_F16);  // widened; one element is no Q8_0 row
        EXPECT_EQ(to_floats(scalar), (std::vector<float>{1.0f}));
        ggml_tensor* vb = g.get("first_stage_model.decoder.conv_in.bias");
        ASSERT_NE(vb, nullptr) << "VAE tensors appear under first_stage_model.";
        EXPECT_EQ(to_floats(vb), (std::vector<float>{1, 2, 3, 4}));

        // And the written file loads like any other.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(out));
        EXPECT_EQ(loader.tensor_list.size(), 5u);
    }
}

TEST_F(Export, LongNamesThatCollideAfterTruncationAreRefused) {
    // The prefix and 120 x's make 142 characters, so the names differ only at the last one. Cut to
    // 127 they become identical, although the input file itself holds no duplicate.
    const std::string base = "model.diffusion_model." + std::string(120, 'x');
    ASSERT_TRUE(write_safetensors(in, {st_tensor(base + ".a", "F32", {1}, {1}), st_tensor(base + ".b", "F32", {1}, {2})}));
    LogCapture log;
    EXPECT_FALSE(convert(in.c_str(), nullptr, out.c_str(), 34));
    EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, "duplicate tensor name")) << log.dump();
    // The collision has to be found before the output is created, or a partial file would remain.
    EXPECT_FALSE(std::filesystem::exists(out));
}

// Headers of valid JSON whose values have the wrong types make the reader throw:
// convert reports them as errors instead of letting the exception out.
TEST_F(Export, MalformedSafetensorsHeadersAreErrors) {
    for (const std::string header : {
             R"({"w": {"dtype": 5, "shape": [1], "data_offsets": [0, 4]}})",
             R"({"w": {"dtype": "F32", "shape": "x", "data_offsets": [0, 4]}})",
             R"({"w": {"dtype": "F32", "shape": [1], "data_offsets": [0, "4"]}})",
             R"({"w": {"dtype": "F32", "shape": [1.5e300], "data_offsets": [0, 4]}})",
             R"({"w": 7})",
         }) {
        SCOPED_TRACE(header);
        // A safetensors file starts with the header length as 8 little-endian bytes. For the
        // header {"w": 7} n is 8, giving one byte of 8 and seven zeros.
        std::string bytes(8, '\0');
        uint64_t n = header.size();
        for (int i = 0; i < 8; i++) {
            bytes[i] = (char)((n >> (8 * i)) & 0xff);
        }
        // Four data bytes match the offsets 0 to 4 in the headers, so the wrongly typed value is
        // the defect under test and not a short file.
        bytes += header + std::string(4, '\0');
        {
            // The inner scope closes the stream, which flushes it before convert opens the same
            // path.
            std::ofstream f(in, std::ios::binary | std::ios::trunc);
            f.write(bytes.data(), (std::streamsize)bytes.size());
        }
        LogCapture log;
        EXPECT_FALSE(convert(in.c_str(), nullptr, out.c_str(), 34));
        EXPECT_GE(log.count(DN_LEVEL_ERROR), 1) << log.dump();
        EXPECT_FALSE(std::filesystem::exists(out));
    }
}

TEST_F(Export, FailuresWriteNothing) {
    ASSERT_TRUE(write_safetensors(in, {st_tensor("model.diffusion_model.w", "F32", {2}, {1, 2})}));
    {
        LogCapture log;
        EXPECT_FALSE(convert(dir.file("missing").c_str(), "", out.c_str(), 34));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "init model loader from file failed: '" + dir.file("missing") + "'"));
    }
    {
        LogCapture log;
        // The main model is fine here. The missing VAE has to stop the export before any tensor
        // data is loaded, hence the check that the load message is absent.
        EXPECT_FALSE(convert(in.c_str(), dir.file("novae").c_str(), out.c_str(), 34));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "init model loader from file failed: '" + dir.file("novae") + "'"));
        EXPECT_FALSE(log.has(DN_LEVEL_INFO, "load tensors done"));
    }
    {
        LogCapture log;
        // A null input or output path gives false rather than a crash.
        EXPECT_FALSE(convert(nullptr, nullptr, out.c_str(), 34));
        EXPECT_FALSE(convert(in.c_str(), nullptr, nullptr, 34));
    }
    // Weight types that are not weight types are refused before ggml sees them.
    for (int type : {4, 5, 9, 15, 24, 27, 28, 31, 32, 33, 35, 43, -1, 1000}) {
        SCOPED_TRACE(type);
        LogCapture log;
        EXPECT_FALSE(convert(in.c_str(), nullptr, out.c_str(), type));
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1);
    }
    // One check covers all the calls above, since none of them should succeed and nothing removes
    // the file in between.
    EXPECT_FALSE(std::filesystem::exists(out));

    // A load that fails (the data is cut short) writes no file, and still says so.
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(in));
    // The cut comes after init_from_file, so the records still promise 8 bytes of data while 4
    // remain. Cutting earlier would test the header checks instead of the failing load.
    std::filesystem::resize_file(in, std::filesystem::file_size(in) - 4);
    LogCapture log;
    EXPECT_FALSE(loader.save_to_gguf_file(out, (ggml_type)34));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "load tensors done"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "trying to save tensors to " + out));
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST_F(Export, CheckpointShapesBeyondGgufAreRefused) {
    // A scalar of a checkpoint becomes one element; five dimensions cannot be
    // written and end the export with a message.
    TorchCheckpoint ckpt;
    ckpt.add("model.diffusion_model.s", {}, {2.0f});
    ASSERT_TRUE(write_torch_checkpoint(dir.file("s.ckpt"), ckpt));
    ASSERT_TRUE(convert(dir.file("s.ckpt").c_str(), nullptr, out.c_str(), 34));
    {
        GgufView g(out);
        ggml_tensor* s = g.get("model.diffusion_model.s");
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(ggml_nelements(s), 1);
        EXPECT_EQ(to_floats(s), (std::vector<float>{2.0f}));
    }
    // Without this the file from the successful export would still exist and the last check of the
    // test would fail.
    std::filesystem::remove(out);

    TorchCheckpoint five;
    // Both end dimensions are 2, so no dropping of trailing ones can bring the shape down to the
    // four dimensions ggml allows.
    five.add("model.diffusion_model.v", {2, 1, 1, 1, 2}, {1, 2, 3, 4});
    ASSERT_TRUE(write_torch_checkpoint(dir.file("v.ckpt"), five));
    LogCapture log;
    EXPECT_FALSE(convert(dir.file("v.ckpt").c_str(), nullptr, out.c_str(), 34));
    EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, "has 5 dimensions")) << log.dump();
    EXPECT_FALSE(std::filesystem::exists(out));
}

}  // namespace
