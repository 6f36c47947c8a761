// Block trees and the runner lifecycle: parameter registration, buffer
// allocation, graph building per call, output modes and failures.
#include "graph_test_util.h"

using namespace graph_test;

namespace {

// Exercises a tree of parameter blocks and the cycle a runner goes through: declare parameters,
// allocate their buffer, upload values, build and compute a graph, free. Two small block classes
// record the order of their initialization, and a counting runner with one linear layer has
// weights simple enough to check by hand. Values can be uploaded once the buffer exists, and a
// compute without it is refused. Build counts, log lines and marker values in output tensors show
// how far a call got before it succeeded or failed.
class Leaf : public GGMLBlock {
public:
    // Not owned, and may be null, in which case nothing is recorded. Otherwise it must outlive the
    // call to init.
    std::vector<std::string>* order;
    std::string tag;
    Leaf(std::vector<std::string>* order, std::string tag) : order(order), tag(std::move(tag)) {}

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override {
        param_tensors["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 2);
        if (order) order->push_back(tag);
    }
};

// Full names join the child's key and the parameter's key with a dot. A key may contain a dot
// itself, so "out.2" gives out.2.weight.
class Tree : public GGMLBlock {
public:
    std::vector<std::string>* order;
    explicit Tree(std::vector<std::string>* order) : order(order) {
        child_blocks["conv"] = std::make_shared<Leaf>(order, "conv");
        child_blocks["out.2"] = std::make_shared<Leaf>(order, "out.2");
    }

protected:
    void init_params(ggml_context* ctx, ggml_type wtype) override {
        param_tensors["scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        // same full name as the child's "conv" + "weight": registered last, kept
        param_tensors["conv.weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 3);
        if (order) order->push_back("root");
    }
};

TEST(Block, InitCreatesChildrenFirstAndRegistersDottedPaths) {
    std::vector<std::string> order;
    Tree tree(&order);
    ggml_init_params p = {16 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    tree.init(ctx, GGML_TYPE_F32);
    // The count and the last entry are checked, which leaves the order between the two leaves
    // open.
    ASSERT_EQ(order.size(), 3u);
    EXPECT_EQ(order.back(), "root");

    std::map<std::string, ggml_tensor*> bare, vae, deep;
    tree.get_param_tensors(bare, "");
    tree.get_param_tensors(vae, "vae");
    tree.get_param_tensors(deep, "model.diffusion_model");
    // Four tensors give three names, because conv.weight occurs twice. An empty prefix adds no
    // leading dot.
    EXPECT_EQ(bare.size(), 3u);
    EXPECT_TRUE(bare.count("conv.weight") && bare.count("out.2.weight") && bare.count("scale"));
    EXPECT_TRUE(vae.count("vae.conv.weight") && vae.count("vae.out.2.weight") && vae.count("vae.scale"));
    // The map holds the block's own tensor pointers, so data written through the map reaches the
    // block.
    EXPECT_EQ(deep.at("model.diffusion_model.out.2.weight"), tree.child<Leaf>("out.2")->param("weight"));
    // the parent's own registration of the colliding name wins
    EXPECT_EQ(bare.at("conv.weight")->ne[0], 3);
    EXPECT_EQ(vae.at("vae.conv.weight")->ne[0], 3);
    ggml_free(ctx);
}

// A runner with one Linear(2 -> 3) whose forward is counted.
class LinearRunner : public TestRunner {
public:
    Linear lin{2, 3, true, false};
    int builds = 0;
    // The queue length at each build, taken after to_backend, to show that a CPU input queues no
    // upload.
    std::vector<size_t> uploads_seen;
    LinearRunner() {
        // Creates the headers of weight and bias in params_ctx, where alloc_params_buffer finds
        // them. They have no data until then.
        lin.init(params_ctx, weight_type);
    }
    // The closure holds this and x as pointers, so both must outlive the compute call. It makes a
    // new graph on every run, since one call may build twice.
    graph_builder_t builder(ggml_tensor* x) {
        return [this, x]() {
            builds++;
            ggml_cgraph* gf = ggml_new_graph(compute_ctx);
            ggml_tensor* in = to_backend(x);
            EXPECT_EQ(in, x);  // the CPU graph reads the caller's data in place
            uploads_seen.push_back(pending_uploads.size());
            ggml_build_forward_expand(gf, lin.forward(compute_ctx, in));
            return gf;
        };
    }
    // Needs allocated parameters, because the values go into the tensors' backend memory. For x =
    // (1, 1) the results are 3 + 10 = 13, 7 + 20 = 27 and 11 + 30 = 41, as later tests expect.
    void set_weights() {
        float w[6] = {1, 2, 3, 4, 5, 6};  // rows: [1 2], [3 4], [5 6]
        float b[3] = {10, 20, 30};
        ggml_backend_tensor_set(lin.param("weight"), w, 0, sizeof(w));
        ggml_backend_tensor_set(lin.param("bias"), b, 0, sizeof(b));
    }
};

TEST(Runner, ParamsBufferIsAllocatedOnceAndLogged) {
    LogCapture log;
    LinearRunner r;
    EXPECT_EQ(r.get_params_buffer_size(), 0u);
    ASSERT_TRUE(r.alloc_params_buffer());
    ggml_backend_buffer_t first = r.params_buffer;
    // Six weights and three biases are 36 bytes of data; alignment can make the buffer larger, so
    // this is a lower bound.
    EXPECT_GE(r.get_params_buffer_size(), 9 * sizeof(float));
    // A repeated call succeeds and keeps the same buffer, so values already uploaded are not lost.
    EXPECT_TRUE(r.alloc_params_buffer());
    EXPECT_EQ(r.params_buffer, first);
    std::string line = log.find(DN_LEVEL_DEBUG, "test params backend buffer size = ");
    EXPECT_NE(line.find("MB(RAM) (2 tensors)\n"), std::string::npos) << line;

    r.free_params_buffer();
    EXPECT_EQ(r.params_buffer, nullptr);
    EXPECT_EQ(r.get_params_buffer_size(), 0u);
    // Freeing must clear the data pointers too, or they would point into released memory and the
    // tensors would look placed.
    EXPECT_EQ(r.lin.param("weight")->data, nullptr);
    // the headers can be placed again, e.g. to reload the weights
    EXPECT_TRUE(r.alloc_params_buffer());
    EXPECT_NE(r.lin.param("weight")->data, nullptr);
}

TEST(Runner, EmptyParamsContextGetsNoBuffer) {
    LogCapture log;
    TestRunner r;
    r.desc = "empty";
    // Having no tensors counts as a failure, not as an empty success. The message is logged and
    // also kept as the last error.
    EXPECT_FALSE(r.alloc_params_buffer());
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "empty alloc params backend buffer failed, num_tensors = 0"));
    EXPECT_STREQ(dn_last_error(), "empty alloc params backend buffer failed, num_tensors = 0");
}

TEST(Runner, GraphIsBuiltTwiceWhenReservingAndOnceOtherwise) {
    LogCapture log;
    LinearRunner r;
    ASSERT_TRUE(r.alloc_params_buffer());
    r.set_weights();
    HostCtx host;
    ggml_tensor* x = host_tensor(host.ctx, {2, 1}, {1, -1});

    // With no allocator yet, the call builds once to reserve memory and once to run. The next call
    // reuses the kept allocator and builds once, giving 3.
    ASSERT_TRUE(r.compute(r.builder(x), 1, false));
    EXPECT_EQ(r.builds, 2);
    EXPECT_NE(r.compute_allocr, nullptr);
    EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "test compute buffer size: "));
    ASSERT_TRUE(r.compute(r.builder(x), 1, false));
    EXPECT_EQ(r.builds, 3);
    r.free_compute_buffer();
    EXPECT_EQ(r.compute_allocr, nullptr);
    // Freeing the allocator, by hand or through the third argument, brings the double build back:
    // 3 + 2 = 5, then 5 + 2 = 7.
    ASSERT_TRUE(r.compute(r.builder(x), 1, true));
    EXPECT_EQ(r.builds, 5);
    EXPECT_EQ(r.compute_allocr, nullptr);  // freed right after the call
    ASSERT_TRUE(r.compute(r.builder(x), 1, true));
    EXPECT_EQ(r.builds, 7);
    for (size_t n : r.uploads_seen) EXPECT_EQ(n, 0u);
    EXPECT_TRUE(r.pending_uploads.empty());
}

TEST(Runner, ComputeWithoutParameterDataIsRefused) {
    LogCapture log;
    LinearRunner r;
    HostCtx host;
    ggml_tensor* x = host_tensor(host.ctx, {2, 1}, {1, 1});
    ggml_tensor* out = host_tensor(host.ctx, {3}, {7, 7, 7});
    EXPECT_FALSE(r.compute(r.builder(x), 1, false, &out));  // never allocated
    // The refusal comes before the builder runs, so no graph is built over parameters without
    // memory.
    EXPECT_EQ(r.builds, 0);
    ASSERT_TRUE(r.alloc_params_buffer());
    r.set_weights();
    EXPECT_TRUE(r.compute(r.builder(x), 1, false, &out));
    EXPECT_EQ(tensor_values(out), (std::vector<float>{13, 27, 41}));
    r.free_params_buffer();
    // The last output now holds results, so a new one with marker values is needed to show that
    // the refused call writes nothing.
    out = host_tensor(host.ctx, {3}, {7, 7, 7});
    EXPECT_FALSE(r.compute(r.builder(x), 1, false, &out));  // freed
    EXPECT_EQ(tensor_values(out), (std::vector<float>{7, 7, 7}));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "test: the parameters are not allocated"));
}

