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

// ---------------------------------------------------------------------------
// Prompt tags

namespace {

const char k_tag_open[]   = "<lora:";
const size_t k_tag_open_n = sizeof(k_tag_open) - 1;

// The leftmost tag at or after `from`, as a search for
// "<lora:([^:]+):([^>]+)>" finds it: the name runs to the first ':' after the
// opening and must not be empty, the multiplier to the first '>' after that
// and must not be empty. [start, end) is the whole tag.
bool find_lora_tag(const std::string& s, size_t from, size_t& start, size_t& end, std::string& name,
                   std::string& mult) {
    size_t p = s.find(k_tag_open, from);
    while (p != std::string::npos) {
        const size_t name_begin = p + k_tag_open_n;
        const size_t colon      = s.find(':', name_begin);
        if (colon != std::string::npos && colon > name_begin) {
            const size_t gt = s.find('>', colon + 1);
            if (gt != std::string::npos && gt > colon + 1) {
                start = p;
                end   = gt + 1;
                name  = s.substr(name_begin, colon - name_begin);
                mult  = s.substr(colon + 1, gt - colon - 1);
                return true;
            }
            if (gt == std::string::npos) {
                return false;  // no '>' anywhere further on: no later opening can match either
            }
        } else if (colon == std::string::npos) {
            return false;
        }
        p = s.find(k_tag_open, p + 1);
    }
    return false;
}

}  // namespace

std::pair<std::unordered_map<std::string, float>, std::string> extract_and_remove_lora(std::string prompt) {
    std::unordered_map<std::string, float> loras;
    size_t from = 0;
    size_t start = 0, end = 0;
    std::string name, mult;
    while (find_lora_tag(prompt, from, start, end, name, mult)) {
        float value = 0.0f;
        try {
            value = std::stof(mult);
        } catch (const std::exception&) {
            LOG_ERROR("lora '%s': the multiplier \"%s\" is not a number", name.c_str(), mult.c_str());
            throw;
        }
        prompt.erase(start, end - start);
        // Removing a tag joins the text on both sides, which can complete an
        // opening that starts at most five bytes before the cut. An opening
        // further back can only match now when its name ran into this tag,
        // which needs the tag's own name to begin with '>' (otherwise that
        // earlier opening would have matched first): search from the start then.
        const bool name_starts_with_gt = !name.empty() && name[0] == '>';
        from = name_starts_with_gt ? 0 : (start >= k_tag_open_n - 1 ? start - (k_tag_open_n - 1) : 0);
        if (value != 0.0f) {  // NaN is not 0
            auto it = loras.find(name);
            if (it == loras.end()) {
                loras[name] = value;
            } else {
                it->second += value;
            }
        }
    }
    return std::make_pair(loras, prompt);
}

bool is_safe_lora_name(const std::string& name) {
    if (name.empty()) {
        return false;
    }
    if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos) {
        return false;
    }
    return name.find("..") == std::string::npos;
}

std::string lora_prefixed_name(const std::string& s) {
    return "lora." + s;
}

// ---------------------------------------------------------------------------
// LoraModel

// Nodes one update adds at most: views of up and down, transpose, copy,
// optional cast, product, transpose, copy, reshape, scale, and either the add
// or the row gather, reshape, add and copy-back of a converted weight.
constexpr size_t DN_LORA_NODES_PER_UPDATE = 16;

size_t LoraModel::updates_per_graph() {
    return (DN_MAX_GRAPH_SIZE - 8) / DN_LORA_NODES_PER_UPDATE;
}

LoraModel::LoraModel(ggml_backend_t backend, ggml_type wtype, const std::string& file_path, const std::string& prefix)
    : GGMLRunner(backend, wtype), file_path(file_path) {
    try {
        load_failed = !loader.init_from_file(file_path, prefix);
    } catch (const std::exception& e) {
        LOG_ERROR("lora: cannot read '%s': %s", file_path.c_str(), e.what());
        load_failed = true;
    }
}

