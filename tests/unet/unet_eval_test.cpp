// Full-size UNets evaluated on small latents with random weights read from model files the
// test writes; inputs the network cannot take are refused with an error instead of aborting.
#include "denoro.h"
#include "support/cpu_backend.h"
#include "model/model_loader.h"
#include "support/model_writer.h"
#include "unet/unet.h"
#include "unet_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

// Runs whole networks through UNetModel::compute and checks what comes out. LoadedUNet allocates a
// model and fills its parameters by writing a random GGUF file and reading it back, HostTensors
// supplies the inputs and owns their memory, and make_controls shapes residuals from the model's
// own skip entries. Outputs are copied into vectors, which are then checked for finite, varied
// values or compared between calls. The refusal test routes log output into ErrorLog, whose single
// static string is shared state, so it has to be cleared before each call that is checked.
struct ErrorLog {
    static std::string& last() {
        static std::string s;
        return s;
    }
    // Static, so it can be passed as a plain function pointer to dn_set_log_callback. Each error
    // overwrites the one before it, and other levels are dropped.
    static void hook(dn_log_level_t level, const char* text, void*) {
        if (level == DN_LEVEL_ERROR) last() = text;
    }
};

class HostTensors {
public:
    ggml_context* ctx;
    std::mt19937 gen{99};

    HostTensors() {
        // The third field (no_alloc) is false, so tensor data lives inside this 64 MiB arena next
        // to the headers. Tensors are never freed one by one; the destructor releases them
        // together, so none may be used after this object is gone.
        ggml_init_params p = {64 * 1024 * 1024, nullptr, false};
        ctx                = ggml_init(p);
    }
    ~HostTensors() { ggml_free(ctx); }

    // Draws continue from the one seeded generator, so a tensor's values depend on how many values
    // were drawn before it. Adding or reordering calls in a test changes the inputs that follow.
    ggml_tensor* random(int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1, float scale = 1.0f) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n0, n1, n2, n3);
        std::normal_distribution<float> d(0.0f, scale);
        float* v = (float*)t->data;
        for (int64_t i = 0; i < ggml_nelements(t); i++) v[i] = d(gen);
        return t;
    }
    ggml_tensor* filled(float value, int64_t n0, int64_t n1 = 1, int64_t n2 = 1, int64_t n3 = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx, GGML_TYPE_F32, n0, n1, n2, n3);
        float* v       = (float*)t->data;
        for (int64_t i = 0; i < ggml_nelements(t); i++) v[i] = value;
        return t;
    }
    // Copies type and shape only; the data of the new tensor is unset until compute or the caller
    // writes it.
    ggml_tensor* like(ggml_tensor* t) { return ggml_dup_tensor(ctx, t); }
    // Returns a copy, so a result stays comparable after a later compute writes into the same
    // tensor. The cast means that only F32 tensors may be passed.
    static std::vector<float> values(ggml_tensor* t) {
        const float* v = (const float*)t->data;
        return std::vector<float>(v, v + ggml_nelements(t));
    }
};

// A UNet of `version` on the CPU, its weights loaded from a random GGUF file.
struct LoadedUNet {
    dn_test::CpuBackend backend;  // freed after the network
    std::unique_ptr<UNetModel> model;

    LoadedUNet(DNVersion version, ggml_type wtype, bool load = true) {
        model.reset(new UNetModel(backend, wtype, version));
        EXPECT_TRUE(model->alloc_params_buffer());
        if (load) {
            EXPECT_TRUE(load_random_weights(version));
        }
    }
    bool load_random_weights(DNVersion version) {
        std::map<std::string, ggml_tensor*> tensors;
        model->get_param_tensors(tensors);
        dn_test::TempDir dir("unet");
        const std::string path = dir.file("unet.gguf");
        ModelLoader loader;
        return unet_test::write_random_unet_gguf(path, tensors, 1234 + (uint64_t)version) &&
               loader.init_from_file(path) && loader.tensor_list.size() == tensors.size() &&
               loader.load_tensors(tensors, backend);
    }
};

// The ASSERT leaves only this helper, not the calling test. A NaN never replaces lo or hi, since
// comparisons with it are false, so it is the bad counter that reports it. The strict lo < hi
// fails when all values are equal, such as an all-zero output.
void expect_finite_and_varied(const std::vector<float>& v, const char* what) {
    ASSERT_FALSE(v.empty());
    size_t bad = 0;
    float lo = v[0], hi = v[0];
    for (float x : v) {
        if (!std::isfinite(x)) bad++;
        lo = std::min(lo, x);
        hi = std::max(hi, x);
    }
    EXPECT_EQ(bad, 0u) << what;
    EXPECT_LT(lo, hi) << what << ": constant output";
}

