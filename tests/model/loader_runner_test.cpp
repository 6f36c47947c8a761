// Loading into a runner's parameter buffer: the map form against backend
// buffers, from files written with the random-weights helpers.
#include "loader_test_util.h"

#include "graph/ggml_extend.h"
#include "graph/layers.h"
#include "graph/runner.h"

#include "ggml-cpu.h"

#include <cmath>

using namespace dn_test;

namespace {

// Loads weight files into the parameters of a tiny two-layer network and reads them back from the
// backend. A runner declares its tensors when constructed, alloc_params_buffer gives them storage,
// and params() returns them by name. The tests write a file from that map, open it with
// init_from_file and pass the same map to load_tensors. The map therefore fixes both the names and
// shapes in the file and the destinations of the load.
class TinyNet : public GGMLBlock {
public:
    TinyNet() {
        // A row of 256 fits one Q4_K block of 256 elements, so this weight can take every type the
        // tests use.
        child_blocks["fc"] = std::make_shared<Linear>(256, 8, true);
        // A row of 64 holds two Q8_0 blocks of 32 but is too short for a Q4_K block, which covers
        // a layer whose width does not suit the requested type.
        child_blocks["proj"] = std::make_shared<Linear>(64, 4, false);
    }
};

class TinyRunner : public GGMLRunner {
public:
    TinyNet net;
    // The base constructor runs first, so params_ctx exists by the time the network declares its
    // tensors in it.
    TinyRunner(ggml_backend_t backend, ggml_type wtype) : GGMLRunner(backend, wtype) { net.init(params_ctx, wtype); }
    std::string get_desc() override { return "tiny"; }
    std::map<std::string, ggml_tensor*> params() {
        std::map<std::string, ggml_tensor*> m;
        // The prefix becomes part of each map key, and so of the tensor names written to the test
        // files.
        net.get_param_tensors(m, "model.diffusion_model.tiny");
        return m;
    }
};

std::vector<float> backend_floats(ggml_tensor* t) {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    // Reads through the backend interface because the parameters live in a backend buffer, not in
    // memory the test owns.
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    std::vector<float> out((size_t)ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        // F32 needs no decoding, and its byte count is exactly four times the element count out
        // was sized for.
        std::memcpy(out.data(), raw.data(), raw.size());
    } else {
        ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), (int64_t)out.size());
    }
    return out;
}

TEST(RunnerLoading, StoredTypesIntoWeightTypesWithinTheirError) {
    ggml_backend_t backend = ggml_backend_cpu_init();
    TempDir dir("dn-runner");
    struct Case {
        const char* dtype;
        ggml_type wtype;
        float tol;  // largest error allowed over values of standard deviation 1
    } cases[] = {
        {"F32", GGML_TYPE_F32, 0.0f},    {"F16", GGML_TYPE_F32, 1.5e-3f},  {"BF16", GGML_TYPE_F32, 1.2e-2f},
        {"F32", GGML_TYPE_F16, 1.5e-3f}, {"BF16", GGML_TYPE_F16, 1.2e-2f}, {"F32", GGML_TYPE_Q8_0, 2.5e-2f},
        {"F16", GGML_TYPE_Q8_0, 2.5e-2f}, {"F32", GGML_TYPE_Q4_K, 0.3f},   {"F16", GGML_TYPE_Q4_K, 0.3f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.dtype) + " into " + ggml_type_name(c.wtype));
        TinyRunner runner(backend, c.wtype);
        // Must come before load_tensors: until then the tensors have no memory to load into.
        ASSERT_TRUE(runner.alloc_params_buffer());
        auto params = runner.params();
        // The weight and bias of fc plus the weight of proj, which has no bias.
        ASSERT_EQ(params.size(), 3u);

        std::vector<SafetensorsTensor> tensors;
        std::map<std::string, std::vector<float>> values;
        // Each tensor gets its own seed, so data loaded into the wrong tensor shows up as a large
        // error.
        uint32_t seed = 1;
        for (const auto& kv : params) {
            std::vector<int64_t> shape;
            // ggml lists the innermost dimension first and safetensors the outermost, so the shape
            // is built backwards: ne {256, 8} is written as {8, 256}.
            for (int d = ggml_n_dims(kv.second) - 1; d >= 0; d--) {
                shape.push_back(kv.second->ne[d]);
            }
            values[kv.first] = random_values((size_t)ggml_nelements(kv.second), seed++, 1.0f);
            tensors.push_back(st_tensor(kv.first, c.dtype, shape, values[kv.first]));
        }
        const std::string path = dir.file("w.safetensors");
        ASSERT_TRUE(write_safetensors(path, tensors));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        ASSERT_TRUE(loader.load_tensors(params, backend));
        for (const auto& kv : params) {
            const auto got = backend_floats(kv.second);
            const auto& want = values[kv.first];
            float worst = 0;
            for (size_t i = 0; i < want.size(); i++) {
                worst = std::max(worst, std::fabs(got[i] - want[i]));
            }
            // Biases stay F32 whatever the weight type.
            const float tol = kv.second->type == GGML_TYPE_F32 && std::string(c.dtype) == "F32" ? 0.0f : c.tol;
            EXPECT_LE(worst, tol) << kv.first << " (" << ggml_type_name(kv.second->type) << ")";
        }
    }
    ggml_backend_free(backend);
}

TEST(RunnerLoading, RandomModelFilesLoadExactly) {
    // Files from the shared random-weights helpers hold each parameter in its
    // own type (GGUF) or in F32/F16 (safetensors) and load back bit for bit.
    ggml_backend_t backend = ggml_backend_cpu_init();
    TempDir dir("dn-runner");
    TinyRunner runner(backend, GGML_TYPE_Q8_0);
    ASSERT_TRUE(runner.alloc_params_buffer());
    auto params = runner.params();

    std::map<std::string, std::vector<float>> values;
    ASSERT_TRUE(write_random_gguf(dir.file("w.gguf"), params, 3, 0.1f, &values));
    ModelLoader g;
    ASSERT_TRUE(g.init_from_file(dir.file("w.gguf")));
    ASSERT_TRUE(g.load_tensors(params, backend));
    for (const auto& kv : params) {
        std::vector<uint8_t> raw(ggml_nbytes(kv.second));
        ggml_backend_tensor_get(kv.second, raw.data(), 0, raw.size());
        // Compares encoded bytes, not decoded values, so any re-encoding on the way would show.
        // The row length is passed because quantized blocks do not cross rows.
        EXPECT_EQ(raw, encode_ggml(values[kv.first], kv.second->type, kv.second->ne[0])) << kv.first;
    }

    // The second half needs a runner with F32 weights, since the file stores no quantized types
    // and an exact match needs a destination that does not round.
    TinyRunner f32(backend, GGML_TYPE_F32);
    ASSERT_TRUE(f32.alloc_params_buffer());
    auto p32 = f32.params();
    ASSERT_TRUE(write_random_safetensors(dir.file("w.safetensors"), p32, 4, 0.1f, &values));
    ModelLoader s;
    ASSERT_TRUE(s.init_from_file(dir.file("w.safetensors")));
    ASSERT_TRUE(s.load_tensors(p32, backend));
    for (const auto& kv : p32) {
        EXPECT_EQ(backend_floats(kv.second), values[kv.first]) << kv.first;
    }
    ggml_backend_free(backend);
}

}  // namespace
