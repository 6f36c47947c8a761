// Speed of the framework's hot layers on the CPU backend: a 3x3 convolution,
// self-attention over a latent's tokens and a group norm, at SD 1.x sizes.
// Usage: bench_graph_layers [threads] [repeats]
#include "graph/ggml_extend.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

namespace {

// A separate BenchRunner per run() call gives each layer its own parameter context and buffers, so
// nothing allocated for one measurement carries over into the next.
class BenchRunner : public GGMLRunner {
public:
    explicit BenchRunner(ggml_backend_t backend) : GGMLRunner(backend, GGML_TYPE_F16) {}
    std::string get_desc() override { return "bench"; }
};

// Initialises the block inside a fresh runner, then times compute() on the graph that forward
// builds. The block and the object used by forward must be the same, because init creates the
// parameter tensors that forward refers to. in_ne is in ggml order, innermost dimension first, so
// {64, 64, 320, 1} means width, height, channels, batch.
void run(const char* name, ggml_backend_t backend, int threads, int repeats, GGMLBlock* block,
         const std::vector<int64_t>& in_ne, const std::function<ggml_tensor*(ggml_context*, ggml_tensor*)>& forward) {
    BenchRunner runner(backend);
    if (block) block->init(runner.params_ctx, runner.weight_type);
    // Parameters are allocated only if init left tensors in the context, so a block without
    // weights, or a null block, goes straight on to the timing.
    if (ggml_get_first_tensor(runner.params_ctx) != NULL && !runner.alloc_params_buffer()) {
        std::printf("%s: no parameter buffer\n", name);
        return;
    }
    // No weights are loaded here. Clearing the buffer gives the layers defined values instead of
    // whatever the allocation held.
    if (runner.params_buffer) ggml_backend_buffer_clear(runner.params_buffer, 0);
    size_t n = 1;
    for (int64_t d : in_ne) n *= (size_t)d;
    std::vector<float> data(n, 0.5f);
    // The context has room for one tensor header and allocates no data. x borrows the memory of
    // the vector above, which therefore has to outlive every compute call.
    ggml_init_params p = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* host = ggml_init(p);
    ggml_tensor* x = ggml_new_tensor(host, GGML_TYPE_F32, (int)in_ne.size(), in_ne.data());
    x->data = data.data();
    // Passed to each compute() call to describe the graph afresh. to_backend(x) brings the host
    // input into the graph, since x itself lives outside the runner's contexts.
    auto builder = [&]() {
        ggml_cgraph* gf = runner.new_graph();
        ggml_build_forward_expand(gf, forward(runner.compute_ctx, runner.to_backend(x)));
        return gf;
    };
    runner.compute(builder, threads, false);  // warm-up and reservation
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < repeats; i++) {
        if (!runner.compute(builder, threads, false)) {
            std::printf("%s: compute failed\n", name);
            break;
        }
    }
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / repeats;
    std::printf("%-28s %9.2f ms\n", name, ms);
    ggml_free(host);
}

}  // namespace

int main(int argc, char** argv) {
    int threads = argc > 1 ? std::atoi(argv[1]) : 4;
    int repeats = argc > 2 ? std::atoi(argv[2]) : 5;
    ggml_backend_t backend = dn_init_backend(false);
    if (!backend) return 1;

    // Padding 1 with a 3x3 kernel and stride 1 keeps the spatial size: 64 + 2 - 3 + 1 = 64.
    Conv2d conv(320, 320, {3, 3}, {1, 1}, {1, 1});
    run("conv3x3 320ch 64x64", backend, threads, repeats, &conv, {64, 64, 320, 1},
        [&](ggml_context* ctx, ggml_tensor* x) { return conv.forward(ctx, x); });

    GroupNorm32 gn(320);
    run("groupnorm32 320ch 64x64", backend, threads, repeats, &gn, {64, 64, 320, 1},
        [&](ggml_context* ctx, ggml_tensor* x) { return gn.forward(ctx, x); });

    // 4096 tokens are the 64x64 positions of the latent flattened, and 8 heads over width 320
    // leave 40 values a head.
    MultiheadAttention mha(320, 8);
    run("self-attention 320w 4096tok", backend, threads, repeats, &mha, {320, 4096, 1},
        [&](ggml_context* ctx, ggml_tensor* x) { return mha.forward(ctx, x, false); });

    Linear lin(320, 1280);
    run("linear 320->1280 4096tok", backend, threads, repeats, &lin, {320, 4096, 1},
        [&](ggml_context* ctx, ggml_tensor* x) { return lin.forward(ctx, x); });

    ggml_backend_free(backend);
    return 0;
}
