// Loading the tiny autoencoder from its files (safetensors, GGUF, PyTorch zip
// checkpoints), files that do not fit its layout, and the requests the runner
// refuses before anything reaches ggml.
#include "support/cpu_backend.h"
#include "support/shared_data.h"
#include "tae/tae.h"

#include "support/log_recorder.h"
#include "support/model_writer.h"
#include "support/reference_ops.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using Backend = dn_test::CpuBackend;

// An arena for tensors in ordinary memory: `bytes` of data plus the bookkeeping of 16 tensors.
// no_alloc is false, so each new tensor gets its data here at once, and all of them, including
// outputs that compute places in ctx, become invalid with this object.
struct HostTensors {
    ggml_context* ctx;
    explicit HostTensors(size_t bytes) {
        ggml_init_params p = {bytes + 16 * ggml_tensor_overhead(), nullptr, false};
        ctx                = ggml_init(p);
    }
    ~HostTensors() { ggml_free(ctx); }
};

// The full layout's parameter map (no data).
std::map<std::string, ggml_tensor*> layout(TinyAutoEncoder& tae) {
    // The map holds pointers to tensors that belong to the runner, so it must not be used after
    // the runner is gone.
    std::map<std::string, ggml_tensor*> p;
    tae.get_param_tensors(p);
    return p;
}

std::map<std::string, ggml_tensor*> only(const std::map<std::string, ggml_tensor*>& p, const std::string& prefix) {
    std::map<std::string, ggml_tensor*> out;
    for (const auto& kv : p) {
        // rfind with position 0 can match at the very start only, which makes it a prefix test
        // that does not search the rest of the name.
        if (kv.first.rfind(prefix, 0) == 0) out.insert(kv);
    }
    return out;
}

}  // namespace

// Every file form gives the same weights; decode-only passes over the encoder
// tensors of a full file without a line, while a full runner needs them.
TEST(TaeFile, LoadsEachFormatAndSkipsTheEncoderWhenDecodeOnly) {
    Backend backend;
    dn_test::TempDir dir("dn-tae");
    TinyAutoEncoder shape_of(backend.backend, GGML_TYPE_F16, false);
    const auto params = layout(shape_of);
    std::map<std::string, std::vector<float>> values;
    const std::string st = dir.file("taesd.safetensors");
    ASSERT_TRUE(dn_test::write_random_safetensors(st, params, 31, 0.05f, &values));
    const std::string gguf = dir.file("taesd.gguf");
    ASSERT_TRUE(dn_test::write_random_gguf(gguf, params, 31, 0.05f));
    // A PyTorch checkpoint of the same values (F32 storages, torch's shapes).
    dn_test::TorchCheckpoint ckpt;
    for (const auto& kv : params) {
        std::vector<int64_t> size;
        for (int k = ggml_n_dims(kv.second) - 1; k >= 0; k--) size.push_back(kv.second->ne[k]);
        ckpt.add(kv.first, size, values[kv.first]);
    }
    const std::string pth = dir.file("taesd.pth");
    ASSERT_TRUE(dn_test::write_torch_checkpoint(pth, ckpt));
    const std::string decoder_only = dir.file("taesd_decoder.safetensors");
    ASSERT_TRUE(dn_test::write_random_safetensors(decoder_only, only(params, "decoder."), 31, 0.05f));

    const std::string probe = "decoder.layers.12.conv.2.weight";
    std::vector<float> reference;
    for (const std::string& path : {st, gguf, pth}) {
        for (bool decode_only : {false, true}) {
            dn_test::LogRecorder log;
            TinyAutoEncoder tae(backend.backend, GGML_TYPE_F16, decode_only);
            ASSERT_TRUE(tae.load_from_file(path)) << path << ": " << log.errors();
            EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading taesd from '" + path + "', decode_only = " +
                                                   (decode_only ? "true" : "false")));
            EXPECT_TRUE(log.has(DN_LEVEL_INFO, "taesd model loaded"));
            EXPECT_FALSE(log.has(DN_LEVEL_INFO, "unknown tensor")) << path;
            std::vector<float> v = tensor_values(layout(tae).at(probe));
            if (reference.empty()) {
                reference = v;
                EXPECT_LT(ref::max_abs_diff(v, values[probe]), 1e-3f);
            } else {
                EXPECT_EQ(v, reference) << path;
            }
        }
    }

    dn_test::LogRecorder log;
    TinyAutoEncoder decoder(backend.backend, GGML_TYPE_F16, true);
    EXPECT_TRUE(decoder.load_from_file(decoder_only)) << log.errors();
    TinyAutoEncoder full(backend.backend, GGML_TYPE_F16, false);
    EXPECT_FALSE(full.load_from_file(decoder_only));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "tensor 'encoder.layers.0.bias' not in model file"));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "load tae tensors from model loader failed"));
}

