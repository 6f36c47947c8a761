#include "graph/runner.h"

#include "graph/build_target.h"

#include "ggml-cpu.h"
#include "graph/backend.h"
#include "graph/graph_helpers.h"
#include "graph/q8_interleave.h"
#include "graph/weight_repack.h"
#include "graph/cpu_share.h"
#include "util/log.h"

GGMLRunner::GGMLRunner(ggml_backend_t backend, ggml_type wtype)
    : weight_type(wtype), backend(backend) {
    ggml_init_params params;
    params.mem_size = DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead();
    params.mem_buffer = NULL;
    // With no_alloc a new parameter takes only its header and its data stays NULL, which the
    // allocation code and compute later read as "not placed yet".
    params.no_alloc = true;
    params_ctx = ggml_init(params);
    GGML_ASSERT(params_ctx != NULL);
}

GGMLRunner::~GGMLRunner() {
    // This comes before ggml_free(params_ctx) because it walks the headers in that context to
    // detach them.
    free_params_buffer();
    free_compute_buffer();
    if (params_ctx != NULL) {
        ggml_free(params_ctx);
        params_ctx = NULL;
    }
    if (compute_ctx != NULL) {
        ggml_free(compute_ctx);
        compute_ctx = NULL;
    }
    pending_uploads.clear();
}

const char* GGMLRunner::memory_kind() const {
    return dn_backend_is_cpu(backend) ? "RAM" : "VRAM";
}

// Places the candidates that fit `buft` (ggml's repacking type, or the Q8_0 interleave when `q8`)
// in one new buffer of it.
bool GGMLRunner::alloc_repacked(ggml_backend_buffer_type_t buft, bool q8, ggml_backend_buffer_t* out) {
    // A missing buffer type counts as success and leaves *out NULL, so these weights end up in the
    // normal buffer.
    if (buft == NULL) {
        return true;
    }
    std::vector<ggml_tensor*> chosen;
    size_t size        = 0;
    const size_t align = ggml_backend_buft_get_alignment(buft);
    for (ggml_tensor* t : repack_candidates) {
        // Testing data == NULL keeps a weight placed by one pass from being placed again by the
        // next. Views are left out because their memory belongs to another tensor.
        if (t != NULL && t->data == NULL && t->view_src == NULL && (q8 ? dn_q8i_usable(t) : dn_repack_usable(buft, t))) {
            chosen.push_back(t);
            // Padding each size matches the steps ggml_tallocr takes below: at an alignment of 64,
            // tensors of 100 and 64 bytes need 128 + 64 = 192 bytes, not 164.
            size += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), align);
        }
    }
    if (chosen.empty()) {
        return true;
    }
    *out = ggml_backend_buft_alloc_buffer(buft, size);
    if (*out == NULL) {
        LOG_ERROR("%s alloc repacked params buffer failed (%.2f MB)", get_desc().c_str(), size / (1024.0 * 1024.0));
        return false;
    }
    ggml_backend_buffer_set_usage(*out, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
    ggml_tallocr alloc = ggml_tallocr_new(*out);
    for (ggml_tensor* t : chosen) {
        // For ggml's own type a NULL extra means that no repacked layout was chosen, so the
        // placement counts as failed; the Q8_0 interleave is not held to this.
        if (ggml_tallocr_alloc(&alloc, t) != GGML_STATUS_SUCCESS || (!q8 && t->extra == NULL)) {
            LOG_ERROR("%s: placing %s in the repacked params buffer failed", get_desc().c_str(), t->name);
            // *out stays set here, and alloc_params_buffer releases it and detaches the tensors
            // already placed.
            return false;
        }
    }
    LOG_DEBUG("%s repacked params buffer size = % 6.2f MB(%s) (%zu tensors, %s)", get_desc().c_str(),
              size / (1024.0 * 1024.0), memory_kind(), chosen.size(), ggml_backend_buft_name(buft));
    return true;
}

bool GGMLRunner::alloc_repack_buffer() {
    if (repack_candidates.empty() || !dn_backend_is_cpu(backend)) {
        return true;
    }
    // The project's interleave first: it takes Q4_0 as well where its kernel beats ggml's.
    return alloc_repacked(dn_q8i_buffer_type(), true, &params_q8_buffer) &&
           alloc_repacked(dn_repack_buffer_type(backend), false, &params_repack_buffer);
}