bool LoraModel::collect_lora_tensor(const TensorStorage& record, ggml_tensor** dst) {
    const std::string& name = record.name;
    if (filter_ && name.find("lora") == std::string::npos) {
        return true;
    }
    if (!collecting_) {
        auto it = lora_tensors.find(name);
        if (it != lora_tensors.end()) {
            *dst = it->second;
        }
        return true;
    }
    if (!dn_ggml_type_is_valid(record.type)) {
        LOG_WARN("lora: tensor '%s' has a type this build cannot read; skipped", name.c_str());
        return true;
    }
    int n_dims = record.dim_count < 1 ? 1 : record.dim_count;
    if (n_dims > GGML_MAX_DIMS) {
        for (int i = GGML_MAX_DIMS; i < DN_MAX_DIMS; i++) {
            if (record.shape[i] != 1) {
                LOG_WARN("lora: tensor '%s' has more than %d dimensions; skipped", name.c_str(), GGML_MAX_DIMS);
                return true;
            }
        }
        n_dims = GGML_MAX_DIMS;
    }
    uint64_t nbytes = 0;
    if (!record.checked_nbytes(&nbytes)) {
        LOG_ERROR("lora: tensor '%s' has an invalid shape", name.c_str());
        return false;
    }
    if (ggml_get_mem_size(params_ctx) - ggml_used_mem(params_ctx) < ggml_tensor_overhead()) {
        LOG_ERROR("lora: '%s' holds more tensors than one LoRA may (%zu)", file_path.c_str(),
                  (size_t)DN_MAX_PARAMS_TENSOR_NUM);
        return false;
    }
    // The merge works in F32 or F16; other stored types are widened on load.
    const ggml_type type = (record.type == GGML_TYPE_F16) ? GGML_TYPE_F16 : GGML_TYPE_F32;
    int64_t ne[GGML_MAX_DIMS] = {1, 1, 1, 1};
    for (int i = 0; i < n_dims; i++) {
        ne[i] = record.shape[i];
    }
    ggml_tensor* t = ggml_new_tensor(params_ctx, type, n_dims, ne);
    lora_tensors[name]     = t;
    lora_tensor_dims[name] = record.dim_count < 1 ? 1 : record.dim_count;
    return true;
}

