// Blocks: the tree of named children and named parameters a network is made
// of. Forward operations only add nodes to a ggml graph.
#pragma once

#include "ggml.h"

#include <map>
#include <memory>
#include <string>
#include <unordered_map>

class GGMLBlock;
using GGMLBlockPtr = std::shared_ptr<GGMLBlock>;

class GGMLBlock {
public:
    // Child blocks by their checkpoint path component ("layers.3", "self_attn").
    std::unordered_map<std::string, GGMLBlockPtr> child_blocks;
    // The block's own parameters ("weight", "bias"); they live in the runner's
    // parameter context, the block does not own them.
    std::unordered_map<std::string, ggml_tensor*> param_tensors;

    virtual ~GGMLBlock() = default;

    // Creates the parameter tensors of the whole tree: children first, then
    // the block's own.
    void init(ggml_context* ctx, ggml_type wtype) {
        for (auto& kv : child_blocks) {
            kv.second->init(ctx, wtype);
        }
        init_params(ctx, wtype);
    }

    // Enters every parameter of the tree into `tensors` under its dotted
    // path below `prefix` (insert or overwrite; children before own).
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix = "") {
        if (!prefix.empty()) {
            prefix += ".";
        }
        for (auto& kv : child_blocks) {
            kv.second->get_param_tensors(tensors, prefix + kv.first);
        }
        for (auto& kv : param_tensors) {
            tensors[prefix + kv.first] = kv.second;
        }
    }

    // The child `name` as its concrete type; a missing child or a wrong type
    // is a programming error of the network.
    template <class T>
    std::shared_ptr<T> child(const std::string& name) const {
        auto it = child_blocks.find(name);
        GGML_ASSERT(it != child_blocks.end() && "unknown child block");
        std::shared_ptr<T> p = std::dynamic_pointer_cast<T>(it->second);
        GGML_ASSERT(p != nullptr && "child block of another type");
        return p;
    }

    // The own parameter `name`, or NULL when the block has none of that name.
    ggml_tensor* param(const std::string& name) const {
        auto it = param_tensors.find(name);
        return it == param_tensors.end() ? nullptr : it->second;
    }

protected:
    // Creates the block's own parameters in `ctx`; the base has none.
    virtual void init_params(ggml_context* ctx, ggml_type wtype) {}
};

// A block with one input and one output.
class UnaryBlock : public GGMLBlock {
public:
    virtual ggml_tensor* forward(ggml_context* ctx, ggml_tensor* x) = 0;
};
