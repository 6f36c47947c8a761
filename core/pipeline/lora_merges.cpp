// The context's side of LoRA: finding the files the prompt names, merging
// them into the weights and taking out those the next prompt leaves out.
#include "pipeline/lora.h"

#include "ggml-cpu.h"
#include "graph/backend.h"
#include "graph/graph_helpers.h"
#include "graph/weight_repack.h"
#include "pipeline/denoro_context.h"
#include "util/log.h"
#include "util/strings.h"

#include <cmath>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>

namespace {

// The file of a LoRA name in the LoRA directory ("" with a WARN or ERROR line
// when the name is refused or no file exists).
std::string find_lora_file(const std::string& lora_dir, const std::string& lora_name) {
    if (!is_safe_lora_name(lora_name)) {
        LOG_ERROR("lora name '%s' refused: it must be a file name inside the LoRA directory", lora_name.c_str());
        return "";
    }
    if (lora_dir.empty()) {
        LOG_WARN("no LoRA directory given: lora '%s' skipped", lora_name.c_str());
        return "";
    }
    const std::string st_path   = path_join(lora_dir, lora_name + ".safetensors");
    const std::string ckpt_path = path_join(lora_dir, lora_name + ".ckpt");
    if (file_exists(st_path)) {
        return st_path;
    }
    if (file_exists(ckpt_path)) {
        return ckpt_path;
    }
    LOG_WARN("can not find %s or %s for lora %s", st_path.c_str(), ckpt_path.c_str(), lora_name.c_str());
    return "";
}

float seconds_since(int64_t t0) {
    return (float)(ggml_time_ms() - t0) / 1000.0f;
}

}  // namespace

bool DenoroGGML::apply_lora(const std::string& lora_name, float multiplier) {
    const int64_t t0       = ggml_time_ms();
    const std::string path = find_lora_file(lora_dir, lora_name);
    if (path.empty()) {
        return false;
    }
    LoraModel lora(backend, model_wtype, path, "");
    if (!lora.load_from_file(false)) {
        LOG_WARN("load lora tensors from %s failed", path.c_str());
        return false;
    }
    lora.multiplier = multiplier;
    const bool ok   = lora.apply(tensors, n_threads);
    lora.free_params_buffer();
    if (!ok) {
        return false;
    }
    LOG_INFO("lora '%s' applied, taking %.2fs", lora_name.c_str(), seconds_since(t0));
    return true;
}

namespace {

// Merges `delta` of one LoRA into the context's weights, saving the original
// bytes of each weight it touches for the first time. False when nothing was
// merged (the reason is logged).
bool merge_recorded(DenoroGGML& ctx, LoraMergeState& state, const std::string& lora_name, float delta) {
    const int64_t t0       = ggml_time_ms();
    const std::string path = find_lora_file(ctx.lora_dir, lora_name);
    if (path.empty()) {
        return false;
    }
    LoraModel lora(ctx.backend, ctx.model_wtype, path, "");
    if (!lora.load_from_file(false)) {
        LOG_WARN("load lora tensors from %s failed", path.c_str());
        return false;
    }
    std::vector<LoraUpdate> updates = lora.collect_updates(ctx.tensors, true);
    std::vector<std::string> fresh;  // weights saved by this call
    try {
        for (const LoraUpdate& u : updates) {
            if (state.weights.count(u.weight_name) != 0) {
                continue;
            }
            LoraMergeState::Saved saved;
            saved.tensor = u.weight;
            saved.bytes.resize(ggml_nbytes(u.weight));
            if (!dn_tensor_get_plain(u.weight, saved.bytes.data(), saved.bytes.size())) {
                LOG_ERROR("lora '%s': the weight %s cannot be read back; not applied", lora_name.c_str(),
                          u.weight_name.c_str());
                for (const auto& name : fresh) {
                    state.weights.erase(name);
                }
                return false;
            }
            state.weights.emplace(u.weight_name, std::move(saved));
            fresh.push_back(u.weight_name);
        }
    } catch (const std::bad_alloc&) {
        LOG_ERROR("lora '%s': not enough memory to keep the original weights; not applied", lora_name.c_str());
        for (const auto& name : fresh) {
            state.weights.erase(name);
        }
        return false;
    }
    lora.multiplier = delta;
    if (!lora.apply_updates(updates, ctx.n_threads)) {
        // Weights nothing else had changed go back to their saved bytes.
        for (const auto& name : fresh) {
            auto it = state.weights.find(name);
            ggml_backend_tensor_set(it->second.tensor, it->second.bytes.data(), 0, it->second.bytes.size());
            state.weights.erase(it);
        }
        return false;
    }
    for (const LoraUpdate& u : updates) {
        state.weights[u.weight_name].loras.insert(lora_name);
    }
    if (!fresh.empty()) {
        LOG_DEBUG("lora: %.2f MB of original weights kept for taking LoRAs out again",
                  state.saved_bytes() / (1024.0 * 1024.0));
    }
    lora.free_params_buffer();
    LOG_INFO("lora '%s' applied, taking %.2fs", lora_name.c_str(), seconds_since(t0));
    return true;
}

// Takes a merged LoRA out: weights only it changed get their saved bytes
// back; weights other merged LoRAs change as well get the negative
// multiplier merged (which needs the file). False, with nothing changed,
// when the file is needed and cannot be loaded.
bool remove_recorded(DenoroGGML& ctx, LoraMergeState& state, const std::string& lora_name, float merged) {
    const int64_t t0 = ggml_time_ms();
    std::vector<std::string> sole;
    std::map<std::string, ggml_tensor*> shared;
    for (const auto& kv : state.weights) {
        if (kv.second.loras.count(lora_name) == 0) {
            continue;
        }
        if (kv.second.loras.size() == 1) {
            sole.push_back(kv.first);
        } else {
            shared[kv.first] = kv.second.tensor;
        }
    }
    if (!shared.empty()) {
        const std::string path = find_lora_file(ctx.lora_dir, lora_name);
        if (path.empty()) {
            LOG_WARN("lora '%s' stays merged: its file is needed to take it out", lora_name.c_str());
            return false;
        }
        LoraModel lora(ctx.backend, ctx.model_wtype, path, "");
        if (!lora.load_from_file(false)) {
            LOG_WARN("load lora tensors from %s failed", path.c_str());
            LOG_WARN("lora '%s' stays merged: its file is needed to take it out", lora_name.c_str());
            return false;
        }
        std::vector<LoraUpdate> updates = lora.collect_updates(shared, false);
        lora.multiplier                 = -merged;
        if (!lora.apply_updates(updates, ctx.n_threads)) {
            return false;
        }
        lora.free_params_buffer();
        for (auto& kv : shared) {
            state.weights[kv.first].loras.erase(lora_name);
        }
    }
    for (const auto& name : sole) {
        auto it = state.weights.find(name);
        ggml_tensor* t = it->second.tensor;
        if (t->data != NULL && t->buffer != NULL && ggml_nbytes(t) == it->second.bytes.size()) {
            ggml_backend_tensor_set(t, it->second.bytes.data(), 0, it->second.bytes.size());
        }
        state.weights.erase(it);
    }
    LOG_INFO("lora '%s' removed, taking %.2fs", lora_name.c_str(), seconds_since(t0));
    return true;
}

}  // namespace