bool GGMLRunner::alloc_params_buffer() {
    if (params_buffer != NULL || params_repack_buffer != NULL || params_q8_buffer != NULL) {
        return true;  // already allocated (and maybe loaded): keep it
    }
    // The repacked weights go first, since ggml_backend_alloc_ctx_tensors below places just those
    // tensors whose data is still NULL.
    if (!alloc_repack_buffer()) {
        free_params_buffer();
        return false;
    }
    int num_tensors = 0, remaining = 0;
    for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t != NULL; t = ggml_get_next_tensor(params_ctx, t)) {
        num_tensors++;
        remaining += t->data == NULL ? 1 : 0;
    }
    // If the repacked buffers took every tensor, the call is skipped: ggml would have nothing to
    // allocate and return NULL, which would be taken for a failure.
    if (remaining > 0 || (params_repack_buffer == NULL && params_q8_buffer == NULL)) {  // (an empty context fails here)
        params_buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
        if (params_buffer == NULL) {
            LOG_ERROR("%s alloc params backend buffer failed, num_tensors = %i", get_desc().c_str(), num_tensors);
            // Drops the repacked buffers as well, so a failed call leaves nothing half placed and
            // can be repeated.
            free_params_buffer();
            return false;
        }
    }
    size_t size = get_params_buffer_size();
    LOG_DEBUG("%s params backend buffer size = % 6.2f MB(%s) (%i tensors)", get_desc().c_str(),
              size / (1024.0 * 1024.0), memory_kind(), num_tensors);
    return true;
}

void GGMLRunner::free_params_buffer() {
    if (params_buffer == NULL && params_repack_buffer == NULL && params_q8_buffer == NULL) {
        return;
    }
    if (params_buffer != NULL) {
        ggml_backend_buffer_free(params_buffer);
        params_buffer = NULL;
    }
    if (params_repack_buffer != NULL) {
        ggml_backend_buffer_free(params_repack_buffer);
        params_repack_buffer = NULL;
    }
    if (params_q8_buffer != NULL) {
        ggml_backend_buffer_free(params_q8_buffer);
        params_q8_buffer = NULL;
    }
    // Detach the headers from the freed memory so that nothing reads it and a
    // later alloc_params_buffer can place them again.
    for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t != NULL; t = ggml_get_next_tensor(params_ctx, t)) {
        t->buffer = NULL;
        t->data = NULL;
        t->extra = NULL;
    }
}

size_t GGMLRunner::get_params_buffer_size() {
    return (params_buffer == NULL ? 0 : ggml_backend_buffer_get_size(params_buffer)) +
           (params_repack_buffer == NULL ? 0 : ggml_backend_buffer_get_size(params_repack_buffer)) +
           (params_q8_buffer == NULL ? 0 : ggml_backend_buffer_get_size(params_q8_buffer));
}

size_t dn_params_alloc_bytes(ggml_backend_t backend, const std::vector<ggml_tensor*>& tensors) {
    if (backend == NULL) {
        return 0;
    }
    ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(backend);
    const size_t align              = ggml_backend_buft_get_alignment(buft);
    size_t total                    = 0;
    for (ggml_tensor* t : tensors) {
        if (t != NULL && t->data == NULL && t->view_src == NULL) {
            total += GGML_PAD(ggml_backend_buft_get_alloc_size(buft, t), align);
        }
    }
    return total;
}

size_t GGMLRunner::params_alloc_bytes() {
    std::vector<ggml_tensor*> all;
    for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t != NULL; t = ggml_get_next_tensor(params_ctx, t)) {
        all.push_back(t);
    }
    return dn_params_alloc_bytes(backend, all);
}

// Tensors in compute_ctx may still point into this memory, so a result has to be copied out before
// the call.
void GGMLRunner::free_compute_buffer() {
    if (compute_allocr != NULL) {
        ggml_gallocr_free(compute_allocr);
        compute_allocr = NULL;
    }
}