TEST(Runner, OutputModes) {
    LinearRunner r;
    ASSERT_TRUE(r.alloc_params_buffer());
    r.set_weights();
    HostCtx host;
    ggml_tensor* x = host_tensor(host.ctx, {2, 2}, {1, -1, 2, 0.5f});
    // Column (1, -1) gives 1 - 2 + 10 = 9, 3 - 4 + 20 = 19 and 5 - 6 + 30 = 29. Column (2, 0.5)
    // gives 2 + 1 + 10 = 13, 6 + 2 + 20 = 28 and 10 + 3 + 30 = 43.
    const std::vector<float> want = {9, 19, 29, 13, 28, 43};  // W x + b per column

    // no output: computed, nothing written anywhere
    EXPECT_TRUE(r.compute(r.builder(x), 2, false, nullptr, nullptr));

    // NULL tensor and no context: nothing is copied, still a success
    ggml_tensor* none = nullptr;
    EXPECT_TRUE(r.compute(r.builder(x), 2, false, &none, nullptr));
    EXPECT_EQ(none, nullptr);

    // NULL tensor with a context: created with the result's shape and filled
    ggml_tensor* made = nullptr;
    ASSERT_TRUE(r.compute(r.builder(x), 2, false, &made, host.ctx));
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(made->ne[0], 3);
    EXPECT_EQ(made->ne[1], 2);
    EXPECT_EQ(tensor_values(made), want);

    // existing tensor: exactly its byte count is copied, from the start
    ggml_tensor* big = host_tensor(host.ctx, {8}, {-1, -1, -1, -1, -1, -1, -1, -1});
    // The view asks for 16 of the result's 24 bytes. It shares memory with big, so the remaining
    // -1 values show that the copy stops at the view's end.
    ggml_tensor* part = ggml_view_1d(host.ctx, big, 4, 0);
    ASSERT_TRUE(r.compute(r.builder(x), 2, false, &part, nullptr));
    EXPECT_EQ(tensor_values(big), (std::vector<float>{9, 19, 29, 13, -1, -1, -1, -1}));
}

