// The LoRA runner: the low-rank tensors of one file and their merge into a
// context's weights.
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

// Nodes one update adds at most: views of up and down, transpose, copy,
// optional cast, product, transpose, copy, reshape, scale, and either the add
// or the row gather, reshape, add and copy-back of a converted weight.
constexpr size_t DN_LORA_NODES_PER_UPDATE = 16;

// Eight nodes are held back for what a graph contains once, such as the shared index tensor. If
// the limit were 1024, a graph would take (1024 - 8) / 16 = 63 updates. Adding operations to
// build_lora_graph means checking the 16 again.
size_t LoraModel::updates_per_graph() {
    return (DN_MAX_GRAPH_SIZE - 8) / DN_LORA_NODES_PER_UPDATE;
}

// A file that cannot be opened does not make construction throw. The failure is remembered, and
// load_from_file returns false because of it.
LoraModel::LoraModel(ggml_backend_t backend, ggml_type wtype, const std::string& file_path, const std::string& prefix)
    : GGMLRunner(backend, wtype), file_path(file_path) {
    try {
        load_failed = !loader.init_from_file(file_path, prefix);
    } catch (const std::exception& e) {
        LOG_ERROR("lora: cannot read '%s': %s", file_path.c_str(), e.what());
        load_failed = true;
    }
}

// Serves as callback for both passes of load_from_file. While collecting, it creates an empty
// tensor per usable record and leaves `dst` alone; afterwards it looks the tensor up and points
// `dst` at it. Records skipped in the first pass are not found in the second, so their `dst` stays
// untouched. True covers skipped records as well; false is for an invalid shape or too many
// tensors.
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
        // Extra dimensions are tolerated when they are all 1: [3, 3, 320, 4, 1] is kept as [3, 3,
        // 320, 4].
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
    // Room for the header is checked first because ggml_new_tensor does not return an ordinary
    // error when its context is full.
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
    // The file's own dimension count is kept beside the tensor, because ggml pads shapes with ones
    // and cannot tell a trailing 1 from padding. outer_size depends on it.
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
    // A weight whose parameters were released has no data or buffer and is left out instead of
    // being written through a dead pointer.
    if (w == NULL || w->data == NULL || w->buffer == NULL) {
        return false;
    }
    // Repacked weights are CPU memory the merge reaches through a plain copy.
    const bool host = ggml_backend_buffer_is_host(w->buffer) || dn_tensor_is_repacked(w);
    // Memory and backend must match in kind: a CPU merge needs host memory, any other backend
    // needs memory that is not host memory. Weights kept in host memory while the runner computes
    // elsewhere are therefore skipped.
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
    // Both directions are required: to_float to widen the weight before the addition and
    // from_float to store the sum in the original type.
    const ggml_type_traits* traits         = ggml_get_type_traits(type);
    const ggml_type_traits_cpu* cpu_traits = ggml_get_type_traits_cpu(type);
    return traits != NULL && traits->to_float != NULL && cpu_traits != NULL && cpu_traits->from_float != NULL;
}

// Outermost dimension as the file stores it.
int64_t outer_size(ggml_tensor* t, int dims) {
    // Counts outside 1..4 are clamped, which fits records whose surplus dimensions were dropped on
    // load. For a down tensor [320, 1] with two stored dimensions this returns 1, the rank; judged
    // by its non-trivial dimensions it would have given 320.
    if (dims < 1) {
        dims = 1;
    }
    if (dims > GGML_MAX_DIMS) {
        dims = GGML_MAX_DIMS;
    }
    return t->ne[dims - 1];
}

}  // namespace

// Pairs each model weight with the up and down tensors of its name and works out the factor,
// without changing any weight. Whatever does not fit is skipped and the rest still merge, so a
// LoRA may apply in part or not at all. The updates point into this object's tensors, so they are
// valid only as long as it and its parameter buffer are.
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
        // LoRA keys use underscores where the model uses dots: "a.b.weight" is looked up as
        // "lora.a_b.lora_up.weight".
        std::string q = name.substr(0, pos);
        replace_all_chars(q, '.', '_');
        std::string up_name = lora_prefixed_name(q + ".lora_up.weight");
        // This convolution is known under two indices. The other one is tried only when the file
        // has nothing under the model's own name.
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
        // Counted and reported once at the end, since released or offloaded weights tend to come
        // in large numbers.
        if (!weight_reachable(weight, backend)) {
            unreachable++;
            continue;
        }
        // A stored scale is used as it is and wins over alpha. Otherwise alpha is divided by the
        // rank: alpha 2 at rank 4 gives 0.5. With neither present the factor is 1.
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
        // The alpha and scale names are marked whether or not the file has them. That is harmless,
        // because the report below walks only the tensors that were loaded, and it keeps an alpha
        // overruled by a scale from being listed as unused.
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

