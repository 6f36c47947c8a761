// LoRA: prompt tags that name a LoRA file and a multiplier, the runner that
// holds the low-rank tensors of one file and merges them into a context's
// weights, and the record of what is merged (so that a LoRA left out of the
// next prompt is taken out of the weights again).
#pragma once

#include "graph/runner.h"
#include "model/model_loader.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

// Strips every tag "<lora:NAME:MULTIPLIER>" from the prompt (the text around a
// tag, spaces included, stays as it was) and sums the multipliers per name; a
// tag whose multiplier is 0 is removed and not recorded. NAME is one or more
// characters other than ':', MULTIPLIER one or more characters other than '>',
// read as std::stof reads it (the longest leading number). A multiplier text
// that holds no number, or one outside the float range, throws the
// std::invalid_argument / std::out_of_range of std::stof (message "stof"),
// after an ERROR line. Ordinary prompts take time linear in their length
// (each search resumes just before the tag it removed).
std::pair<std::unordered_map<std::string, float>, std::string> extract_and_remove_lora(std::string prompt);

// True for a name that stays inside the LoRA directory: not empty, no '/' or
// '\\', no "..".
bool is_safe_lora_name(const std::string& name);

// "lora." + s: the loader's name of a LoRA tensor.
std::string lora_prefixed_name(const std::string& s);

// One weight update found in a LoRA file: weight += factor * multiplier * (up x down).
struct LoraUpdate {
    std::string weight_name;
    ggml_tensor* weight = NULL;
    ggml_tensor* up     = NULL;  // viewed as [rank, s_up]
    ggml_tensor* down   = NULL;  // viewed as [elements / rank, rank]
    int64_t rank        = 0;
    int64_t s_up        = 0;
    float factor        = 1.0f;  // scale, or alpha / rank, or 1 (without the multiplier)
};

class LoraModel : public GGMLRunner {
public:
    float multiplier = 1.0f;
    std::map<std::string, ggml_tensor*> lora_tensors;  // in params_ctx
    // Dimension count of each tensor as the file stores it (a rank-1 update
    // keeps its outer size-1 dimension here; ggml_n_dims would drop it).
    std::map<std::string, int> lora_tensor_dims;
    std::string file_path;
    ModelLoader loader;
    bool load_failed = false;
    bool applied     = false;  // set by generation once a PhotoMaker LoRA is merged
    std::vector<int32_t> zero_index_data = {0};
    ggml_tensor* zero_index              = NULL;

    // Opens the loader on file_path (with the name prefix, normally empty);
    // load_failed is set when the file cannot be read as a model file.
    LoraModel(ggml_backend_t backend, ggml_type wtype, const std::string& file_path, const std::string& prefix = "");

    std::string get_desc() override { return "lora"; }

    // Reads the tensors of the file into lora_tensors (with `filter`, only
    // those whose names contain "lora"). False, with an ERROR line, when the
    // file could not be opened, the buffer cannot be allocated or a loading
    // pass fails.
    bool load_from_file(bool filter = false);
    // The first half of load_from_file: makes the tensors of the file (no
    // data, no buffer) so that their size is known before anything is
    // allocated. load_from_file then keeps them.
    bool make_tensors(bool filter = false);

    // The updates this file holds for `model_tensors` (name order), with
    // every check a merge needs already made: shapes that fit, a weight with
    // data the runner's backend can reach, a weight type that can be
    // converted back. With `log_unused`, WARN lines for LoRA tensors that
    // match nothing and the applied count.
    std::vector<LoraUpdate> collect_updates(const std::map<std::string, ggml_tensor*>& model_tensors,
                                            bool log_unused = true);

    // The merge graph of updates [begin, end) with the current multiplier.
    ggml_cgraph* build_lora_graph(const std::vector<LoraUpdate>& updates, size_t begin, size_t end);

    // Merges every update of the file into `model_tensors`, multiplied by
    // `multiplier`, in graphs that stay within the node limit. False (ERROR
    // line) when a computation fails; weights of earlier graphs stay merged.
    bool apply(std::map<std::string, ggml_tensor*> model_tensors, int n_threads);
    // Merges updates found by collect_updates (same model tensors, this file).
    bool apply_updates(const std::vector<LoraUpdate>& updates, int n_threads);

    // Updates per graph: each takes at most DN_LORA_NODES_PER_UPDATE nodes.
    static size_t updates_per_graph();

private:
    bool collecting_ = true;  // dry run (make tensors) or loading pass
    bool made_       = false;  // make_tensors has run
    bool filter_     = false;
    bool collect_lora_tensor(const TensorStorage& record, ggml_tensor** dst);
};

// What the LoRA merges of a context have changed: the original bytes of every
// weight a merged LoRA touches and which LoRAs touch it. Taking out the last
// LoRA of a weight restores its bytes exactly instead of merging the negative
// multiplier (which would leave rounding behind, and for quantized weights a
// second quantization error). Owned by the context.
struct LoraMergeState {
    struct Saved {
        ggml_tensor* tensor = NULL;
        std::vector<uint8_t> bytes;       // the weight before any LoRA was merged
        std::set<std::string> loras;      // names of the merged LoRAs that change it
    };
    std::map<std::string, Saved> weights;

    size_t saved_bytes() const;
};
