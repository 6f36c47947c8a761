#include "model/model_version.h"

#include "denoro.h"
#include "model/model_loader.h"
#include "model/tensor_storage.h"

#include <string>

// Entries must stay in DNVersion order, since the enum value is the index: 5 gives "Flux Dev". A
// version added to the enum without a name here leaves a null pointer in its slot.
const char* model_version_to_str[MODEL_UNKNOWN] = {
    "SD 1.x", "SD 2.x", "SDXL", "SVD", "SD3 2B", "Flux Dev", "Flux Schnell", "SD3.5 8B",
};

namespace {

bool contains(const std::string& s, const char* p) {
    return s.find(p) != std::string::npos;
}

bool has_suffix(const std::string& s, const char* p) {
    size_t n = std::char_traits<char>::length(p);
    // The size test comes first because the subtraction would wrap round for a string shorter than
    // the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, p) == 0;
}

// A type the system accepts as a weight type: one ggml stores, quantizes to
// and computes with. The removed numbers and the integer types are not, and
// neither is the "no type" value itself.
bool usable_weight_type(ggml_type type) {
    return (int)type != (int)DN_WTYPE_NONE && dn_type_is_weight_type((int)type);
}

// Compared as whole names, so each prefix under which the embedding may be stored needs its own
// entry.
const char* const k_token_embedding_names[] = {
    "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
    "cond_stage_model.model.token_embedding.weight",
    "text_model.embeddings.token_embedding.weight",
    "te.text_model.embeddings.token_embedding.weight",
    "conditioner.embedders.0.model.token_embedding.weight",
    "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight",
};

// Tensors that keep their own type whatever weight type is asked for: the
// input and output layers and embeddings of the networks.
const char* const k_keep_type_parts[] = {
    "img_in.",      "txt_in.",  "time_in.",         "vector_in.", "guidance_in.", "final_layer.", "x_embedder.",
    "t_embedder.",  "y_embedder.", "pos_embed", "context_embedder.", "time_embed.", "label_emb.",
};

// The parts are matched anywhere in the name, so a prefix in front of them does not matter. The
// final return answers for a value outside the enum.
bool in_scope(const std::string& name, WtypeScope scope) {
    switch (scope) {
        case WtypeScope::ALL:
            return true;
        case WtypeScope::CONDITIONER:
            return contains(name, "text_encoders") || contains(name, "cond_stage_model") ||
                   contains(name, "te.text_model.") || contains(name, "conditioner");
        case WtypeScope::DIFFUSION_MODEL:
            return contains(name, "model.diffusion_model.");
        case WtypeScope::VAE:
            return contains(name, "vae.") || contains(name, "first_stage_model");
    }
    return false;
}

}  // namespace

// A name that settles the family returns at once. Names shared between families only set a flag,
// and the width of the token embedding is the last resort.
DNVersion detect_dn_version(const std::vector<TensorStorage>& records) {
    if (records.empty()) {
        return MODEL_UNKNOWN;
    }
    bool is_flux = false;
    bool is_sd3  = false;
    TensorStorage token_embedding;
    for (const TensorStorage& record : records) {
        const std::string& name = record.name;
        if (contains(name, "model.diffusion_model.guidance_in.in_layer.weight")) {
            return MODEL_FLUX_DEV;
        }
        if (contains(name, "joint_blocks.37.x_block.attn.ln_q.weight")) {
            return MODEL_SD35_8B;
        }
        if (contains(name, "conditioner.embedders.1") || contains(name, "cond_stage_model.1")) {
            return MODEL_SDXL;
        }
        if (contains(name, "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor")) {
            return MODEL_SVD;
        }
        for (const char* te : k_token_embedding_names) {
            if (name == te) {
                // The break leaves only the inner loop, so a later token embedding in the list
                // replaces an earlier one.
                token_embedding = record;
                break;
            }
        }
        if (contains(name, "model.diffusion_model.double_blocks.")) {
            is_flux = true;
        }
        if (contains(name, "model.diffusion_model.joint_blocks.23.")) {
            is_sd3 = true;
        }
    }
    // double_blocks names occur in both Flux families, so they mean Schnell only once the whole
    // list has shown no guidance_in layer. In the same way joint_blocks.23 also exists in a model
    // that reaches block 37, which is why these flags wait for the end of the loop.
    if (is_flux) {
        return MODEL_FLUX_SCHNELL;
    }
    if (is_sd3) {
        return MODEL_SD3_2B;
    }
    if (token_embedding.shape[0] == 768) {
        return MODEL_SD1X;
    }
    if (token_embedding.shape[0] == 1024) {
        return MODEL_SD2X;
    }
    return MODEL_UNKNOWN;
}

bool tensor_should_be_converted(const TensorStorage& record, ggml_type type) {
    if (!usable_weight_type(type)) {
        return false;
    }
    if (ggml_is_quantized(type) && record.shape[0] % ggml_blck_size(type) != 0) {
        return false;
    }
    if (has_suffix(record.name, ".bias") || has_suffix(record.name, ".scale")) {
        return false;
    }
    for (const char* part : k_keep_type_parts) {
        if (contains(record.name, part)) {
            return false;
        }
    }
    // A CLIP text projection may be stored as a linear layer's weight, which
    // loading transposes: a block-quantized matrix cannot be, and the text
    // model holds the projection in F32 anyway.
    if (contains(record.name, "text_projection")) {
        return false;
    }
    return true;
}

ggml_type detect_wtype(const std::vector<TensorStorage>& records, WtypeScope scope) {
    for (const TensorStorage& record : records) {
        if (is_unused_tensor(record.name) || !in_scope(record.name, scope)) {
            continue;
        }
        // A record of a type the system cannot use as a weight type (an
        // integer tensor, or a number ggml does not know) must not become the
        // weight type of a network.
        if (!usable_weight_type(record.type)) {
            continue;
        }
        // Q4_K serves here as a probe, not as a requested type: an unquantized record counts only
        // if it could be quantized, which passes over biases, scales and the input and output
        // layers.
        if (ggml_is_quantized(record.type) || tensor_should_be_converted(record, GGML_TYPE_Q4_K)) {
            return record.type;
        }
    }
    return DN_WTYPE_NONE;
}

DNVersion ModelLoader::get_dn_version() {
    return detect_dn_version(tensor_list);
}

ggml_type ModelLoader::get_dn_wtype() {
    return detect_wtype(tensor_list, WtypeScope::ALL);
}

ggml_type ModelLoader::get_conditioner_wtype() {
    return detect_wtype(tensor_list, WtypeScope::CONDITIONER);
}

ggml_type ModelLoader::get_diffusion_model_wtype() {
    return detect_wtype(tensor_list, WtypeScope::DIFFUSION_MODEL);
}

ggml_type ModelLoader::get_vae_wtype() {
    return detect_wtype(tensor_list, WtypeScope::VAE);
}

bool ModelLoader::tensor_should_be_converted(const TensorStorage& record, ggml_type type) {
    // The leading :: is required. Without it the name finds this member again and the call
    // recurses without end.
    return ::tensor_should_be_converted(record, type);
}