// Builds one graph that adds updates [begin, end) to their weights in place. It reads `multiplier`
// as it builds, so that must be set before the merge starts. The caller keeps the range within
// updates_per_graph.
ggml_cgraph* LoraModel::build_lora_graph(const std::vector<LoraUpdate>& updates, size_t begin, size_t end) {
    ggml_cgraph* gf = new_graph();
    zero_index      = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, 1);
    set_backend_tensor_data(zero_index, zero_index_data.data());
    // The index is expanded into the graph by itself, so it is part of it even when all the
    // weights are F32 or F16 and nothing gathers rows.
    ggml_build_forward_expand(gf, zero_index);

    for (size_t i = begin; i < end && i < updates.size(); i++) {
        const LoraUpdate& u = updates[i];
        ggml_tensor* weight = u.weight;
        const int64_t n_down = ggml_nelements(u.down);

        // Convolution tensors are flattened to matrices here; the file's outer dimension stays the
        // second one and all others fold into the first.
        ggml_tensor* up   = ggml_reshape_2d(compute_ctx, u.up, ggml_nelements(u.up) / u.s_up, u.s_up);
        ggml_tensor* down = ggml_reshape_2d(compute_ctx, u.down, n_down / u.rank, u.rank);
        down              = ggml_cont(compute_ctx, ggml_transpose(compute_ctx, down));  // [rank, elements / rank]
        // An F16 file gives an F16 `down`, while the second operand of the product is wanted in
        // F32. `up` can stay in F16.
        if (down->type != GGML_TYPE_F32) {
            down = ggml_cast(compute_ctx, down, GGML_TYPE_F32);
        }
        // With rank 4, up [4, 1280] times the transposed down [4, 320] gives [1280, 320]. The
        // transpose turns it into [320, 1280], the element order of the weight, and ggml_cont
        // makes it contiguous, without which the reshape is not allowed.
        ggml_tensor* updown = ggml_mul_mat(compute_ctx, up, down);  // [s_up, elements / rank]
        updown              = ggml_cont(compute_ctx, ggml_transpose(compute_ctx, updown));
        updown              = ggml_reshape(compute_ctx, updown, weight);
        GGML_ASSERT(ggml_nelements(updown) == ggml_nelements(weight));  // checked by collect_updates
        // The file's own factor and the requested multiplier meet here: 0.5 * 0.8 scales the
        // update by 0.4. A negative multiplier subtracts it, which is how remove_recorded works.
        updown = ggml_scale_inplace(compute_ctx, updown, u.factor * multiplier);

        ggml_tensor* result = NULL;
        if (weight->type == GGML_TYPE_F32 || weight->type == GGML_TYPE_F16) {
            result = ggml_add_inplace(compute_ctx, weight, updown);
        } else {
            // The weight is viewed as a single row with all its elements, so gathering row 0
            // yields the whole of it in F32. After the addition the copy converts the sum back to
            // the weight's type, which rounds again for quantized types.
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
    // Holds tensor headers only. The data of the copies lies in `bytes`, so this object has to
    // outlive the computation that uses them.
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
        // The last member turns off data allocation, so the context needs room for `count` headers
        // and nothing more.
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
            // The copy has the weight's type and shape but no memory yet; it is pointed at the
            // bytes just read. Changing `u.weight` sends the graph to the copy, while `pairs`
            // remembers the real weight for write_back.
            copy->data        = bytes.back().data();
            ggml_set_name(copy, u.weight->name);
            pairs.emplace_back(u.weight, copy);
            u.weight = copy;
        }
        return true;
    }

    // To be called only after the graph has succeeded; before that the real weights are still
    // unchanged. Each weight is written over its full size, since a repacked layout cannot be
    // patched in pieces.
    void write_back() {
        for (auto& p : pairs) {
            ggml_backend_tensor_set(p.first, p.second->data, 0, ggml_nbytes(p.first));
        }
    }
};

}  // namespace

// Merges in groups that fit one graph, each with its own staged copies, so only one group's plain
// copies are in memory at a time. An empty list succeeds. Groups finished before a failure stay
// merged, so a caller that wants to undo them must hold the earlier bytes, as merge_recorded does
// for the weights it saves.
bool LoraModel::apply_updates(const std::vector<LoraUpdate>& updates, int n_threads) {
    const size_t step = updates_per_graph();
    for (size_t begin = 0; begin < updates.size(); begin += step) {
        const size_t end = begin + step < updates.size() ? begin + step : updates.size();
        // `part` is a copy of the group, so staging can redirect its weight pointers while the
        // caller's list keeps naming the real weights.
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

