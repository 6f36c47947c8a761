#include "pipeline_fixture.h"
#include "support/cpu_backend.h"

#include "random_stream.h"

#include "clip/clip_conditioner.h"
#include "clip/vision_model.h"
#include "unet/unet.h"
#include "vae/autoencoder.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "gguf.h"

#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace pipeline_fixture {

namespace {

using dn_test::name_hash;
using dn_test::splitmix64;

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool starts_with(const std::string& s, const std::string& prefix) {
    return s.compare(0, prefix.size(), prefix) == 0;
}

// Bytes of `values` stored as `type`.
std::vector<uint8_t> encode(const std::vector<float>& values, ggml_type type, int64_t ne0) {
    if (type == GGML_TYPE_F32) {
        std::vector<uint8_t> out(values.size() * 4);
        std::memcpy(out.data(), values.data(), out.size());
        return out;
    }
    if (type == GGML_TYPE_F16) {
        std::vector<uint8_t> out(values.size() * 2);
        ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t*)out.data(), (int64_t)values.size());
        return out;
    }
    const int64_t nrows = (int64_t)values.size() / ne0;
    std::vector<uint8_t> out(ggml_row_size(type, ne0) * (size_t)nrows);
    ggml_quantize_chunk(type, values.data(), out.data(), 0, nrows, ne0, NULL);
    return out;
}

using dn_test::CpuBackend;

}  // namespace

std::vector<ParamSpec> specs_of(const std::map<std::string, ggml_tensor*>& params,
                                const std::string& strip,
                                const std::string& add,
                                std::function<std::string(const std::string&)> rename) {
    std::vector<ParamSpec> out;
    for (const auto& kv : params) {
        ParamSpec s;
        s.name = kv.first;
        if (!strip.empty() && starts_with(s.name, strip)) {
            s.name = s.name.substr(strip.size());
        }
        s.name = add + s.name;
        if (rename) {
            s.name = rename(s.name);
        }
        s.type   = kv.second->type;
        s.n_dims = ggml_n_dims(kv.second);
        for (int i = 0; i < 4; i++) {
            s.ne[i] = kv.second->ne[i];
        }
        out.push_back(s);
    }
    return out;
}

void fill_values(const ParamSpec& spec, uint64_t seed, std::vector<float>& out) {
    const int64_t n = spec.nelements();
    out.resize((size_t)n);
    uint64_t state = name_hash(spec.name) ^ (seed * 0x9E3779B97F4A7C15ULL);
    float lo = -0.5f, hi = 0.5f;
    if (spec.n_dims >= 2) {
        int64_t fan_in = 1;
        for (int i = 0; i < spec.n_dims - 1; i++) {
            fan_in *= spec.ne[i];
        }
        const float a = std::sqrt(3.0f / (float)fan_in);
        lo = -a;
        hi = a;
    } else if (ends_with(spec.name, ".weight")) {
        lo = 0.9f;  // norm scales
        hi = 1.1f;
    } else if (ends_with(spec.name, ".bias")) {
        lo = -0.05f;
        hi = 0.05f;
    }
    const float span = hi - lo;
    for (int64_t i = 0; i < n; i++) {
        const float u = (float)(splitmix64(state) >> 40) * (1.0f / 16777216.0f);
        out[(size_t)i] = lo + span * u;
    }
}

bool write_gguf(const std::string& path, const std::vector<ParamSpec>& specs, uint64_t seed) {
    ggml_init_params ip = {ggml_tensor_overhead() * (specs.size() + 1), NULL, true};
    ggml_context* ctx   = ggml_init(ip);
    gguf_context* gctx  = gguf_init_empty();
    std::vector<ggml_tensor*> tensors;
    for (const ParamSpec& s : specs) {
        ggml_tensor* t = ggml_new_tensor(ctx, s.type, s.n_dims, s.ne);
        ggml_set_name(t, s.name.c_str());
        gguf_add_tensor(gctx, t);
        tensors.push_back(t);
    }
    FILE* f = fopen(path.c_str(), "wb");
    bool ok = f != NULL && gguf_write_to_file_ptr(gctx, f, true);
    std::vector<float> values;
    const uint8_t zeros[GGUF_DEFAULT_ALIGNMENT] = {0};
    for (size_t i = 0; ok && i < specs.size(); i++) {
        fill_values(specs[i], seed, values);
        std::vector<uint8_t> bytes = encode(values, specs[i].type, specs[i].ne[0]);
        ok                         = ok && bytes.size() == ggml_nbytes(tensors[i]);
        ok                         = ok && fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
        const size_t pad           = GGML_PAD(bytes.size(), GGUF_DEFAULT_ALIGNMENT) - bytes.size();
        ok                         = ok && fwrite(zeros, 1, pad, f) == pad;
    }
    if (f != NULL) {
        ok = (fclose(f) == 0) && ok;
    }
    gguf_free(gctx);
    ggml_free(ctx);
    return ok;
}