bool LoraModel::make_tensors(bool filter) {
    if (made_) {
        return true;
    }
    LOG_INFO("loading LoRA from '%s'", file_path.c_str());
    if (load_failed) {
        LOG_ERROR("init lora model loader from file failed: '%s'", file_path.c_str());
        return false;
    }
    filter_ = filter;
    auto cb = [this](const TensorStorage& record, ggml_tensor** dst) { return collect_lora_tensor(record, dst); };
    try {
        collecting_ = true;
        if (!loader.load_tensors(cb, backend)) {
            LOG_ERROR("lora: reading the tensor list of '%s' failed", file_path.c_str());
            return false;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("lora: loading '%s' failed: %s", file_path.c_str(), e.what());
        return false;
    }
    made_ = true;
    return true;
}

bool LoraModel::load_from_file(bool filter) {
    if (!make_tensors(filter)) {
        return false;
    }
    auto cb = [this](const TensorStorage& record, ggml_tensor** dst) { return collect_lora_tensor(record, dst); };
    try {
        if (!alloc_params_buffer()) {
            return false;
        }
        collecting_ = false;
        if (!loader.load_tensors(cb, backend)) {
            LOG_ERROR("lora: loading the tensors of '%s' failed", file_path.c_str());
            return false;
        }
    } catch (const std::exception& e) {
        LOG_ERROR("lora: loading '%s' failed: %s", file_path.c_str(), e.what());
        return false;
    }
    LOG_DEBUG("finished loaded lora");
    return true;
}

namespace {

// The merge can write this weight: it has data in memory the runner's
// backend computes on.
bool weight_reachable(ggml_tensor* w, ggml_backend_t backend) {
    if (w == NULL || w->data == NULL || w->buffer == NULL) {
        return false;
    }
    // Repacked weights are CPU memory the merge reaches through a plain copy.
    const bool host = ggml_backend_buffer_is_host(w->buffer) || dn_tensor_is_repacked(w);
    return dn_backend_is_cpu(backend) ? host : !host;
}

// F32 and F16 weights take the update directly; any other type is widened
// to F32 with a row gather and converted back with a copy.
bool weight_type_mergeable(ggml_type type) {
    if (type == GGML_TYPE_F32 || type == GGML_TYPE_F16) {
        return true;
    }
    if (!dn_ggml_type_is_valid(type)) {
        return false;
    }
    const ggml_type_traits* traits         = ggml_get_type_traits(type);
    const ggml_type_traits_cpu* cpu_traits = ggml_get_type_traits_cpu(type);
    return traits != NULL && traits->to_float != NULL && cpu_traits != NULL && cpu_traits->from_float != NULL;
}

// Outermost dimension as the file stores it.
int64_t outer_size(ggml_tensor* t, int dims) {
    if (dims < 1) {
        dims = 1;
    }
    if (dims > GGML_MAX_DIMS) {
        dims = GGML_MAX_DIMS;
    }
    return t->ne[dims - 1];
}

}  // namespace

std::vector<LoraUpdate> LoraModel::collect_updates(const std::map<std::string, ggml_tensor*>& model_tensors,
                                                   bool log_unused) {
    std::vector<LoraUpdate> updates;
    std::set<std::string> used;
    size_t unreachable = 0;
    for (const auto& kv : model_tensors) {
        const std::string& name = kv.first;
        ggml_tensor* weight     = kv.second;
        size_t pos              = name.find(".weight");
        if (pos == std::string::npos || weight == NULL) {
            continue;
        }
        std::string q = name.substr(0, pos);
        replace_all_chars(q, '.', '_');
        std::string up_name = lora_prefixed_name(q + ".lora_up.weight");
        if (lora_tensors.find(up_name) == lora_tensors.end() && q == "model_diffusion_model_output_blocks_2_2_conv") {
            q       = "model_diffusion_model_output_blocks_2_1_conv";
            up_name = lora_prefixed_name(q + ".lora_up.weight");
        }
        const std::string down_name  = lora_prefixed_name(q + ".lora_down.weight");
        const std::string alpha_name = lora_prefixed_name(q + ".alpha");
        const std::string scale_name = lora_prefixed_name(q + ".scale");
        auto up_it   = lora_tensors.find(up_name);
        auto down_it = lora_tensors.find(down_name);
        if (up_it == lora_tensors.end() || down_it == lora_tensors.end()) {
            continue;
        }
        ggml_tensor* up   = up_it->second;
        ggml_tensor* down = down_it->second;
        LoraUpdate u;
        u.weight_name = name;
        u.weight      = weight;
        u.up          = up;
        u.down        = down;
        u.rank        = outer_size(down, lora_tensor_dims[down_name]);
        u.s_up        = outer_size(up, lora_tensor_dims[up_name]);
        const int64_t n_up   = ggml_nelements(up);
        const int64_t n_down = ggml_nelements(down);
        // up is [rank, s_up] and down [elements / rank, rank]: the product has
        // s_up * (down elements / rank) elements, which must be the weight's.
        const bool fits = u.rank > 0 && u.s_up > 0 && n_up / u.s_up == u.rank && n_down % u.rank == 0 &&
                          n_down / u.rank <= INT64_MAX / u.s_up && u.s_up * (n_down / u.rank) == ggml_nelements(weight);
        if (!fits) {
            LOG_WARN("lora: the update %s (%lld x %lld) does not fit %s (%lld elements); skipped", q.c_str(),
                     (long long)u.s_up, (long long)(u.rank > 0 ? n_down / u.rank : 0), name.c_str(),
                     (long long)ggml_nelements(weight));
            continue;
        }
        if (!weight_type_mergeable(weight->type)) {
            LOG_WARN("lora: %s has weight type %s, which cannot take an update; skipped", name.c_str(),
                     ggml_type_name(weight->type));
            continue;
        }
        if (!weight_reachable(weight, backend)) {
            unreachable++;
            continue;
        }
        float factor = 1.0f;
        auto scale_it = lora_tensors.find(scale_name);
        auto alpha_it = lora_tensors.find(alpha_name);
        if (scale_it != lora_tensors.end()) {
            if (!read_tensor_scalar(scale_it->second, &factor)) {
                continue;
            }
        } else if (alpha_it != lora_tensors.end()) {
            float alpha = 0.0f;
            if (!read_tensor_scalar(alpha_it->second, &alpha)) {
                continue;
            }
            factor = alpha / (float)u.rank;
        }
        if (!std::isfinite(factor)) {
            // A NaN or infinite factor would destroy the weight for good.
            LOG_WARN("lora: the scale of %s is not a finite number; skipped", q.c_str());
            continue;
        }
        u.factor = factor;
        used.insert(up_name);
        used.insert(down_name);
        used.insert(alpha_name);
        used.insert(scale_name);
        updates.push_back(u);
    }
    if (unreachable > 0) {
        LOG_WARN("lora: %zu weights are not in memory the merge can write (freed or on another device); skipped",
                 unreachable);
    }
    if (log_unused) {
        size_t applied = 0;
        for (const auto& kv : lora_tensors) {
            if (used.find(kv.first) == used.end()) {
                LOG_WARN("unused lora tensor %s", kv.first.c_str());
            } else {
                applied++;
            }
        }
        if (applied != lora_tensors.size()) {
            LOG_WARN("Only (%lu / %lu) LoRA tensors have been applied", (unsigned long)applied,
                     (unsigned long)lora_tensors.size());
        } else {
            LOG_DEBUG("(%lu / %lu) LoRA tensors applied successfully", (unsigned long)applied,
                      (unsigned long)lora_tensors.size());
        }
    }
    return updates;
}

ggml_cgraph* LoraModel::build_lora_graph(const std::vector<LoraUpdate>& updates, size_t begin, size_t end) {
    ggml_cgraph* gf = new_graph();
    zero_index      = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, 1);
    set_backend_tensor_data(zero_index, zero_index_data.data());
    ggml_build_forward_expand(gf, zero_index);

    for (size_t i = begin; i < end && i < updates.size(); i++) {
        const LoraUpdate& u = updates[i];
        ggml_tensor* weight = u.weight;
        const int64_t n_down = ggml_nelements(u.down);

        ggml_tensor* up   = ggml_reshape_2d(compute_ctx, u.up, ggml_nelements(u.up) / u.s_up, u.s_up);
        ggml_tensor* down = ggml_reshape_2d(compute_ctx, u.down, n_down / u.rank, u.rank);
        down              = ggml_cont(compute_ctx, ggml_transpose(compute_ctx, down));  // [rank, elements / rank]
        if (down->type != GGML_TYPE_F32) {
            down = ggml_cast(compute_ctx, down, GGML_TYPE_F32);
        }
        ggml_tensor* updown = ggml_mul_mat(compute_ctx, up, down);  // [s_up, elements / rank]
        updown              = ggml_cont(compute_ctx, ggml_transpose(compute_ctx, updown));
        updown              = ggml_reshape(compute_ctx, updown, weight);
        GGML_ASSERT(ggml_nelements(updown) == ggml_nelements(weight));  // checked by collect_updates
        updown = ggml_scale_inplace(compute_ctx, updown, u.factor * multiplier);

        ggml_tensor* result = NULL;
        if (weight->type == GGML_TYPE_F32 || weight->type == GGML_TYPE_F16) {
            result = ggml_add_inplace(compute_ctx, weight, updown);
        } else {
            ggml_tensor* flat  = ggml_view_1d(compute_ctx, weight, ggml_nelements(weight), 0);
            ggml_tensor* value = ggml_get_rows(compute_ctx, flat, zero_index);
            value              = ggml_reshape(compute_ctx, value, weight);
            value              = ggml_add_inplace(compute_ctx, value, updown);
            result             = ggml_cpy(compute_ctx, value, weight);
        }
        ggml_build_forward_expand(gf, result);
    }
    return gf;
}

