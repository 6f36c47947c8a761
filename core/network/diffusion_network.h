// The one adapter from a network's runner to the pipeline's DiffusionModel.
// A runner gives, besides GGMLRunner's buffer methods:
//   bool compute(int n_threads, const DiffusionInputs&, ggml_tensor** output, ggml_context* output_ctx);
//   void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string& prefix);
//   int64_t adm_in_channels() const;   // width of the vector condition it takes
#pragma once

#include "network/diffusion_model.h"

#include <utility>

template <class Runner>
struct DiffusionNetwork : public DiffusionModel {
    Runner runner;

    template <class... Args>
    explicit DiffusionNetwork(Args&&... args) : runner(std::forward<Args>(args)...) {}

    bool compute(int n_threads, const DiffusionInputs& in, ggml_tensor** output, ggml_context* output_ctx) override {
        return runner.compute(n_threads, in, output, output_ctx);
    }
    bool alloc_params_buffer() override { return runner.alloc_params_buffer(); }
    void free_params_buffer() override { runner.free_params_buffer(); }
    void free_compute_buffer() override { runner.free_compute_buffer(); }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override {
        runner.get_param_tensors(tensors, "model.diffusion_model");
    }
    size_t get_params_buffer_size() override { return runner.get_params_buffer_size(); }
    int64_t get_adm_in_channels() override { return runner.adm_in_channels(); }
};