ggml_tensor* GGMLRunner::to_backend(ggml_tensor* t) {
    GGML_ASSERT(compute_ctx != NULL);
    // NULL passes through, so a builder can hand over an optional input without testing it.
    if (t == NULL) {
        return NULL;
    }
    if (dn_backend_is_cpu(backend)) {
        return t;
    }
    // A tensor already in device memory is used as it is; one in host memory, or with no buffer,
    // gets a duplicate below.
    if (t->buffer != NULL && !ggml_backend_buffer_is_host(t->buffer)) {
        return t;
    }
    ggml_tensor* dup = ggml_dup_tensor(compute_ctx, t);
    // The input flag makes the graph allocator place the tensor ahead of the nodes, so that early
    // results do not overwrite it before it is read.
    ggml_set_input(dup);
    // Just the pointer is kept, so the caller's data must stay in place until compute has uploaded
    // it. A NULL here makes compute fail at the upload step.
    pending_uploads[dup] = t->data;
    return dup;
}

void GGMLRunner::set_backend_tensor_data(ggml_tensor* t, const void* data) {
    GGML_ASSERT(compute_ctx != NULL);
    ggml_set_input(t);
    pending_uploads[t] = data;
}

ggml_cgraph* GGMLRunner::new_graph() {
    GGML_ASSERT(compute_ctx != NULL);
    return ggml_new_graph_custom(compute_ctx, DN_MAX_GRAPH_SIZE, false);
}

bool GGMLRunner::reset_compute_ctx() {
    if (compute_ctx != NULL) {
        ggml_free(compute_ctx);
        compute_ctx = NULL;
    }
    // The keys are tensors of the context just freed, so they would dangle. The same goes for
    // tensor pointers a builder keeps from an earlier call.
    pending_uploads.clear();
    ggml_init_params params;
    params.mem_size = DN_MAX_PARAMS_TENSOR_NUM * ggml_tensor_overhead() +
                      ggml_graph_overhead_custom(DN_MAX_GRAPH_SIZE, false);
    params.mem_buffer = NULL;
    params.no_alloc = true;
    compute_ctx = ggml_init(params);
    if (compute_ctx == NULL) {
        LOG_ERROR("%s: failed to create the compute context", get_desc().c_str());
        return false;
    }
    return true;
}

bool GGMLRunner::reserve(const graph_builder_t& get_graph) {
    if (!reset_compute_ctx()) {
        return false;
    }
    ggml_cgraph* gf = get_graph();
    // This graph serves for measuring alone; compute discards it and the second build records its
    // uploads anew.
    pending_uploads.clear();
    if (gf == NULL || ggml_graph_n_nodes(gf) == 0) {
        LOG_ERROR("%s: the graph builder returned no graph", get_desc().c_str());
        return false;
    }
    compute_allocr = ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend));
    if (compute_allocr == NULL || !ggml_gallocr_reserve(compute_allocr, gf)) {
        LOG_ERROR("%s: failed to allocate the compute buffer\n", get_desc().c_str());
        free_compute_buffer();
        return false;
    }
    LOG_DEBUG("%s compute buffer size: %.2f MB(%s)", get_desc().c_str(),
              ggml_gallocr_get_buffer_size(compute_allocr, 0) / (1024.0 * 1024.0), memory_kind());
    return true;
}