bool LoraModel::apply(std::map<std::string, ggml_tensor*> model_tensors, int n_threads) {
    std::vector<LoraUpdate> updates = collect_updates(model_tensors, true);
    return apply_updates(updates, n_threads);
}

namespace {

// Plain host copies of the repacked weights of a group of updates: the merge graph reads and
// writes the copies, which then go back whole (and are repacked again).
struct StagedWeights {
    ggml_context* ctx = NULL;
    std::vector<std::vector<uint8_t>> bytes;
    std::vector<std::pair<ggml_tensor*, ggml_tensor*>> pairs;  // (weight, its copy)
    ~StagedWeights() {
        if (ctx != NULL) {
            ggml_free(ctx);
        }
    }

    // Points every repacked weight of `part` at a plain copy of it. False (ERROR line) when a
    // copy cannot be made.
    bool stage(std::vector<LoraUpdate>& part) {
        size_t count = 0;
        for (const LoraUpdate& u : part) {
            count += dn_tensor_is_repacked(u.weight) ? 1 : 0;
        }
        if (count == 0) {
            return true;
        }
        ggml_init_params params = {count * ggml_tensor_overhead(), NULL, true};
        ctx                     = ggml_init(params);
        if (ctx == NULL) {
            LOG_ERROR("lora: no memory for the copies of the repacked weights");
            return false;
        }
        bytes.reserve(count);
        for (LoraUpdate& u : part) {
            if (!dn_tensor_is_repacked(u.weight)) {
                continue;
            }
            try {
                bytes.emplace_back(ggml_nbytes(u.weight));
            } catch (const std::bad_alloc&) {
                LOG_ERROR("lora: not enough memory to copy the weight %s", u.weight_name.c_str());
                return false;
            }
            if (!dn_tensor_get_plain(u.weight, bytes.back().data(), bytes.back().size())) {
                return false;
            }
            ggml_tensor* copy = ggml_dup_tensor(ctx, u.weight);
            copy->data        = bytes.back().data();
            ggml_set_name(copy, u.weight->name);
            pairs.emplace_back(u.weight, copy);
            u.weight = copy;
        }
        return true;
    }