// Control residuals shaped like the skip entries (then the middle block) of an SD 1.x-like
// layout with `levels` levels over a W x H latent.
std::vector<ggml_tensor*> make_controls(HostTensors& h, const UnetModelBlock& unet, int64_t W, int64_t H, int64_t N,
                                        float scale) {
    std::vector<ggml_tensor*> controls;
    for (const auto& s : unet.skip_entries) {
        controls.push_back(h.random(W / s.factor, H / s.factor, s.channels, N, scale));
    }
    // The middle block works at the lowest resolution and has the channels of the last skip entry.
    // For SD 1.x the multiple is 8, so a 16x8 latent gives a 2x1 residual. It must come last,
    // because residuals are matched by position.
    const int f = unet.size_multiple();
    controls.push_back(h.random(W / f, H / f, unet.skip_entries.back().channels, N, scale));
    return controls;
}

}  // namespace

TEST(UNetEval, SD1WithAndWithoutControls) {
    LoadedUNet u(MODEL_SD1X, GGML_TYPE_Q8_0);
    HostTensors h;
    const int64_t W = 16, H = 8;
    ggml_tensor* x   = h.random(W, H, 4, 1);
    ggml_tensor* ts  = h.filled(500.0f, 1);
    ggml_tensor* ctx = h.random(768, 3, 1);
    ggml_tensor* out = h.like(x);

    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, nullptr, -1, {}, 1.0f}, &out, nullptr));
    std::vector<float> plain = HostTensors::values(out);
    expect_finite_and_varied(plain, "SD 1.x");

    // The reserved buffer is reused: the same inputs give the same result, here in an output
    // tensor the call creates with the result's shape.
    ggml_tensor* again = nullptr;
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, nullptr, -1, {}, 1.0f}, &again, h.ctx));
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->ne[0], W);
    EXPECT_EQ(again->ne[1], H);
    EXPECT_EQ(again->ne[2], 4);
    EXPECT_EQ(again->ne[3], 1);
    EXPECT_EQ(HostTensors::values(again), plain);

    // Zero residuals change nothing.
    const UnetModelBlock& unet = u.model->runner.unet;
    ASSERT_EQ(unet.control_count(), 13u);
    std::vector<ggml_tensor*> zeros = make_controls(h, unet, W, H, 1, 0.0f);
    ggml_tensor* out_zero           = h.like(x);
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, nullptr, -1, zeros, 0.8f}, &out_zero, nullptr));
    EXPECT_EQ(HostTensors::values(out_zero), plain);

    // Residuals with strength 2 act like twice the residuals with strength 1, and the caller's
    // residual tensors are left as they were.
    std::vector<ggml_tensor*> controls = make_controls(h, unet, W, H, 1, 0.5f);
    std::vector<ggml_tensor*> doubled;
    std::vector<std::vector<float>> before;
    for (ggml_tensor* c : controls) {
        before.push_back(HostTensors::values(c));
        ggml_tensor* d = h.like(c);
        for (int64_t i = 0; i < ggml_nelements(c); i++) ((float*)d->data)[i] = 2.0f * ((float*)c->data)[i];
        doubled.push_back(d);
    }
    ggml_tensor* out_ctl = h.like(x);
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, nullptr, -1, controls, 2.0f}, &out_ctl, nullptr));
    ggml_tensor* out_dbl = h.like(x);
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, nullptr, -1, doubled, 1.0f}, &out_dbl, nullptr));
    std::vector<float> with_controls = HostTensors::values(out_ctl);
    expect_finite_and_varied(with_controls, "SD 1.x with controls");
    EXPECT_NE(with_controls, plain);
    std::vector<float> dbl = HostTensors::values(out_dbl);
    for (size_t i = 0; i < dbl.size(); i++) {
        ASSERT_NEAR(with_controls[i], dbl[i], 1e-3f * (1.0f + std::fabs(dbl[i]))) << i;
    }
    for (size_t k = 0; k < controls.size(); k++) {
        EXPECT_EQ(HostTensors::values(controls[k]), before[k]) << "control " << k << " was modified";
    }

    // A batch of two with a context of batch 1: the context is repeated, so equal latents give
    // equal results, equal to the single-latent result.
    ggml_tensor* x2 = h.random(W, H, 4, 2);
    memcpy((char*)x2->data, x->data, ggml_nbytes(x));
    memcpy((char*)x2->data + ggml_nbytes(x), x->data, ggml_nbytes(x));
    ggml_tensor* ts2  = h.filled(500.0f, 2);
    ggml_tensor* out2 = h.like(x2);
    u.model->free_compute_buffer();
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x2, ts2, ctx, nullptr, nullptr, nullptr, -1, {}, 1.0f}, &out2, nullptr));
    std::vector<float> b2 = HostTensors::values(out2);
    for (size_t i = 0; i < plain.size(); i++) {
        ASSERT_NEAR(b2[i], plain[i], 2e-2f * (1.0f + std::fabs(plain[i]))) << i;
        ASSERT_EQ(b2[i], b2[i + plain.size()]) << i;
    }
}

