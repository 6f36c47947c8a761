#include "random_model.h"

#include "random_stream.h"

#include "clip/clip_conditioner.h"
#include "control/control_net.h"
#include "esrgan/esrgan.h"
#include "photomaker/photomaker.h"
#include "model/model_loader.h"
#include "tae/tae.h"
#include "unet/unet.h"
#include "vae/autoencoder.h"

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "gguf.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dn_test {

namespace {

struct Entry {
    std::string name;
    ggml_tensor* tensor;  // the network's parameter header (no data): the shape
    ggml_type type;       // the type stored in the file

    int64_t nelements() const { return ggml_nelements(tensor); }
    size_t nbytes() const { return ggml_row_size(type, tensor->ne[0]) * (size_t)(nelements() / tensor->ne[0]); }
};


bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// ---- random values ------------------------------------------------------------
// splitmix64 seeded per chunk, four 16-bit uniforms summed per value (close to
// a normal distribution, and fast): the same seed gives the same file on any
// machine and with any thread count.

void fill_normal(float* out, size_t n, uint64_t seed, float stddev) {
    uint64_t state = seed;
    // Sum of 4 uniforms on [0, 1): mean 2, variance 1/3.
    const float scale = stddev * std::sqrt(3.0f) / 65536.0f;
    for (size_t i = 0; i < n; i++) {
        uint64_t r = splitmix64(state);
        uint32_t s = (uint32_t)(r & 0xFFFF) + (uint32_t)((r >> 16) & 0xFFFF) + (uint32_t)((r >> 32) & 0xFFFF) +
                     (uint32_t)(r >> 48);
        out[i] = ((float)s - 2.0f * 65536.0f) * scale;
    }
}

enum class Fill { NORMAL, ONES, ZEROS };

// 1-D ".weight" tensors are the scales of group and layer norms in these
// networks (dense and convolution weights have two or more dimensions);
// the ".bias" next to such a scale is the norm's shift.
Fill fill_kind(const std::string& name, const std::map<std::string, ggml_tensor*>& all) {
    auto is_norm_scale = [&](const std::string& weight_name) {
        auto it = all.find(weight_name);
        return it != all.end() && ggml_n_dims(it->second) == 1;
    };
    if (ends_with(name, ".weight") && is_norm_scale(name)) {
        return Fill::ONES;
    }
    if (ends_with(name, ".bias") && is_norm_scale(name.substr(0, name.size() - 5) + ".weight")) {
        return Fill::ZEROS;
    }
    return Fill::NORMAL;
}

// The stored bytes of one tensor, made with up to `threads` threads over
// chunks of whole rows.
bool make_tensor_data(const Entry& e, Fill fill, uint64_t seed, float stddev, int threads,
                      std::vector<float>& values, std::vector<uint8_t>& bytes) {
    const int64_t n      = e.nelements();
    const int64_t row    = e.tensor->ne[0];
    const int64_t nrows  = n / row;
    const ggml_type type = e.type;
    values.resize((size_t)n);
    bytes.resize(e.nbytes());

    if (type == GGML_TYPE_I32) {
        // Position ids and the like: 0, 1, 2, ... per row.
        int32_t* out = (int32_t*)bytes.data();
        for (int64_t i = 0; i < n; i++) {
            out[i] = (int32_t)(i % row);
        }
        return true;
    }
    if (ggml_quantize_requires_imatrix(type)) {
        std::fprintf(stderr, "write_random_model: type %s cannot be written without an importance matrix\n",
                     ggml_type_name(type));
        return false;
    }

    const int64_t rows_per_chunk = std::max<int64_t>(1, (1 << 16) / std::max<int64_t>(row, 1));
    const int64_t n_chunks       = (nrows + rows_per_chunk - 1) / rows_per_chunk;
    auto work = [&](int64_t first_chunk, int64_t step) {
        for (int64_t c = first_chunk; c < n_chunks; c += step) {
            const int64_t r0 = c * rows_per_chunk;
            const int64_t r1 = std::min(nrows, r0 + rows_per_chunk);
            float* v         = values.data() + r0 * row;
            const size_t cnt = (size_t)((r1 - r0) * row);
            if (fill == Fill::ONES) {
                std::fill(v, v + cnt, 1.0f);
            } else if (fill == Fill::ZEROS) {
                std::fill(v, v + cnt, 0.0f);
            } else {
                fill_normal(v, cnt, seed * 0x100000001B3ull + (uint64_t)c, stddev);
            }
            if (type == GGML_TYPE_F32) {
                std::memcpy(bytes.data() + r0 * row * sizeof(float), v, cnt * sizeof(float));
            } else if (type == GGML_TYPE_F16) {
                ggml_fp32_to_fp16_row(v, (ggml_fp16_t*)(bytes.data() + r0 * row * sizeof(ggml_fp16_t)), (int64_t)cnt);
            } else {
                ggml_quantize_chunk(type, values.data(), bytes.data(), r0 * row, r1 - r0, row, NULL);
            }
        }
    };
    const int n_threads = (int)std::max<int64_t>(1, std::min<int64_t>(threads, n_chunks));
    std::vector<std::thread> pool;
    for (int i = 1; i < n_threads; i++) {
        pool.emplace_back(work, i, n_threads);
    }
    work(0, n_threads);
    for (auto& th : pool) {
        th.join();
    }
    return true;
}

// Floating-point tensors are stored as published files hold them: all F16
// (or all F32); for a quantized type, those the weight-type rule of the
// library's own GGUF export converts (not biases, not rows that are not whole
// blocks, ...) are quantized and the rest stay F16.
ggml_type stored_type(const std::string& name, const ggml_tensor* t, ggml_type wtype) {
    if (t->type != GGML_TYPE_F32 && t->type != GGML_TYPE_F16 && !ggml_is_quantized(t->type)) {
        return t->type;  // integer tensors keep their type
    }
    if (wtype == GGML_TYPE_F32 || wtype == GGML_TYPE_F16) {
        return wtype;
    }
    if (name.find("_lora.") != std::string::npos) {
        return GGML_TYPE_F16;  // LoRA files keep their low-rank factors in F16
    }
    TensorStorage record(name, GGML_TYPE_F16, t->ne, ggml_n_dims(t), 0);
    return dn_target_type(record, wtype);
}

uint64_t tensor_seed(uint64_t seed, const std::string& name) {
    uint64_t s = seed ^ name_hash(name);  // FNV-1a of the name, mixed with the seed
    return splitmix64(s);
}

// ---- writers ------------------------------------------------------------------
class Output {
public:
    explicit Output(const std::string& path) : path_(path) { f_ = std::fopen(path.c_str(), "wb"); }
    ~Output() {
        if (f_) {
            std::fclose(f_);
        }
    }
    bool ok() const { return f_ != NULL && !failed_; }
    bool write(const void* data, size_t n) {
        if (!f_ || failed_) {
            return false;
        }
        if (n > 0 && std::fwrite(data, 1, n, f_) != n) {
            failed_ = true;
        }
        return !failed_;
    }
    bool pad_to(size_t alignment, uint64_t& written) {
        static const uint8_t zeros[64] = {0};
        size_t pad                     = (size_t)((alignment - written % alignment) % alignment);
        written += pad;
        return write(zeros, pad);
    }
    bool close() {
        if (!f_) {
            return false;
        }
        bool good = !failed_ && std::fflush(f_) == 0;
        good      = (std::fclose(f_) == 0) && good;
        f_        = NULL;
        return good;
    }

private:
    std::string path_;
    FILE* f_     = NULL;
    bool failed_ = false;
};

const char* safetensors_dtype(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F32:
            return "F32";
        case GGML_TYPE_F16:
            return "F16";
        default:
            return NULL;
    }
}

