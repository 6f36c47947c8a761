// A full-size T5-XXL text encoder file with random weights, written once per
// machine into the shared fixture folder (DN_TEST_FIXTURE_DIR or
// <temp>/denoro-pipeline-fixtures-v1) under a file lock, streamed one tensor
// at a time. About 2.7 GB: Q4_0 matrices and token table, F32 norms.
//
// Names are those of a separate T5-XXL file ("shared.weight",
// "encoder.block.N.layer...."), which the model-set loader puts below
// "text_encoders.t5xxl.transformer.". Weights are fan-in scaled uniform
// values (norm scales near 1) so that the encoder gives finite,
// input-dependent outputs.
#pragma once

#include "ggml.h"
#include "support/fixture_files.h"

#include <cstdint>
#include <string>
#include <vector>

namespace t5_fixture {

// One tensor of the T5-XXL layout: its name, ggml shape (innermost first)
// and the type the fixture stores it in.
struct T5TensorSpec {
    std::string name;
    ggml_type type = GGML_TYPE_F32;
    int n_dims     = 1;
    int64_t ne[2]  = {1, 1};
};

// The 219 tensors of T5-XXL with matrices in `matrix_type` (norms F32).
std::vector<T5TensorSpec> t5xxl_specs(ggml_type matrix_type);

// Path of <fixture dir>/t5xxl-q4_0.gguf, written on first use; empty when it
// cannot be written.
std::string t5xxl_q4_0_gguf();

// Writes a T5-XXL GGUF with the given specs and seed, one tensor in memory
// at a time (several threads fill and quantize each tensor).
bool write_t5xxl_gguf(const std::string& path, const std::vector<T5TensorSpec>& specs, uint64_t seed);

// The lock the pipeline suites take too (support/fixture_files.h).
using dn_test::HeavyLock;

}  // namespace t5_fixture
