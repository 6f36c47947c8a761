/*
 * Fills in guidance settings that a request left as NaN, choosing by model version; numbers,
 * including zero and negative ones, pass through unchanged.
 */
#include "pipeline/family_defaults.h"

#include <cmath>

float dn_resolve_cfg_scale(DNVersion version, float cfg_scale) {
    if (!std::isnan(cfg_scale)) {
        return cfg_scale;
    }
    return version == MODEL_FLUX_DEV || version == MODEL_FLUX_SCHNELL ? 1.0f : 7.0f;
}

float dn_resolve_guidance(DNVersion version, float guidance) {
    if (!std::isnan(guidance)) {
        return guidance;
    }
    return version == MODEL_FLUX_DEV ? 3.5f : 0.0f;
}