TEST(Runner, OutputLargerThanResultIsRefused) {
    LogCapture log;
    LinearRunner r;
    ASSERT_TRUE(r.alloc_params_buffer());
    r.set_weights();
    HostCtx host;
    ggml_tensor* x = host_tensor(host.ctx, {2, 1}, {1, 1});
    // 8 floats are 32 bytes, but the result has 3 floats, 12 bytes. The call fails without a
    // partial copy, so the -1 values stay.
    ggml_tensor* big = host_tensor(host.ctx, {8}, std::vector<float>(8, -1));
    EXPECT_FALSE(r.compute(r.builder(x), 1, false, &big, nullptr));
    EXPECT_EQ(tensor_values(big), std::vector<float>(8, -1));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "test: the output tensor"));

    // an output context without room for the new tensor
    ggml_init_params p = {16, nullptr, false};
    ggml_context* tiny = ggml_init(p);
    ggml_tensor* made = nullptr;
    // 16 bytes cannot hold a tensor header. The call reports failure and leaves made null.
    EXPECT_FALSE(r.compute(r.builder(x), 1, false, &made, tiny));
    EXPECT_EQ(made, nullptr);
    ggml_free(tiny);
}

TEST(Runner, FailedReservationIsReportedAndTheNextCallRetries) {
    LogCapture log;
    TestRunner r;
    r.desc = "huge";
    HostCtx host;
    ggml_tensor* out = host_tensor(host.ctx, {4}, {7, 7, 7, 7});
    int builds = 0;
    // an intermediate of 4 PiB: no allocator can place it
    auto huge = [&]() {
        builds++;
        ggml_cgraph* gf = ggml_new_graph(r.compute_ctx);
        // 2^20 * 2^20 * 2^10 values of 4 bytes each are 2^52 bytes.
        ggml_tensor* a = ggml_new_tensor_3d(r.compute_ctx, GGML_TYPE_F32, 1 << 20, 1 << 20, 1 << 10);
        // The sum makes the graph depend on the large tensor while its own result stays a single
        // value.
        ggml_tensor* s = ggml_sum(r.compute_ctx, ggml_sqr(r.compute_ctx, a));
        ggml_build_forward_expand(gf, s);
        return gf;
    };
    EXPECT_FALSE(r.compute(huge, 1, false, &out, nullptr));
    // One build means the call stopped at the reservation. The allocator must be dropped as well,
    // or the next call would take it for a reserved one and skip that step.
    EXPECT_EQ(builds, 1);
    EXPECT_EQ(r.compute_allocr, nullptr);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "huge: failed to allocate the compute buffer\n"));
    EXPECT_EQ(tensor_values(out), (std::vector<float>{7, 7, 7, 7}));

    // the allocator is gone, so the next call reserves again
    EXPECT_FALSE(r.compute(huge, 1, false, &out, nullptr));
    EXPECT_EQ(builds, 2);
}