    void write_back() {
        for (auto& p : pairs) {
            ggml_backend_tensor_set(p.first, p.second->data, 0, ggml_nbytes(p.first));
        }
    }
};

}  // namespace

bool LoraModel::apply_updates(const std::vector<LoraUpdate>& updates, int n_threads) {
    const size_t step = updates_per_graph();
    for (size_t begin = 0; begin < updates.size(); begin += step) {
        const size_t end = begin + step < updates.size() ? begin + step : updates.size();
        std::vector<LoraUpdate> part(updates.begin() + begin, updates.begin() + end);
        StagedWeights staged;
        if (!staged.stage(part)) {
            LOG_ERROR("lora: merging '%s' failed", file_path.c_str());
            return false;
        }
        auto get_graph = [this, &part]() -> ggml_cgraph* {
            return build_lora_graph(part, 0, part.size());
        };
        if (!compute(get_graph, n_threads, true)) {
            LOG_ERROR("lora: merging '%s' failed", file_path.c_str());
            return false;
        }
        staged.write_back();
    }
    return true;
}

size_t LoraMergeState::saved_bytes() const {
    size_t n = 0;
    for (const auto& kv : weights) {
        n += kv.second.bytes.size();
    }
    return n;
}

// ---------------------------------------------------------------------------
// The context's side: finding, merging and taking out LoRA files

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
