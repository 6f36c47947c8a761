// Request values a caller may leave to the model family: a NaN cfg_scale or
// guidance stands for "not given".
#pragma once

#include "model/model_version.h"

// The classifier-free guidance scale of the family: 1 for Flux Dev and
// Schnell (guidance-distilled: one pass per step, no negative prompt), 7
// otherwise. A given (non-NaN) value is returned as it is.
float dn_resolve_cfg_scale(DNVersion version, float cfg_scale);

// The distilled guidance value of the family: 3.5 for Flux Dev, 0 for every
// family that does not read it. A given (non-NaN) value is returned as it is.
float dn_resolve_guidance(DNVersion version, float guidance);
