// Runners: all memory of one network on one backend, and the forward pass.
#pragma once

#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

// Builds the forward graph of one call in the runner's compute context and
// returns it; the last node is the result. Called twice by a compute that
// reserves its buffer, once otherwise, so it must be repeatable.
using graph_builder_t = std::function<ggml_cgraph*()>;

// Tensor headers a parameter or compute context has room for.
constexpr size_t DN_MAX_PARAMS_TENSOR_NUM = 15360;
// Node capacity of the large graphs the networks build (new_graph()).
constexpr size_t DN_MAX_GRAPH_SIZE = 10240;

// Bytes the parameter buffers of a runner on `backend` take for `tensors`
// (those without data and not views): each tensor's allocation size on the
// backend's buffer type, padded to its alignment, as ggml places them. The
// repacking buffers give a tensor the same size and the CPU's alignment.
size_t dn_params_alloc_bytes(ggml_backend_t backend, const std::vector<ggml_tensor*>& tensors);

class GGMLRunner {
public:
    ggml_context* params_ctx = NULL;              // headers of all parameters (no data)
    ggml_backend_buffer_t params_buffer = NULL;   // data of every tensor of params_ctx (but the repacked ones)
    // Weights in the CPU backend's repacking buffer (see graph/weight_repack.h), or NULL.
    ggml_backend_buffer_t params_repack_buffer = NULL;
    // Q8_0 weights in the interleave of graph/q8_interleave.h, or NULL.
    ggml_backend_buffer_t params_q8_buffer = NULL;
    // Weights of params_ctx a subclass allows in the repacking buffer: matrices that its graphs
    // only ever use as the first operand of ggml_mul_mat with F32 activations. Those of them the
    // CPU repacks go there when the parameters are allocated (the Q8_0 ones, which ggml does not
    // repack on every CPU, into the interleave where this CPU has its kernel); graphs that use one otherwise are
    // refused at compute. Empty (the default): every weight stays in the normal buffer.
    std::vector<ggml_tensor*> repack_candidates;
    ggml_context* compute_ctx = NULL;             // the current graph and its inputs
    ggml_gallocr_t compute_allocr = NULL;         // graph allocator and compute buffer
    // graph input in compute_ctx -> caller's host data, copied once the graph is allocated
    std::map<ggml_tensor*, const void*> pending_uploads;
    ggml_type weight_type = GGML_TYPE_F32;
    ggml_backend_t backend = NULL;                // not owned

    GGMLRunner(ggml_backend_t backend, ggml_type wtype = GGML_TYPE_F32);
    virtual ~GGMLRunner();

    GGMLRunner(const GGMLRunner&) = delete;
    GGMLRunner& operator=(const GGMLRunner&) = delete;

    // The runner's short name in its log lines ("unet", "vae", ...).
    virtual std::string get_desc() = 0;

    // Allocates the backend buffers of all tensors of params_ctx: the repacking one for the
    // repackable candidates, one normal buffer for the rest.
    bool alloc_params_buffer();
    void free_params_buffer();
    size_t get_params_buffer_size();
    // Bytes alloc_params_buffer will take for the tensors of params_ctx not placed yet.
    size_t params_alloc_bytes();
    // Frees the compute allocator; the next compute reserves again.
    void free_compute_buffer();

    // Inside a graph builder: the tensor to use in place of a caller's input.
    // On the CPU the graph reads the caller's data in place; on a device a
    // duplicate is made and filled when the graph is allocated.
    ggml_tensor* to_backend(ggml_tensor* t);
    // Inside a graph builder: `t` (a tensor of compute_ctx) receives its data
    // from `data` (which must hold ggml_nbytes(t) bytes and stay valid until
    // compute has run) once the graph is allocated.
    void set_backend_tensor_data(ggml_tensor* t, const void* data);

    // Inside a graph builder: a new graph in compute_ctx with room for
    // DN_MAX_GRAPH_SIZE nodes.
    ggml_cgraph* new_graph();

    // Runs one forward pass. When `output` is not NULL the result (the last
    // node) is copied into *output, which is first created in `output_ctx`
    // when it is NULL and an output context is given. Returns false (with an
    // ERROR line) when the graph cannot be built, the compute buffer cannot be
    // reserved or allocated, the backend fails or the output does not fit;
    // the output is then not written.
    bool compute(graph_builder_t get_graph,
                 int n_threads,
                 bool free_compute_buffer_immediately,
                 ggml_tensor** output = NULL,
                 ggml_context* output_ctx = NULL);

    // Before compute: true when no output tensor is given or *output is an F32 tensor of
    // extents `ne`; otherwise false with the ERROR line "<desc>: output tensor must be F32 [...]".
    bool check_output(ggml_tensor* const* output, const int64_t ne[4]);

private:
    bool alloc_repack_buffer();
    bool alloc_repacked(ggml_backend_buffer_type_t buft, bool q8, ggml_backend_buffer_t* out);
    bool reset_compute_ctx();
    bool reserve(const graph_builder_t& get_graph);
    const char* memory_kind() const;
};
