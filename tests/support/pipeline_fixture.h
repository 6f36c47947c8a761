// Model sets of the published SD 1.x and SVD layouts with random weights,
// written once per machine and shared by every test process of the suite
// (ctest runs each test in its own process, several at a time) and by every
// build folder: the files live in DN_TEST_FIXTURE_DIR or, by default, in
// <temp>/denoro-pipeline-fixtures-v1, made under a file lock and reused.
//
// The weights follow a fan-in scaled uniform rule (norm scales near 1), so
// that the networks produce finite, input-dependent outputs.
#pragma once

#include "support/fixture_files.h"

#include "ggml.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace pipeline_fixture {

struct ParamSpec {
    std::string name;  // as stored in the file
    ggml_type type = GGML_TYPE_F32;
    int n_dims     = 1;
    int64_t ne[4]  = {1, 1, 1, 1};
    int64_t nelements() const { return ne[0] * ne[1] * ne[2] * ne[3]; }
};

// Specs of a network's parameter map. Names starting with `strip` lose it,
// then `add` is put in front; `rename`, when given, maps the result further.
std::vector<ParamSpec> specs_of(const std::map<std::string, ggml_tensor*>& params,
                                const std::string& strip = "",
                                const std::string& add   = "",
                                std::function<std::string(const std::string&)> rename = nullptr);

// The deterministic values of one tensor (by name, shape and seed).
void fill_values(const ParamSpec& spec, uint64_t seed, std::vector<float>& out);

// Streaming writers: one tensor in memory at a time. GGUF stores each tensor
// in its spec type; safetensors stores F32 specs as F32 and all others as F16.
bool write_gguf(const std::string& path, const std::vector<ParamSpec>& specs, uint64_t seed);
bool write_safetensors(const std::string& path, const std::vector<ParamSpec>& specs, uint64_t seed);

// The shared fixture folder and its locks (support/fixture_files.h).
using dn_test::ensure_file;
using dn_test::fixture_dir;
using dn_test::HeavyLock;

// SD 1.x: a full checkpoint (GGUF; Q8_0 matrices, F16 convolutions, F32 norms).
std::string sd1_checkpoint();

// SD 1.x split into a UNet file (bare UNet names), a text-encoder file (the
// CLIP-L layout "text_model.…") and a VAE file (bare VAE names), safetensors.
struct SplitSet {
    std::string unet, clip_l, vae;
};
SplitSet sd1_split_set();

// SD 1.x as a diffusers folder (unet/, vae/, text_encoder/ with diffusers names).
std::string sd1_diffusers_dir();

// The diffusers name of an SD 1.x checkpoint name (UNet, VAE, text encoder).
std::string to_diffusers_name(const std::string& checkpoint_name);

// SD 2.x: UNet, OpenCLIP ViT-H text encoder (in the layout the loader
// presents it) and a decoder-only VAE in one GGUF (Q8_0 matrices).
std::string sd2_checkpoint();

// SVD: UNet, image encoder and video VAE in one GGUF (Q4_0 matrices).
std::string svd_checkpoint();

// SDXL in one GGUF: UNet and both text encoders with Q4_0 matrices, and a
// decoder-only VAE in F16 (about 2 GB).
std::string sdxl_checkpoint();

// The parameter maps of the published SD 1.x parts, by checkpoint name,
// with the types the fixture files use (no data).
std::vector<ParamSpec> sd1_specs();
std::vector<ParamSpec> sd2_specs();
std::vector<ParamSpec> svd_specs();

}  // namespace pipeline_fixture

namespace pipeline_fixture {

}  // namespace pipeline_fixture