bool write_safetensors(const std::string& path, const std::vector<ParamSpec>& specs, uint64_t seed) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    uint64_t offset               = 0;
    for (const ParamSpec& s : specs) {
        const bool f32         = s.type == GGML_TYPE_F32;
        const uint64_t bytes   = (uint64_t)s.nelements() * (f32 ? 4 : 2);
        nlohmann::ordered_json shape = nlohmann::ordered_json::array();
        for (int i = s.n_dims - 1; i >= 0; i--) {
            shape.push_back(s.ne[i]);
        }
        header[s.name] = {{"dtype", f32 ? "F32" : "F16"}, {"shape", shape}, {"data_offsets", {offset, offset + bytes}}};
        offset += bytes;
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) {
        text.push_back(' ');
    }
    FILE* f = fopen(path.c_str(), "wb");
    if (f == NULL) {
        return false;
    }
    uint8_t len[8];
    uint64_t n = text.size();
    for (int i = 0; i < 8; i++) {
        len[i] = (uint8_t)(n >> (8 * i));
    }
    bool ok = fwrite(len, 1, 8, f) == 8 && fwrite(text.data(), 1, text.size(), f) == text.size();
    std::vector<float> values;
    for (size_t i = 0; ok && i < specs.size(); i++) {
        fill_values(specs[i], seed, values);
        std::vector<uint8_t> bytes =
            encode(values, specs[i].type == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16, specs[i].ne[0]);
        ok = fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    }
    ok = (fclose(f) == 0) && ok;
    return ok;
}

// The parameters of a CLIP + UNet + VAE checkpoint of `version`: the UNet and the
// text encoders in `wtype`, the autoencoder in F16 (its encoder too unless `decode_only`).
static std::vector<ParamSpec> clip_unet_specs(DNVersion version, ggml_type wtype, bool decode_only) {
    CpuBackend cpu;
    std::map<std::string, ggml_tensor*> params;
    UNetModel unet(cpu.backend, wtype, version);
    unet.get_param_tensors(params);
    FrozenCLIPEmbedderWithCustomWords clip(cpu.backend, wtype, "", version, -1);
    clip.get_param_tensors(params);
    AutoEncoderKL vae(cpu.backend, GGML_TYPE_F16, decode_only, false, version);
    vae.get_param_tensors(params, "first_stage_model");
    return specs_of(params);
}

std::vector<ParamSpec> sd1_specs() {
    return clip_unet_specs(MODEL_SD1X, GGML_TYPE_Q8_0, false);
}

std::vector<ParamSpec> sd2_specs() {
    return clip_unet_specs(MODEL_SD2X, GGML_TYPE_Q8_0, true);
}

// <fixture dir>/<name>: the parameters of `specs` in one GGUF, written on first use.
static std::string gguf_checkpoint(const char* name, std::vector<ParamSpec> (*specs)(), uint64_t seed) {
    const std::string path = fixture_dir() + "/" + name;
    if (!ensure_file(path, [specs, seed](const std::string& p) { return write_gguf(p, specs(), seed); })) {
        throw std::runtime_error("cannot write " + path);
    }
    return path;
}

static std::vector<ParamSpec> sdxl_specs() {
    return clip_unet_specs(MODEL_SDXL, GGML_TYPE_Q4_0, true);
}

std::string sdxl_checkpoint() {
    return gguf_checkpoint("sdxl_q4_0.gguf", sdxl_specs, 18);
}

std::string sd2_checkpoint() {
    return gguf_checkpoint("sd2.gguf", sd2_specs, 5);
}

std::vector<ParamSpec> svd_specs() {
    CpuBackend cpu;
    std::map<std::string, ggml_tensor*> params;
    UNetModel unet(cpu.backend, GGML_TYPE_Q4_0, MODEL_SVD);
    unet.get_param_tensors(params);
    FrozenCLIPVisionEmbedder clip(cpu.backend, GGML_TYPE_Q4_0);
    clip.get_param_tensors(params, "cond_stage_model.transformer");
    AutoEncoderKL vae(cpu.backend, GGML_TYPE_F16, false, true, MODEL_SVD);
    vae.get_param_tensors(params, "first_stage_model");
    return specs_of(params);
}

