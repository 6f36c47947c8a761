#include "model/tensor_preprocess.h"

#include "model/name_conversion.h"
#include "util/log.h"

#include <string>

namespace {

bool has_prefix(const std::string& s, const char* p) {
    return s.compare(0, std::char_traits<char>::length(p), p) == 0;
}

bool has_suffix(const std::string& s, const char* p) {
    size_t n = std::char_traits<char>::length(p);
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

bool contains(const std::string& s, const char* p) {
    return s.find(p) != std::string::npos;
}

// [a, b] -> [1, 1, a, b]: a dense projection held as a 1x1 convolution kernel.
void to_conv_kernel(TensorStorage& record) {
    int64_t a        = record.shape[0];
    int64_t b        = record.shape[1];
    record.shape[0]  = 1;
    record.shape[1]  = 1;
    record.shape[2]  = a;
    record.shape[3]  = b;
    record.dim_count = 4;
}

// Splits a fused q/k/v projection into three records over the thirds of its
// stored rows, named prefix + part names, appended q, k, v.
void split_qkv(const TensorStorage& record, const char* fused, const std::string* part_names,
               std::vector<TensorStorage>& out) {
    const int outer = record.dim_count - 1;
    // A record without dimensions, or whose rows do not split into three equal
    // parts, cannot be a fused projection of the encoder; splitting it would
    // give parts pointing at the wrong bytes. It is kept whole, so the load
    // reports it instead of filling q, k and v with misaligned data.
    if (record.dim_count < 1 || record.dim_count > DN_MAX_DIMS || record.shape[outer] <= 0 ||
        record.shape[outer] % 3 != 0) {
        LOG_WARN("cannot split fused attention tensor '%s': %s", record.name.c_str(), record.to_string().c_str());
        out.push_back(record);
        return;
    }
    const std::string prefix = record.name.substr(0, record.name.find(fused));
    const uint64_t part_size = record.stored_nbytes() / 3;
    for (int i = 0; i < 3; i++) {
        TensorStorage part = record;
        part.shape[outer]  = record.shape[outer] / 3;
        part.data_offset   = record.data_offset + (uint64_t)i * part_size;
        part.name          = prefix + part_names[i];
        out.push_back(part);
    }
}

}  // namespace

void preprocess_tensor(TensorStorage record, std::vector<TensorStorage>& out) {
    std::string name = convert_tensor_name(record.name);

    if (record.dim_count == 2) {
        // The UNet's transformers, and those of a ControlNet file (bare encoder names, its
        // "control_model." dropped), hold proj_in / proj_out as 1x1 convolutions.
        const bool proj      = has_suffix(name, "proj_in.weight") || has_suffix(name, "proj_out.weight");
        const bool unet_proj = proj && (has_prefix(name, "model.diffusion_model.") || has_prefix(name, "input_blocks.") ||
                                        has_prefix(name, "middle_block."));
        const bool vae_attn  = has_prefix(name, "first_stage_model.") && contains(name, "attn_1");
        if (unet_proj || vae_attn) {
            to_conv_kernel(record);
        }
    }

    record.name = name;

    const std::vector<std::string>& parts = self_attn_names();
    if (contains(name, "cond_stage_model")) {
        if (has_suffix(name, "attn.in_proj_weight")) {
            split_qkv(record, "attn.in_proj_weight", &parts[0], out);
            return;
        }
        if (has_suffix(name, "attn.in_proj_bias")) {
            split_qkv(record, "attn.in_proj_bias", &parts[3], out);
            return;
        }
    }
    out.push_back(record);
}
