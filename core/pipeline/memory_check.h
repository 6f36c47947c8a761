// The memory check before a model set's weights are allocated: every part the
// loader built (text encoders or SVD's image encoder, diffusion network,
// autoencoder or TAESD, ControlNet, PhotoMaker's ID encoder and LoRA), at the
// types its tensors will be held in, against the memory its backend can still
// give.
#pragma once

#include "ggml-backend.h"
#include "ggml.h"

#include <cstddef>
#include <string>
#include <vector>

class DenoroGGML;

// One part of a model set: its tensors (no data yet) and the backend that will hold them.
struct ModelSetPart {
    std::string name;  // "text encoders", "diffusion model", ...
    ggml_backend_t backend = NULL;
    std::vector<ggml_tensor*> tensors;
    size_t bytes = 0;  // what allocating them takes (dn_params_alloc_bytes)
};

// The parts `ctx` has built so far, each with its bytes.
std::vector<ModelSetPart> dn_model_set_parts(DenoroGGML& ctx);

// Bytes the parts take on the CPU (RAM) and on devices (VRAM).
struct ModelSetBytes {
    size_t ram  = 0;
    size_t vram = 0;
};
ModelSetBytes dn_model_set_bytes(const std::vector<ModelSetPart>& parts);

// About what the parts would take with weight type `wtype`: the matrices
// (two-dimensional tensors) that are stored wider than `wtype` and whose rows
// hold whole blocks of it are counted at `wtype`; every other tensor as it is.
ModelSetBytes dn_model_set_bytes_as(const std::vector<ModelSetPart>& parts, ggml_type wtype);

// True when the parts fit in `ram_available` and `vram_available` bytes
// (0: unknown, not checked). Otherwise logs an ERROR line with what the set
// takes and the memory there is, naming the largest smaller weight type
// (F16, Q8_0, Q4_0) with which it would fit, and returns false.
bool dn_model_set_fits(const std::vector<ModelSetPart>& parts, size_t ram_available, size_t vram_available);

// The check of the loading path, called once all parts are built and before
// the first parameter buffer is allocated: the parts of `ctx` against
// `ctx.memory_limit` when set (for both kinds of memory), else against what
// the main backend and the CPU can still give. Stores the bytes in
// ctx.model_set_bytes.
bool dn_check_model_set_memory(DenoroGGML& ctx);