std::string sd1_checkpoint() {
    return gguf_checkpoint("sd1.gguf", sd1_specs, 1);
}

SplitSet sd1_split_set() {
    SplitSet set;
    set.unet   = fixture_dir() + "/sd1_unet.safetensors";
    set.clip_l = fixture_dir() + "/sd1_clip_l.safetensors";
    set.vae    = fixture_dir() + "/sd1_vae.safetensors";
    auto part = [](const std::string& prefix, const std::string& strip) {
        std::vector<ParamSpec> out;
        for (ParamSpec& s : sd1_specs()) {
            if (starts_with(s.name, prefix)) {
                s.name = s.name.substr(strip.size());
                out.push_back(s);
            }
        }
        return out;
    };
    bool ok = ensure_file(set.unet, [&](const std::string& p) {
        return write_safetensors(p, part("model.diffusion_model.", "model.diffusion_model."), 2);
    });
    ok = ok && ensure_file(set.clip_l, [&](const std::string& p) {
        return write_safetensors(p, part("cond_stage_model.transformer.", "cond_stage_model.transformer."), 2);
    });
    ok = ok && ensure_file(set.vae, [&](const std::string& p) {
        return write_safetensors(p, part("first_stage_model.", "first_stage_model."), 2);
    });
    if (!ok) {
        throw std::runtime_error("cannot write the split SD 1.x set");
    }
    return set;
}

namespace {

std::string replace_first(std::string s, const std::string& from, const std::string& to) {
    size_t p = s.find(from);
    if (p != std::string::npos) {
        s.replace(p, from.size(), to);
    }
    return s;
}

// "in_layers.0.weight" -> "norm1.weight" and the other resnet parts.
std::string unet_resnet_rest(const std::string& rest) {
    static const std::pair<const char*, const char*> parts[] = {
        {"in_layers.0.", "norm1."},       {"in_layers.2.", "conv1."},  {"emb_layers.1.", "time_emb_proj."},
        {"out_layers.0.", "norm2."},      {"out_layers.3.", "conv2."}, {"skip_connection.", "conv_shortcut."},
    };
    for (const auto& p : parts) {
        if (starts_with(rest, p.first)) {
            return p.second + rest.substr(strlen(p.first));
        }
    }
    return rest;
}

std::string vae_resnet_rest(const std::string& rest) {
    if (starts_with(rest, "nin_shortcut.")) {
        return "conv_shortcut." + rest.substr(strlen("nin_shortcut."));
    }
    return rest;
}

std::string vae_attn_rest(const std::string& rest) {
    static const std::pair<const char*, const char*> parts[] = {
        {"norm.", "group_norm."}, {"q.", "to_q."}, {"k.", "to_k."}, {"v.", "to_v."}, {"proj_out.", "to_out.0."},
    };
    for (const auto& p : parts) {
        if (starts_with(rest, p.first)) {
            return p.second + rest.substr(strlen(p.first));
        }
    }
    return rest;
}

// Splits "a.b.rest" after `count` components: {components..., rest}.
std::vector<std::string> split_head(const std::string& s, int count) {
    std::vector<std::string> out;
    size_t pos = 0;
    for (int i = 0; i < count; i++) {
        size_t dot = s.find('.', pos);
        if (dot == std::string::npos) {
            break;
        }
        out.push_back(s.substr(pos, dot - pos));
        pos = dot + 1;
    }
    out.push_back(s.substr(pos));
    return out;
}

std::string unet_to_diffusers(const std::string& n) {
    if (starts_with(n, "time_embed.0.")) return "time_embedding.linear_1." + n.substr(13);
    if (starts_with(n, "time_embed.2.")) return "time_embedding.linear_2." + n.substr(13);
    if (starts_with(n, "input_blocks.0.0.")) return "conv_in." + n.substr(17);
    if (starts_with(n, "out.0.")) return "conv_norm_out." + n.substr(6);
    if (starts_with(n, "out.2.")) return "conv_out." + n.substr(6);
    if (starts_with(n, "middle_block.")) {
        auto p = split_head(n.substr(13), 1);
        if (p[0] == "0") return "mid_block.resnets.0." + unet_resnet_rest(p[1]);
        if (p[0] == "1") return "mid_block.attentions.0." + p[1];
        return "mid_block.resnets.1." + unet_resnet_rest(p[1]);
    }
    if (starts_with(n, "input_blocks.")) {
        auto p  = split_head(n.substr(13), 2);
        int blk = std::stoi(p[0]);
        int lvl = (blk - 1) / 3, j = (blk - 1) % 3;
        if (j == 2) return "down_blocks." + std::to_string(lvl) + ".downsamplers.0.conv." + replace_first(p[2], "op.", "");
        if (p[1] == "0") return "down_blocks." + std::to_string(lvl) + ".resnets." + std::to_string(j) + "." + unet_resnet_rest(p[2]);
        return "down_blocks." + std::to_string(lvl) + ".attentions." + std::to_string(j) + "." + p[2];
    }
    if (starts_with(n, "output_blocks.")) {
        auto p  = split_head(n.substr(14), 2);
        int blk = std::stoi(p[0]);
        int lvl = blk / 3, j = blk % 3;
        if (p[1] == "0") return "up_blocks." + std::to_string(lvl) + ".resnets." + std::to_string(j) + "." + unet_resnet_rest(p[2]);
        if (starts_with(p[2], "conv.")) return "up_blocks." + std::to_string(lvl) + ".upsamplers.0." + p[2];
        return "up_blocks." + std::to_string(lvl) + ".attentions." + std::to_string(j) + "." + p[2];
    }
    return n;
}

std::string vae_to_diffusers(const std::string& n) {
    for (const char* side : {"encoder.", "decoder."}) {
        if (!starts_with(n, side)) {
            continue;
        }
        const std::string s   = side;
        const std::string rest = n.substr(s.size());
        if (starts_with(rest, "norm_out.")) return s + "conv_norm_out." + rest.substr(9);
        if (starts_with(rest, "mid.block_1.")) return s + "mid_block.resnets.0." + vae_resnet_rest(rest.substr(12));
        if (starts_with(rest, "mid.block_2.")) return s + "mid_block.resnets.1." + vae_resnet_rest(rest.substr(12));
        if (starts_with(rest, "mid.attn_1.")) return s + "mid_block.attentions.0." + vae_attn_rest(rest.substr(11));
        const bool down = starts_with(rest, "down.");
        const bool up   = starts_with(rest, "up.");
        if (down || up) {
            auto p  = split_head(rest.substr(down ? 5 : 3), 2);
            int lvl = std::stoi(p[0]);
            if (up) lvl = 3 - lvl;
            const std::string blocks = (down ? "down_blocks." : "up_blocks.") + std::to_string(lvl) + ".";
            if (p[1] == "block") {
                auto q = split_head(p[2], 1);
                return s + blocks + "resnets." + q[0] + "." + vae_resnet_rest(q[1]);
            }
            // downsample.conv / upsample.conv
            return s + blocks + (down ? "downsamplers.0." : "upsamplers.0.") + p[2];
        }
        return n;
    }
    return n;
}

}  // namespace