TEST(UNetEval, SVDClipWithImageConcatAndVector) {
    LoadedUNet u(MODEL_SVD, GGML_TYPE_Q8_0);
    HostTensors h;
    const int64_t T = 3;
    ggml_tensor* x      = h.random(8, 8, 4, T);
    ggml_tensor* concat = h.random(8, 8, 4, 1);
    ggml_tensor* ts     = h.filled(700.0f, T);
    ggml_tensor* ctx    = h.random(1024, 1, T);
    ggml_tensor* vec    = h.random(768, T);
    ggml_tensor* out    = h.like(x);
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, concat, vec, nullptr, -1, {}, 1.0f}, &out, nullptr));
    expect_finite_and_varied(HostTensors::values(out), "SVD");

    std::vector<ggml_tensor*> controls = make_controls(h, u.model->runner.unet, 8, 8, T, 0.5f);
    ggml_tensor* out_ctl               = h.like(x);
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, concat, vec, nullptr, -1, controls, 1.0f}, &out_ctl, nullptr));
    expect_finite_and_varied(HostTensors::values(out_ctl), "SVD with controls");
    EXPECT_NE(HostTensors::values(out_ctl), HostTensors::values(out));
}

TEST(UNetEval, SDXLWithVectorOnAMultipleOfFour) {
    LoadedUNet u(MODEL_SDXL, GGML_TYPE_Q4_0);
    HostTensors h;
    ggml_tensor* x   = h.random(12, 4, 4, 1);
    ggml_tensor* ts  = h.filled(300.0f, 1);
    ggml_tensor* ctx = h.random(2048, 2, 1);
    ggml_tensor* vec = h.random(2816, 1);
    ggml_tensor* out = h.like(x);
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, vec, nullptr, -1, {}, 1.0f}, &out, nullptr));
    std::vector<float> with_vec = HostTensors::values(out);
    expect_finite_and_varied(with_vec, "SDXL");

    // Without a vector the label embedding is skipped; the guidance input is never read.
    ggml_tensor* guidance = h.filled(NAN, 1);
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, guidance, -1, {}, 1.0f}, &out, nullptr));
    std::vector<float> without = HostTensors::values(out);
    expect_finite_and_varied(without, "SDXL without vector");
    EXPECT_NE(without, with_vec);

    ASSERT_EQ(u.model->runner.unet.control_count(), 10u);
    std::vector<ggml_tensor*> controls = make_controls(h, u.model->runner.unet, 12, 4, 1, 0.5f);
    ASSERT_TRUE(u.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, vec, nullptr, -1, controls, 1.0f}, &out, nullptr));
    expect_finite_and_varied(HostTensors::values(out), "SDXL with controls");
}