// 0.02 for networks with normalisation layers; for those without (ESRGAN) a
// signal that small would fade out layer by layer, so there the spread is
// 1 / sqrt(fan-in) (inputs per output of a dense or convolution weight),
// which keeps the output depending on the input.
float stddev_of(const Entry& e, bool fan_in_scaled) {
    if (!fan_in_scaled || ggml_n_dims(e.tensor) < 2) {
        return 0.02f;
    }
    int64_t fan_in = 1;
    for (int i = 0; i < ggml_n_dims(e.tensor) - 1; i++) {
        fan_in *= e.tensor->ne[i];
    }
    return 1.0f / std::sqrt((float)fan_in);
}

bool write_all(const std::vector<Entry>& entries, const std::map<std::string, ggml_tensor*>& all,
               const std::string& path, uint64_t seed, int threads, bool fan_in_scaled) {
    const bool gguf = ends_with(path, ".gguf");
    std::vector<float> values;
    std::vector<uint8_t> bytes;

    // Header first: everything it needs is known from the shapes.
    std::string header;
    gguf_context* gctx = NULL;
    ggml_context* hctx = NULL;
    if (gguf) {
        gctx = gguf_init_empty();
        gguf_set_val_str(gctx, "general.name", "random weights");
        ggml_init_params hp = {(entries.size() + 1) * ggml_tensor_overhead(), NULL, true};
        hctx                = ggml_init(hp);
        for (const auto& e : entries) {
            if (e.name.size() >= GGML_MAX_NAME) {
                std::fprintf(stderr, "write_random_model: tensor name too long for GGUF: %s\n", e.name.c_str());
                gguf_free(gctx);
                ggml_free(hctx);
                return false;
            }
            ggml_tensor* t = ggml_new_tensor(hctx, e.type, GGML_MAX_DIMS, e.tensor->ne);
            ggml_set_name(t, e.name.c_str());
            gguf_add_tensor(gctx, t);
        }
    } else {
        nlohmann::ordered_json j;
        uint64_t offset = 0;
        for (const auto& e : entries) {
            const char* dtype = safetensors_dtype(e.type);
            if (dtype == NULL) {
                std::fprintf(stderr,
                             "write_random_model: %s has type %s, which safetensors cannot hold; write a .gguf "
                             "file for quantized types\n",
                             e.name.c_str(), ggml_type_name(e.type));
                return false;
            }
            std::vector<int64_t> shape;
            for (int i = ggml_n_dims(e.tensor) - 1; i >= 0; i--) {
                shape.push_back(e.tensor->ne[i]);
            }
            const uint64_t nbytes = e.nbytes();
            j[e.name]             = {{"dtype", dtype}, {"shape", shape}, {"data_offsets", {offset, offset + nbytes}}};
            offset += nbytes;
        }
        j["__metadata__"] = {{"format", "pt"}};
        header            = j.dump();
        while (header.size() % 8 != 0) {
            header.push_back(' ');
        }
    }

    Output out(path);
    if (!out.ok()) {
        std::fprintf(stderr, "write_random_model: cannot open '%s' for writing\n", path.c_str());
        if (gctx) {
            gguf_free(gctx);
            ggml_free(hctx);
        }
        return false;
    }
    uint64_t written = 0;
    size_t alignment = 1;
    if (gguf) {
        std::vector<uint8_t> meta(gguf_get_meta_size(gctx));
        gguf_get_meta_data(gctx, meta.data());
        alignment = gguf_get_alignment(gctx);
        out.write(meta.data(), meta.size());
        written = meta.size();
        gguf_free(gctx);
        ggml_free(hctx);
    } else {
        uint8_t len[8];
        uint64_t n = header.size();
        for (int i = 0; i < 8; i++) {
            len[i] = (uint8_t)(n >> (8 * i));
        }
        out.write(len, 8);
        out.write(header.data(), header.size());
    }

    // Tensor i + 1 is made while tensor i is written.
    std::vector<uint8_t> pending;
    std::thread writer;
    auto finish_write = [&]() {
        if (writer.joinable()) {
            writer.join();
        }
    };
    bool made = true;
    for (const auto& e : entries) {
        const Fill fill = fill_kind(e.name, all);
        if (!make_tensor_data(e, fill, tensor_seed(seed, e.name), stddev_of(e, fan_in_scaled), threads, values,
                              bytes)) {
            made = false;
            break;
        }
        finish_write();
        if (!out.ok()) {
            break;
        }
        pending.swap(bytes);
        writer = std::thread([&out, &pending, &written, gguf, alignment]() {
            out.write(pending.data(), pending.size());
            written += pending.size();
            if (gguf) {
                out.pad_to(alignment, written);
            }
        });
    }
    finish_write();
    if (!made) {
        return false;
    }
    if (!out.close()) {
        std::fprintf(stderr, "write_random_model: writing '%s' failed\n", path.c_str());
        return false;
    }
    return true;
}