void DenoroGGML::apply_loras(const std::unordered_map<std::string, float>& requested_in) {
    const int64_t t0 = ggml_time_ms();
    if (!lora_state) {
        lora_state = std::make_shared<LoraMergeState>();
    }

    std::unordered_map<std::string, float> requested;
    if (!requested_in.empty() && lora_dir.empty()) {
        LOG_WARN("no LoRA directory given: %zu LoRA tag(s) in the prompt ignored", requested_in.size());
    } else {
        for (const auto& kv : requested_in) {
            if (!is_safe_lora_name(kv.first)) {
                LOG_ERROR("lora name '%s' refused: it must be a file name inside the LoRA directory",
                          kv.first.c_str());
                continue;
            }
            if (!std::isfinite(kv.second)) {
                LOG_WARN("lora '%s': multiplier %f is not a finite number; not applied", kv.first.c_str(),
                         kv.second);
                continue;
            }
            requested[kv.first] = kv.second;
        }
    }

    if (!requested.empty() && model_wtype != GGML_TYPE_F32 && model_wtype != GGML_TYPE_F16) {
        LOG_WARN("In quantized models when applying LoRA, the images have poor quality.");
    }
    LOG_INFO("Attempting to apply %lu LoRAs", (unsigned long)requested.size());

    // LoRAs no longer asked for come out first.
    std::vector<std::pair<std::string, float>> removals;
    for (const auto& kv : applied_loras) {
        if (requested.find(kv.first) == requested.end()) {
            removals.push_back(kv);
        }
    }
    // A LoRA whose file is gone can still come out once it is the only one
    // left on its weights, so retry the others' leftovers while any succeed.
    bool progress = true;
    while (!removals.empty() && progress) {
        progress = false;
        std::vector<std::pair<std::string, float>> left;
        for (const auto& kv : removals) {
            if (remove_recorded(*this, *lora_state, kv.first, kv.second)) {
                applied_loras.erase(kv.first);
                progress = true;
            } else {
                left.push_back(kv);
            }
        }
        removals.swap(left);
    }

    for (const auto& kv : requested) {
        const std::string& name = kv.first;
        auto it                 = applied_loras.find(name);
        const float merged      = it == applied_loras.end() ? 0.0f : it->second;
        const float delta       = kv.second - merged;
        if (delta == 0.0f) {
            continue;
        }
        if (!std::isfinite(delta)) {
            LOG_WARN("lora '%s': the change from %f to %f cannot be merged; it stays at %f", name.c_str(), merged,
                     kv.second, merged);
            continue;
        }
        if (merge_recorded(*this, *lora_state, name, delta)) {
            applied_loras[name] = kv.second;
        }
    }

    LOG_INFO("apply_loras completed, taking %.2fs", seconds_since(t0));
}