TEST(Runner, BuilderWithoutGraphIsReported) {
    LogCapture log;
    TestRunner r;
    EXPECT_FALSE(r.compute([]() -> ggml_cgraph* { return nullptr; }, 1, false));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "test: the graph builder returned no graph"));
    // A graph without nodes fails like a null one, and no allocator is left behind for a later
    // call to reuse.
    EXPECT_FALSE(r.compute([&]() { return ggml_new_graph(r.compute_ctx); }, 1, false));
    EXPECT_EQ(r.compute_allocr, nullptr);
}

TEST(Runner, InputsOnTheCpuAreUsedInPlace) {
    LinearRunner r;
    ASSERT_TRUE(r.alloc_params_buffer());
    r.set_weights();
    HostCtx host;
    // A zero input leaves just the bias in the result.
    ggml_tensor* x = host_tensor(host.ctx, {2, 1}, {0, 0});
    ggml_tensor* out = nullptr;
    bool ok = r.compute(
        [&]() {
            ggml_cgraph* gf = ggml_new_graph(r.compute_ctx);
            // Null passes through, so an absent optional input needs no check by the builder.
            EXPECT_EQ(r.to_backend(nullptr), nullptr);
            ggml_tensor* in = r.to_backend(x);
            EXPECT_EQ(in, x);
            EXPECT_TRUE(r.pending_uploads.empty());
            ggml_build_forward_expand(gf, r.lin.forward(r.compute_ctx, in));
            return gf;
        },
        1, true, &out, host.ctx);
    ASSERT_TRUE(ok);
    // the data is read when the graph runs, not when it is built
    EXPECT_EQ(tensor_values(out), (std::vector<float>{10, 20, 30}));
}

TEST(Runner, RegisteredHostDataIsCopiedIntoGraphInputs) {
    // set_backend_tensor_data: a compute_ctx tensor filled from host memory
    // once the graph is allocated (the path every device input takes).
    LinearRunner r;
    ASSERT_TRUE(r.alloc_params_buffer());
    r.set_weights();
    HostCtx host;
    std::vector<float> data = {1, 1};
    ggml_tensor* out = nullptr;
    auto builder = [&]() {
        ggml_cgraph* gf = ggml_new_graph(r.compute_ctx);
        ggml_tensor* in = ggml_new_tensor_2d(r.compute_ctx, GGML_TYPE_F32, 2, 1);
        // The tensor has no memory while the graph is being built, so the pointer is kept and read
        // later; data must stay alive until compute returns. Each build creates a new tensor and
        // therefore registers it again.
        r.set_backend_tensor_data(in, data.data());
        ggml_build_forward_expand(gf, r.lin.forward(r.compute_ctx, in));
        return gf;
    };
    ASSERT_TRUE(r.compute(builder, 1, false, &out, host.ctx));
    EXPECT_EQ(tensor_values(out), (std::vector<float>{13, 27, 41}));
    // The first call builds twice and registers twice. Entries left over would refer to tensors of
    // an earlier build.
    EXPECT_TRUE(r.pending_uploads.empty());
    data = {2, 0};
    // out is no longer null, so this call fills the existing tensor. The new input gives 2 + 10 =
    // 12, 6 + 20 = 26 and 10 + 30 = 40.
    ASSERT_TRUE(r.compute(builder, 1, false, &out, host.ctx));
    EXPECT_EQ(tensor_values(out), (std::vector<float>{12, 26, 40}));
}

TEST(Backend, CpuBackendIsChosenAndLogged) {
    LogCapture log;
    // The caller owns the returned backend and frees it at the end.
    ggml_backend_t b = dn_init_backend(false);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(dn_backend_is_cpu(b));
    // A null backend is answered with false, so the question may be asked before one exists.
    EXPECT_FALSE(dn_backend_is_cpu(nullptr));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Using CPU backend"));
    ggml_backend_free(b);
}

}  // namespace