const char* const kRandomModelKinds[] = {"sd1", "sdxl", "photomaker", "controlnet-sd1", "esrgan", "taesd"};

}  // namespace

bool is_random_model_kind(const std::string& kind) {
    for (const char* k : kRandomModelKinds) {
        if (kind == k) {
            return true;
        }
    }
    return false;
}

bool write_random_model(const std::string& kind, const std::string& path, ggml_type wtype, uint64_t seed,
                        RandomModelInfo* info) {
    // The networks only create parameter headers here; nothing runs on the backend.
    ggml_backend_t backend = ggml_backend_cpu_init();
    if (backend == NULL) {
        std::fprintf(stderr, "write_random_model: cannot create the CPU backend\n");
        return false;
    }
    std::map<std::string, ggml_tensor*> params;
    std::vector<std::string> order;  // part by part, each part's names sorted
    std::shared_ptr<UNetModel> unet;
    std::shared_ptr<FrozenCLIPEmbedderWithCustomWords> clip;
    std::shared_ptr<AutoEncoderKL> vae;
    std::shared_ptr<ESRGAN> esrgan;
    std::shared_ptr<PhotoMakerIDEncoder> pmid;
    ggml_context* extra_ctx = NULL;  // LoRA headers of the photomaker kind
    std::shared_ptr<TinyAutoEncoder> taesd;
    std::shared_ptr<ControlNet> control;
    auto add_part = [&](const std::map<std::string, ggml_tensor*>& part) {
        for (const auto& kv : part) {
            if (params.emplace(kv.first, kv.second).second) {
                order.push_back(kv.first);
            }
        }
    };
    if (kind == "sd1" || kind == "sdxl") {
        // SDXL's checkpoint holds a decode-only VAE.
        const DNVersion version = kind == "sd1" ? MODEL_SD1X : MODEL_SDXL;
        unet = std::make_shared<UNetModel>(backend, GGML_TYPE_F16, version);
        clip = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(backend, GGML_TYPE_F16, "", version, -1);
        vae  = std::make_shared<AutoEncoderKL>(backend, GGML_TYPE_F16, version == MODEL_SDXL, false, version);
        std::map<std::string, ggml_tensor*> part;
        unet->get_param_tensors(part);
        add_part(part);
        part.clear();
        clip->get_param_tensors(part);
        add_part(part);
        part.clear();
        vae->get_param_tensors(part, "first_stage_model");
        add_part(part);
    } else if (kind == "photomaker") {
        pmid = std::make_shared<PhotoMakerIDEncoder>(backend, GGML_TYPE_F16, MODEL_SDXL);
        std::map<std::string, ggml_tensor*> part, renamed;
        pmid->get_param_tensors(part, "");
        const std::string sys = "vision_model.pre_layernorm.";
        for (const auto& kv : part) {
            std::string name = kv.first;
            if (name.compare(0, sys.size(), sys) == 0) {
                name = "vision_model.pre_layrnorm." + name.substr(sys.size());  // as published
            }
            renamed[name] = kv.second;
        }
        add_part(renamed);
        // Rank-4 LoRA of the first transformer block's attention at two levels.
        ggml_init_params hp = {64 * ggml_tensor_overhead(), NULL, true};
        extra_ctx           = ggml_init(hp);
        std::map<std::string, ggml_tensor*> lora;
        const struct {
            const char* block;
            int64_t width;
        } targets[] = {{"unet.down_blocks.1.attentions.0.transformer_blocks.0", 640},
                       {"unet.up_blocks.0.attentions.1.transformer_blocks.3", 1280}};
        for (const auto& t : targets) {
            for (const char* proj : {"attn1.processor.to_q_lora", "attn1.processor.to_k_lora",
                                     "attn2.processor.to_k_lora", "attn2.processor.to_out_lora"}) {
                const int64_t in = std::string(proj) == "attn2.processor.to_k_lora" ? 2048 : t.width;
                const std::string base = std::string(t.block) + "." + proj;
                lora[base + ".down.weight"] = ggml_new_tensor_2d(extra_ctx, GGML_TYPE_F16, in, 4);
                lora[base + ".up.weight"]   = ggml_new_tensor_2d(extra_ctx, GGML_TYPE_F16, 4, t.width);
            }
        }
        add_part(lora);
    } else if (kind == "controlnet-sd1") {
        control = std::make_shared<ControlNet>(backend, GGML_TYPE_F16, MODEL_SD1X);
        std::map<std::string, ggml_tensor*> part;
        control->get_param_tensors(part, "control_model");
        add_part(part);
    } else if (kind == "esrgan") {
        esrgan = std::make_shared<ESRGAN>(backend, GGML_TYPE_F16);
        std::map<std::string, ggml_tensor*> part;
        esrgan->get_param_tensors(part, "");
        add_part(part);
    } else if (kind == "taesd") {
        taesd = std::make_shared<TinyAutoEncoder>(backend, GGML_TYPE_F16, false);
        std::map<std::string, ggml_tensor*> part;
        taesd->get_param_tensors(part, "");
        add_part(part);
    } else {
        std::fprintf(stderr, "write_random_model: unknown kind '%s'\n", kind.c_str());
        ggml_backend_free(backend);
        return false;
    }

    std::vector<Entry> entries;
    uint64_t total_bytes = 0;
    for (const auto& name : order) {
        entries.push_back({name, params[name], stored_type(name, params[name], wtype)});
        total_bytes += entries.back().nbytes();
    }
    const unsigned hw = std::thread::hardware_concurrency();
    const int threads = (int)std::min(8u, hw == 0 ? 4u : hw);
    const bool ok     = write_all(entries, params, path, seed, threads, kind == "esrgan" || kind == "taesd");

    unet.reset();
    clip.reset();
    vae.reset();
    esrgan.reset();
    taesd.reset();
    pmid.reset();
    if (extra_ctx != NULL) {
        ggml_free(extra_ctx);
    }
    control.reset();
    ggml_backend_free(backend);
    if (info != nullptr) {
        info->tensors = entries.size();
        info->bytes   = total_bytes;
    }
    return ok;
}

}  // namespace dn_test
