#include "pipeline/memory_check.h"

#include "control/control_net.h"
#include "graph/backend.h"
#include "graph/runner.h"
#include "photomaker/photomaker.h"
#include "pipeline/denoro_context.h"
#include "pipeline/lora.h"
#include "util/log.h"

#include <map>
#include <set>

namespace {

void add_part(std::vector<ModelSetPart>& parts, const char* name, ggml_backend_t backend,
              std::vector<ggml_tensor*> tensors) {
    ModelSetPart p;
    p.name    = name;
    p.backend = backend;
    p.tensors = std::move(tensors);
    p.bytes   = dn_params_alloc_bytes(backend, p.tensors);
    parts.push_back(std::move(p));
}

// The distinct tensors of a part's name map (a tensor may be registered under two names).
std::vector<ggml_tensor*> distinct(const std::map<std::string, ggml_tensor*>& named) {
    std::set<ggml_tensor*> seen;
    std::vector<ggml_tensor*> out;
    for (const auto& kv : named) {
        if (kv.second != NULL && seen.insert(kv.second).second) {
            out.push_back(kv.second);
        }
    }
    return out;
}

std::vector<ggml_tensor*> runner_tensors(GGMLRunner& r) {
    std::vector<ggml_tensor*> out;
    for (ggml_tensor* t = ggml_get_first_tensor(r.params_ctx); t != NULL; t = ggml_get_next_tensor(r.params_ctx, t)) {
        out.push_back(t);
    }
    return out;
}

void add_runner(std::vector<ModelSetPart>& parts, const char* name, GGMLRunner* r) {
    if (r != NULL) {
        add_part(parts, name, r->backend, runner_tensors(*r));
    }
}

// Bytes of `t` with its rows stored as `wtype`, when that is narrower and the rows hold whole blocks.
size_t tensor_bytes_as(ggml_tensor* t, ggml_type wtype, size_t bytes) {
    if (ggml_n_dims(t) != 2 || t->ne[0] % ggml_blck_size(wtype) != 0) {
        return bytes;
    }
    const size_t row_now = ggml_row_size(t->type, t->ne[0]);
    const size_t row_as  = ggml_row_size(wtype, t->ne[0]);
    if (row_as >= row_now) {
        return bytes;
    }
    return bytes - row_now * (size_t)t->ne[1] + row_as * (size_t)t->ne[1];
}

bool is_cpu_part(const ModelSetPart& p) {
    return dn_backend_is_cpu(p.backend);
}

constexpr double GIB = 1024.0 * 1024.0 * 1024.0;

}  // namespace

std::vector<ModelSetPart> dn_model_set_parts(DenoroGGML& ctx) {
    std::vector<ModelSetPart> parts;
    if (ctx.cond_stage_model) {
        std::map<std::string, ggml_tensor*> named;
        ctx.cond_stage_model->get_param_tensors(named);
        add_part(parts, "text encoders", ctx.clip_backend != NULL ? ctx.clip_backend : ctx.backend, distinct(named));
    }
    add_runner(parts, "image encoder", ctx.clip_vision.get());
    if (ctx.diffusion_model) {
        std::map<std::string, ggml_tensor*> named;
        ctx.diffusion_model->get_param_tensors(named);
        add_part(parts, "diffusion model", ctx.backend, distinct(named));
    }
    add_runner(parts, "autoencoder", ctx.first_stage_model.get());
    add_runner(parts, "TAESD", ctx.taesd_first_stage.get());
    add_runner(parts, "ControlNet", ctx.control_net.get());
    add_runner(parts, "PhotoMaker ID encoder", ctx.pmid_model.get());
    add_runner(parts, "PhotoMaker LoRA", ctx.pmid_lora.get());
    return parts;
}

ModelSetBytes dn_model_set_bytes(const std::vector<ModelSetPart>& parts) {
    ModelSetBytes total;
    for (const ModelSetPart& p : parts) {
        (is_cpu_part(p) ? total.ram : total.vram) += p.bytes;
    }
    return total;
}

ModelSetBytes dn_model_set_bytes_as(const std::vector<ModelSetPart>& parts, ggml_type wtype) {
    ModelSetBytes total;
    for (const ModelSetPart& p : parts) {
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(p.backend);
        const size_t align              = ggml_backend_buft_get_alignment(buft);
        size_t bytes                    = 0;
        for (ggml_tensor* t : p.tensors) {
            if (t != NULL && t->data == NULL && t->view_src == NULL) {
                bytes += GGML_PAD(tensor_bytes_as(t, wtype, ggml_backend_buft_get_alloc_size(buft, t)), align);
            }
        }
        (is_cpu_part(p) ? total.ram : total.vram) += bytes;
    }
    return total;
}

bool dn_model_set_fits(const std::vector<ModelSetPart>& parts, size_t ram_available, size_t vram_available) {
    const ModelSetBytes need = dn_model_set_bytes(parts);
    auto fits                = [&](const ModelSetBytes& b) {
        return (ram_available == 0 || b.ram <= ram_available) && (vram_available == 0 || b.vram <= vram_available);
    };
    if (fits(need)) {
        return true;
    }
    const bool ram_short      = ram_available != 0 && need.ram > ram_available;
    const size_t need_short   = ram_short ? need.ram : need.vram;
    const size_t avail_short  = ram_short ? ram_available : vram_available;
    std::string breakdown;
    for (const ModelSetPart& p : parts) {
        if (p.bytes == 0 || is_cpu_part(p) != ram_short) {
            continue;
        }
        char item[128];
        snprintf(item, sizeof(item), "%s%s %.2f GB", breakdown.empty() ? "" : ", ", p.name.c_str(), p.bytes / GIB);
        breakdown += item;
    }
    const struct {
        ggml_type type;
        const char* name;
    } smaller[] = {{GGML_TYPE_F16, "F16"}, {GGML_TYPE_Q8_0, "Q8_0"}, {GGML_TYPE_Q4_0, "Q4_0"}};
    const char* suggestion = NULL;
    for (const auto& s : smaller) {
        const ModelSetBytes as = dn_model_set_bytes_as(parts, s.type);
        if (as.ram + as.vram < need.ram + need.vram && fits(as)) {
            suggestion = s.name;
            break;
        }
    }
    if (suggestion != NULL) {
        LOG_ERROR("the model set's weights take %.2f GB of %s (%s) but only %.2f GB of memory is available; "
                  "choose a smaller weightType such as Type.%s",
                  need_short / GIB, ram_short ? "RAM" : "device memory", breakdown.c_str(), avail_short / GIB,
                  suggestion);
    } else {
        LOG_ERROR("the model set's weights take %.2f GB of %s (%s) but only %.2f GB of memory is available, "
                  "too little even with weightType Type.Q4_0",
                  need_short / GIB, ram_short ? "RAM" : "device memory", breakdown.c_str(), avail_short / GIB);
    }
    return false;
}

bool dn_check_model_set_memory(DenoroGGML& ctx) {
    const std::vector<ModelSetPart> parts = dn_model_set_parts(ctx);
    const ModelSetBytes need              = dn_model_set_bytes(parts);
    ctx.model_set_bytes                   = need.ram + need.vram;
    size_t ram = ctx.memory_limit, vram = ctx.memory_limit;
    if (ctx.memory_limit == 0) {
        ram  = dn_available_ram();
        vram = dn_backend_is_cpu(ctx.backend) ? 0 : dn_backend_available_memory(ctx.backend);
    }
    return dn_model_set_fits(parts, ram, vram);
}
