// Model families and weight types of a model set, decided from the tensor
// records of a ModelLoader (names as stored and one tensor width; no data is
// read). The ModelLoader members get_dn_version, get_dn_wtype,
// get_conditioner_wtype, get_diffusion_model_wtype, get_vae_wtype and
// tensor_should_be_converted are defined with this code; the free functions
// below do the work over a plain record list.
#pragma once

#include "ggml.h"

#include <string>
#include <vector>

struct TensorStorage;

enum DNVersion {
    MODEL_SD1X         = 0,
    MODEL_SD2X         = 1,
    MODEL_SDXL         = 2,
    MODEL_SVD          = 3,
    MODEL_SD3_2B       = 4,
    MODEL_FLUX_DEV     = 5,
    MODEL_FLUX_SCHNELL = 6,
    MODEL_SD35_8B      = 7,
    MODEL_UNKNOWN      = 8,  // the count of versions; no version recognised
};

// Display names, indexed by DNVersion (MODEL_UNKNOWN has none).
extern const char* model_version_to_str[MODEL_UNKNOWN];

// The weight type that stands for "no type": the type found in the file when
// requested, nothing suitable found when answered (the system's type count).
constexpr ggml_type DN_WTYPE_NONE = (ggml_type)34;

// Model version of a record list (names as stored, prefixes included).
DNVersion detect_dn_version(const std::vector<TensorStorage>& records);

// Whether a record takes weight type `type` when one is requested (true) or
// keeps its own type (false). A `type` that is not a usable weight type
// (DN_WTYPE_NONE, the removed numbers 4, 5, 31-33, the integer types and any
// number ggml does not know) converts nothing.
bool tensor_should_be_converted(const TensorStorage& record, ggml_type type);

// Which records a weight-type query looks at.
enum class WtypeScope {
    ALL,
    CONDITIONER,      // "text_encoders", "cond_stage_model", "te.text_model.", "conditioner"
    DIFFUSION_MODEL,  // "model.diffusion_model."
    VAE,              // "vae.", "first_stage_model"
};

// Type of the first record in scope that is not unused, whose own type is a
// usable weight type, and that is quantized or would take Q4_K; DN_WTYPE_NONE
// when there is none.
ggml_type detect_wtype(const std::vector<TensorStorage>& records, WtypeScope scope);