TEST(UNetEval, InputsTheNetworkCannotTakeAreRefused) {
    dn_set_log_callback(ErrorLog::hook, nullptr);
    // Parameters allocated but never loaded: every case is refused before any compute.
    LoadedUNet sd1(MODEL_SD1X, GGML_TYPE_Q8_0, false);
    LoadedUNet svd(MODEL_SVD, GGML_TYPE_Q8_0, false);
    HostTensors h;
    ggml_tensor* x   = h.random(16, 16, 4, 1);
    ggml_tensor* ts  = h.filled(1.0f, 1);
    ggml_tensor* ctx = h.random(768, 2, 1);
    ggml_tensor* out = h.like(x);
    std::vector<ggml_tensor*> controls = make_controls(h, sd1.model->runner.unet, 16, 16, 1, 1.0f);
    ggml_init_params np = {ggml_tensor_overhead(), nullptr, true};
    ggml_context* headers = ggml_init(np);
    ggml_tensor* no_data  = ggml_new_tensor_4d(headers, GGML_TYPE_F32, 16, 16, 4, 1);
    std::vector<ggml_tensor*> short_controls(controls.begin(), controls.end() - 1);
    std::vector<ggml_tensor*> misplaced = controls;
    std::swap(misplaced[3], misplaced[4]);  // 320 and 640 channels exchanged

    struct Case {
        const char* what;
        UNetModel* model;
        ggml_tensor *x, *ts, *ctx, *concat, *vec;
        int frames;
        std::vector<ggml_tensor*> controls;
        ggml_tensor* out;
        const char* message;  // part of the ERROR line
    };
    const std::vector<Case> cases = {
        {"width not a multiple of 8", sd1.model.get(), h.random(12, 16, 4, 1), ts, ctx, nullptr, nullptr, -1, {}, nullptr, "multiple of 8"},
        {"height not a multiple of 8", sd1.model.get(), h.random(16, 20, 4, 1), ts, ctx, nullptr, nullptr, -1, {}, nullptr, "multiple of 8"},
        {"three channels", sd1.model.get(), h.random(16, 16, 3, 1), ts, ctx, nullptr, nullptr, -1, {}, nullptr, "input channels"},
        {"F16 latent", sd1.model.get(), ggml_new_tensor_4d(h.ctx, GGML_TYPE_F16, 16, 16, 4, 1), ts, ctx, nullptr, nullptr, -1, {}, nullptr, "F32"},
        {"no latent", sd1.model.get(), nullptr, ts, ctx, nullptr, nullptr, -1, {}, nullptr, "required"},
        {"latent without data", sd1.model.get(), no_data, ts, ctx, nullptr, nullptr, -1, {}, nullptr, "no data"},
        {"no context", sd1.model.get(), x, ts, nullptr, nullptr, nullptr, -1, {}, nullptr, "context"},
        {"context of the wrong width", sd1.model.get(), x, ts, h.random(1024, 2, 1), nullptr, nullptr, -1, {}, nullptr, "context"},
        {"timesteps of another batch", sd1.model.get(), x, h.filled(1.0f, 2), ctx, nullptr, nullptr, -1, {}, nullptr, "timesteps"},
        {"vector for a model without label embedding", sd1.model.get(), x, ts, ctx, nullptr, h.random(2816, 1), -1, {}, nullptr, "vector"},
        {"12 controls", sd1.model.get(), x, ts, ctx, nullptr, nullptr, -1, short_controls, nullptr, "13 control"},
        {"controls in the wrong order", sd1.model.get(), x, ts, ctx, nullptr, nullptr, -1, misplaced, nullptr, "control residual 3"},
        {"output of the wrong shape", sd1.model.get(), x, ts, ctx, nullptr, nullptr, -1, {}, h.random(8, 8, 4, 1), "output"},
        {"video latent without the image concat", svd.model.get(), h.random(8, 8, 4, 2), h.filled(1.0f, 2), h.random(1024, 1, 2), nullptr, nullptr, -1, {}, nullptr, "input channels"},
        {"video concat of another size", svd.model.get(), h.random(8, 8, 4, 2), h.filled(1.0f, 2), h.random(1024, 1, 2), h.random(16, 16, 4, 1), nullptr, -1, {}, nullptr, "concat"},
        {"two clips in one call", svd.model.get(), h.random(8, 8, 4, 4), h.filled(1.0f, 4), h.random(1024, 1, 4), h.random(8, 8, 4, 1), nullptr, 2, {}, nullptr, "one clip"},
        {"video vector of the wrong width", svd.model.get(), h.random(8, 8, 4, 2), h.filled(1.0f, 2), h.random(1024, 1, 2), h.random(8, 8, 4, 1), h.random(2816, 2), -1, {}, nullptr, "vector"},
    };
    for (const Case& c : cases) {
        ErrorLog::last().clear();
        ggml_tensor* o = c.out;
        EXPECT_FALSE(c.model->compute(2, DiffusionInputs{c.x, c.ts, c.ctx, c.concat, c.vec, nullptr, c.frames, c.controls, 1.0f}, o ? &o : nullptr, nullptr))
            << c.what;
        EXPECT_NE(ErrorLog::last().find(c.message), std::string::npos) << c.what << ": " << ErrorLog::last();
    }

    // After freeing the parameters nothing is computed.
    sd1.model->free_params_buffer();
    EXPECT_EQ(sd1.model->get_params_buffer_size(), 0u);
    EXPECT_FALSE(sd1.model->compute(2, DiffusionInputs{x, ts, ctx, nullptr, nullptr, nullptr, -1, {}, 1.0f}, &out, nullptr));
    EXPECT_EQ(sd1.model->get_adm_in_channels(), 2816);
    EXPECT_EQ(svd.model->get_adm_in_channels(), 768);
    dn_set_log_callback(nullptr, nullptr);
    ggml_free(headers);
}
