// Matrix products timed alone: one product of given shape and types, and the
// products of a whole graph grouped by shape.
#pragma once

#include "support/checkpoint_weights.h"

#include "ggml-backend.h"
#include "ggml.h"

#include <nlohmann/json.hpp>

#include <cstdint>

namespace dn_bench {

using dn_test::fill_param;
using dn_test::RandomPools;

// GFLOP/s of src0 [k, m] (type a, a parameter) times src1 [k, n] (type b,
// F32 or F16, the graph's input) on `threads` threads, repeated for at least
// `min_s` seconds; -1 when it cannot run.
double time_matmul(ggml_backend_t be, ggml_type a, ggml_type b, int64_t k, int64_t m, int64_t n, int threads,
                   double min_s, RandomPools& pools);

// Times the graph's own products one by one (those covering 95% of the
// product work, at most 16 shapes), and its direct convolutions likewise:
// what they alone would take at the speed each gets in isolation.
nlohmann::json product_breakdown(ggml_backend_t be, ggml_cgraph* gf, int threads, int calls);

}  // namespace dn_bench