bool GGMLRunner::compute(graph_builder_t get_graph,
                         int n_threads,
                         bool free_compute_buffer_immediately,
                         ggml_tensor** output,
                         ggml_context* output_ctx) {
    struct FreeOnExit {
        GGMLRunner* runner;
        bool enabled;
        ~FreeOnExit() {
            if (enabled) {
                runner->free_compute_buffer();
            }
        }
    } free_on_exit{this, free_compute_buffer_immediately};

    // Weights that were never placed or were freed would be given scratch
    // memory by the allocator and read as garbage.
    ggml_tensor* first_param = ggml_get_first_tensor(params_ctx);
    if (first_param != NULL && first_param->data == NULL) {
        LOG_ERROR("%s: the parameters are not allocated", get_desc().c_str());
        return false;
    }
    // The graph's routes follow this runner's backend (graph/build_target.h).
    GraphBackendScope target(backend);
    if (compute_allocr == NULL && !reserve(get_graph)) {
        return false;
    }
    if (!reset_compute_ctx()) {
        return false;
    }
    ggml_cgraph* gf = get_graph();
    if (gf == NULL || ggml_graph_n_nodes(gf) == 0) {
        LOG_ERROR("%s: the graph builder returned no graph", get_desc().c_str());
        pending_uploads.clear();
        return false;
    }
    if (!ggml_gallocr_alloc_graph(compute_allocr, gf)) {
        LOG_ERROR("%s: failed to allocate the compute graph", get_desc().c_str());
        pending_uploads.clear();
        free_compute_buffer();
        return false;
    }
    std::string why;
    if ((params_repack_buffer != NULL || params_q8_buffer != NULL) && !dn_graph_repack_safe(gf, &why)) {
        LOG_ERROR("%s: %s", get_desc().c_str(), why.c_str());
        pending_uploads.clear();
        return false;
    }
    for (auto& kv : pending_uploads) {
        if (kv.second == NULL) {
            LOG_ERROR("%s: graph input %s has no host data", get_desc().c_str(), kv.first->name);
            pending_uploads.clear();
            return false;
        }
        ggml_backend_tensor_set(kv.first, kv.second, 0, ggml_nbytes(kv.first));
    }
    pending_uploads.clear();

    ggml_status status;
    if (dn_backend_is_cpu(backend)) {
        ggml_backend_cpu_set_n_threads(backend, n_threads);
        CpuShare cores(n_threads);
        status = ggml_backend_graph_compute(backend, gf);
    } else {
        status = ggml_backend_graph_compute(backend, gf);
    }
    if (status != GGML_STATUS_SUCCESS) {
        LOG_ERROR("%s: graph computation failed (status %d)", get_desc().c_str(), (int)status);
        return false;
    }

    if (output == NULL) {
        return true;
    }
    ggml_tensor* result = ggml_graph_node(gf, -1);
    if (*output == NULL && output_ctx != NULL) {
        size_t need = ggml_tensor_overhead() +
                      (ggml_get_no_alloc(output_ctx) ? 0 : GGML_PAD(ggml_nbytes(result), GGML_MEM_ALIGN));
        size_t used = ggml_used_mem(output_ctx);
        size_t size = ggml_get_mem_size(output_ctx);
        if (used > size || size - used < need) {
            LOG_ERROR("%s: no room for the output tensor in the output context", get_desc().c_str());
            return false;
        }
        *output = ggml_dup_tensor(output_ctx, result);
    }
    if (*output == NULL) {
        return true;
    }
    ggml_tensor* out = *output;
    size_t nbytes = ggml_nbytes(out);
    bool host_memory = out->buffer == NULL || ggml_backend_buffer_is_host(out->buffer);
    if (out->data == NULL || !host_memory || nbytes > ggml_nbytes(result)) {
        LOG_ERROR("%s: the output tensor (%zu bytes%s) does not fit the result (%zu bytes)", get_desc().c_str(),
                  nbytes, out->data == NULL ? ", no data" : (host_memory ? "" : ", device memory"), ggml_nbytes(result));
        return false;
    }
    if (dn_backend_is_cpu(backend)) {
        ggml_backend_tensor_get(result, out->data, 0, nbytes);
    } else {
        ggml_backend_tensor_get_async(backend, result, out->data, 0, nbytes);
        ggml_backend_synchronize(backend);
    }
    return true;
}

bool GGMLRunner::check_output(ggml_tensor* const* output, const int64_t ne[4]) {
    if (output == NULL || *output == NULL) {
        return true;
    }
    const ggml_tensor* o = *output;
    if (o->type == GGML_TYPE_F32 && o->ne[0] == ne[0] && o->ne[1] == ne[1] && o->ne[2] == ne[2] && o->ne[3] == ne[3]) {
        return true;
    }
    LOG_ERROR("%s: output tensor must be F32 [%lld, %lld, %lld, %lld], got %s %s", get_desc().c_str(),
              (long long)ne[0], (long long)ne[1], (long long)ne[2], (long long)ne[3], ggml_type_name(o->type),
              shape_str(o).c_str());
    return false;
}