std::string to_diffusers_name(const std::string& name) {
    if (starts_with(name, "model.diffusion_model.")) {
        return "unet/" + unet_to_diffusers(name.substr(22));
    }
    if (starts_with(name, "first_stage_model.")) {
        return "vae/" + vae_to_diffusers(name.substr(18));
    }
    if (starts_with(name, "cond_stage_model.transformer.")) {
        return "text_encoder/" + name.substr(29);
    }
    return name;
}

std::string sd1_diffusers_dir() {
    const std::string dir = fixture_dir() + "/sd1_diffusers";
    bool ok = ensure_file(dir, [](const std::string& tmp) {
        std::error_code ec;
        std::filesystem::create_directories(tmp + "/unet", ec);
        std::filesystem::create_directories(tmp + "/vae", ec);
        std::filesystem::create_directories(tmp + "/text_encoder", ec);
        std::map<std::string, std::vector<ParamSpec>> parts;
        for (ParamSpec& s : sd1_specs()) {
            std::string d = to_diffusers_name(s.name);
            size_t slash  = d.find('/');
            if (slash == std::string::npos) {
                return false;
            }
            s.name = d.substr(slash + 1);
            parts[d.substr(0, slash)].push_back(s);
        }
        return write_safetensors(tmp + "/unet/diffusion_pytorch_model.safetensors", parts["unet"], 3) &&
               write_safetensors(tmp + "/vae/diffusion_pytorch_model.safetensors", parts["vae"], 3) &&
               write_safetensors(tmp + "/text_encoder/model.safetensors", parts["text_encoder"], 3);
    });
    if (!ok) {
        throw std::runtime_error("cannot write the SD 1.x diffusers folder");
    }
    return dir;
}

std::string svd_checkpoint() {
    return gguf_checkpoint("svd.gguf", svd_specs, 4);
}

}  // namespace pipeline_fixture
