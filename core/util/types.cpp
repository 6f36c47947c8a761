// The system's weight-type numbering, kept apart from ggml's own: ggml has
// renumbered and removed types since, so names and the accepted set are ours.
#include "denoro.h"

static const char* const k_type_names[DN_TYPE_COUNT] = {
    "f32",     "f16",    "q4_0",    "q4_1",   "DEPRECATED", "DEPRECATED", "q5_0",     "q5_1",     "q8_0",
    "q8_1",    "q2_K",   "q3_K",    "q4_K",   "q5_K",       "q6_K",       "q8_K",     "iq2_xxs",  "iq2_xs",
    "iq3_xxs", "iq1_s",  "iq4_nl",  "iq3_s",  "iq2_s",      "iq4_xs",     "i8",       "i16",      "i32",
    "i64",     "f64",    "iq1_m",   "bf16",   "q4_0_4x4",   "q4_0_4x8",   "q4_0_8x8",
};

extern "C" const char* dn_type_name(int type) {
    if (type < 0 || type >= DN_TYPE_COUNT) {
        return nullptr;
    }
    return k_type_names[type];
}

extern "C" bool dn_type_is_weight_type(int type) {
    switch (type) {
        case DN_TYPE_COUNT:  // keep the type found in the file
        case DN_TYPE_F32:
        case DN_TYPE_F16:
        case DN_TYPE_BF16:
        case DN_TYPE_Q4_0:
        case DN_TYPE_Q4_1:
        case DN_TYPE_Q5_0:
        case DN_TYPE_Q5_1:
        case DN_TYPE_Q8_0:
        case DN_TYPE_Q2_K:
        case DN_TYPE_Q3_K:
        case DN_TYPE_Q4_K:
        case DN_TYPE_Q5_K:
        case DN_TYPE_Q6_K:
        case DN_TYPE_IQ3_XXS:
        case DN_TYPE_IQ4_NL:
        case DN_TYPE_IQ3_S:
        case DN_TYPE_IQ2_S:
        case DN_TYPE_IQ4_XS:
            return true;
        default:
            // 4, 5 and 31-33 no longer exist; Q8_1/Q8_K are dot-product helpers;
            // IQ2_XXS, IQ2_XS, IQ1_S and IQ1_M need an importance matrix; the
            // integer and F64 types are not weight types.
            return false;
    }
}