// Files that are not of the published layout fail the load with the
// loader's line naming the tensor.
TEST(TaeFile, FilesOfAnotherLayoutNameTheTensor) {
    Backend backend;
    dn_test::TempDir dir("dn-tae");
    TinyAutoEncoder shape_of(backend.backend, GGML_TYPE_F16, true);
    auto params = only(layout(shape_of), "decoder.");

    // The decoder of a 16-channel latent: the first convolution takes 16 inputs.
    HostTensors host(1 << 20);
    std::map<std::string, ggml_tensor*> wide = params;
    wide["decoder.layers.0.weight"]         = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F16, 3, 3, 16, 64);
    const std::string wide_file             = dir.file("wide.safetensors");
    ASSERT_TRUE(dn_test::write_random_safetensors(wide_file, wide, 1));
    // A block missing its last convolution.
    std::map<std::string, ggml_tensor*> missing = params;
    missing.erase("decoder.layers.9.conv.4.weight");
    const std::string missing_file = dir.file("missing.safetensors");
    ASSERT_TRUE(dn_test::write_random_safetensors(missing_file, missing, 1));

    struct Case {
        std::string path, message;
    };
    std::vector<Case> cases = {
        {wide_file, "tensor 'decoder.layers.0.weight' has wrong shape in model file"},
        {missing_file, "tensor 'decoder.layers.9.conv.4.weight' not in model file"},
        {dir.file("absent.safetensors"), "init taesd model loader from file failed: '" + dir.file("absent.safetensors")},
    };
    // A real checkpoint of another tiny decoder (its names carry no
    // "decoder.layers." prefix).
    const std::string other = dn_test::shared_data_file("taef2_decoder.pth");
    if (!other.empty()) {
        cases.push_back({other, "tensor 'decoder.layers.0.bias' not in model file"});
    }
    for (const Case& c : cases) {
        dn_test::LogRecorder log;
        TinyAutoEncoder tae(backend.backend, GGML_TYPE_F16, true);
        EXPECT_FALSE(tae.load_from_file(c.path)) << c.path;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.path << ": " << log.errors();
    }
}

TEST(TaeFile, RefusedRequests) {
    Backend backend;
    HostTensors host(1 << 20);
    TinyAutoEncoder full(backend.backend, GGML_TYPE_F32, false, 4);
    TinyAutoEncoder decode_only(backend.backend, GGML_TYPE_F32, true, 4);
    TinyAutoEncoder unallocated(backend.backend, GGML_TYPE_F32, false, 4);
    ASSERT_TRUE(full.alloc_params_buffer());
    ASSERT_TRUE(decode_only.alloc_params_buffer());
    auto p = layout(full);
    fill_random_params(p, 3);

    ggml_tensor* latent   = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, 4, 4, 4, 1);
    ggml_tensor* image    = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, 32, 32, 3, 1);
    ggml_tensor* latent16 = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, 4, 4, 16, 1);
    ggml_tensor* f16      = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F16, 4, 4, 4, 1);
    ggml_tensor* strided  = ggml_transpose(host.ctx, latent);
    ggml_tensor* bad_out  = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, 16, 16, 3, 1);
    ggml_set_f32(latent, 0.5f);
    ggml_set_f32(image, 0.5f);
    struct Case {
        const char* what;
        TinyAutoEncoder* tae;
        ggml_tensor* in;
        bool decode;
        ggml_tensor* out;
        const char* message;
    };
    const Case cases[] = {
        {"no input", &full, nullptr, true, nullptr, "no input tensor"},
        {"16-channel latent", &full, latent16, true, nullptr, "latent has 16 channels, expected 4"},
        {"image of 4 channels", &full, latent, false, nullptr, "image has 4 channels, expected 3"},
        {"F16 input", &full, f16, true, nullptr, "contiguous F32"},
        {"strided input", &full, strided, true, nullptr, "contiguous F32"},
        {"encode on decode-only", &decode_only, image, false, nullptr, "decode-only"},
        {"output of another shape", &full, latent, true, bad_out, "output tensor must be F32 [32, 32, 3, 1]"},
        {"weights not allocated", &unallocated, latent, true, nullptr, "weights are not allocated"},
    };
    for (const Case& c : cases) {
        dn_test::LogRecorder log;
        ggml_tensor* out = c.out;
        EXPECT_FALSE(c.tae->compute(2, c.in, c.decode, &out, host.ctx)) << c.what;
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.what << ": " << log.errors();
    }
    // The same runner still works afterwards, both ways.
    ggml_tensor* img = nullptr;
    ASSERT_TRUE(full.compute(2, latent, true, &img, host.ctx));
    EXPECT_EQ(img->ne[0], 32);
    ggml_tensor* lat = nullptr;
    ASSERT_TRUE(full.compute(2, image, false, &lat, host.ctx));
    EXPECT_EQ(lat->ne[0], 4);
    EXPECT_EQ(lat->ne[2], 4);
}
