// LoRA merging: the update of F32, F16 and quantized weights against a naive
// product of the file's up and down matrices, the scale rules, and the
// context's record of merged LoRAs (changes, removal, failures), on a small
// set of weights named like the real networks' and LoRA files written here.
#include "pipeline/denoro_context.h"
#include "pipeline/lora.h"

#include "support/log_recorder.h"
#include "support/model_writer.h"

#include <gtest/gtest.h>

#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using dn_test::random_values;
using dn_test::SafetensorsTensor;
using dn_test::st_tensor;
using dn_test::TempDir;

// ---- log capture -----------------------------------------------------------
using LogCapture = dn_test::LogRecorder;

// ---- the model weights -----------------------------------------------------
const char* const W_TO_Q   = "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn1.to_q.weight";
const char* const W_PROJ   = "model.diffusion_model.input_blocks.1.1.proj_in.weight";
// The weight sits at output_blocks.2.2 while its LoRA pair names output_blocks.2.1, so it is
// updated only if the merge accepts the neighbouring index as well.
const char* const W_UPCONV = "model.diffusion_model.output_blocks.2.2.conv.weight";
const char* const W_FC1    = "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight";
// No LoRA pair here targets this weight or the bias below, so any change to their bytes means a
// merge wrote to the wrong tensor.
const char* const W_OUT    = "model.diffusion_model.out.2.weight";
const char* const B_PROJ   = "model.diffusion_model.input_blocks.1.1.proj_in.bias";

// Kohya names of the LoRA pairs for the weights above.
const char* const L_TO_Q   = "lora_unet_down_blocks_0_attentions_0_transformer_blocks_0_attn1_to_q";
const char* const L_PROJ   = "lora_unet_down_blocks_0_attentions_0_proj_in";
const char* const L_UPCONV = "lora_unet_up_blocks_0_upsamplers_0_conv";  // names output_blocks.2.1.conv
const char* const L_FC1    = "lora_te1_text_model_encoder_layers_0_mlp_fc1";

// Goes to half precision and back, which gives the value an F16 tensor can really hold for v.
float round_f16(float v) {
    return ggml_fp16_to_fp32(ggml_fp32_to_fp16(v));
}

// Takes the vector by value, so the rounding works on a copy and the caller's numbers stay as they
// were.
std::vector<float> rounded_f16(std::vector<float> v) {
    for (float& x : v) {
        x = round_f16(x);
    }
    return v;
}

// Copies the stored bytes out through the backend call, undecoded. Tests that demand bit-exact
// restoration compare these, since decoded floats could hide a difference in the encoding.
std::vector<uint8_t> tensor_bytes(const ggml_tensor* t) {
    std::vector<uint8_t> raw(ggml_nbytes(t));
    ggml_backend_tensor_get(t, raw.data(), 0, raw.size());
    return raw;
}

// Decodes a weight to floats in its flat storage order, the same order naive_update produces. F32
// is copied directly because ggml's type traits have no to_float converter for it; F16 and Q8_0 go
// through theirs.
std::vector<float> weight_values(const ggml_tensor* t) {
    std::vector<uint8_t> raw = tensor_bytes(t);
    std::vector<float> out((size_t)ggml_nelements(t));
    if (t->type == GGML_TYPE_F32) {
        std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
    } else {
        ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), (int64_t)out.size());
    }
    return out;
}

// Largest elementwise distance. A size mismatch is recorded as a test failure but does not stop
// the helper; the loop then covers only the common prefix, so neither vector is read past its end.
float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    EXPECT_EQ(a.size(), b.size());
    float m = 0.0f;
    for (size_t i = 0; i < a.size() && i < b.size(); i++) {
        m = std::fmax(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

// A LoRA pair for one weight: up [out, rank(, 1, 1)], down [rank, K...] as
// the file stores them, the values, and the expected factor.
struct Pair {
    std::string key;                // kohya name without the part suffix
    // The reverse of ggml's ne order: up_shape {16, 4} belongs to a weight whose ne ends in 16.
    std::vector<int64_t> up_shape;  // outermost first
    std::vector<int64_t> down_shape;
    // Applies to the up and down tensors only; write_lora picks the types of alpha and scale
    // itself.
    std::string dtype = "F32";
    // Flat and row-major: up[o * rank + r] and down[r * K + i], where K is the product of the down
    // dimensions after the rank.
    std::vector<float> up, down;
    // NaN stands for "not in the file". Both may be set at once, and then scale decides the
    // factor.
    float alpha = NAN, scale = NAN;  // written when not NaN
};

// Builds a pair with repeatable random values. For out 8, rank 2 and k_shape {8, 3, 3}, down_shape
// becomes {2, 8, 3, 3}, K is 72, and up and down hold 16 and 144 values. The up matrix uses seed
// and the down matrix seed + 1, so callers step their seeds by two to keep the matrices different.
Pair make_pair(const std::string& key, int64_t out, int64_t rank, std::vector<int64_t> k_shape, uint32_t seed,
               const std::string& dtype = "F32", bool conv_up = false) {
    Pair p;
    p.key      = key;
    p.dtype    = dtype;
    // The two trailing ones give the 4-D shape of a 1x1 convolution; the number of values and
    // their order are the same as in the 2-D form.
    p.up_shape = conv_up ? std::vector<int64_t>{out, rank, 1, 1} : std::vector<int64_t>{out, rank};
    p.down_shape = {rank};
    int64_t k    = 1;
    for (int64_t d : k_shape) {
        p.down_shape.push_back(d);
        k *= d;
    }
    p.up   = random_values((size_t)(out * rank), seed, 0.3f);
    p.down = random_values((size_t)(rank * k), seed + 1, 0.3f);
    // The reference product must start from the numbers the F16 file will hold. Without this
    // rounding the expected values would carry an error that the merge did not cause.
    if (dtype == "F16") {
        p.up   = rounded_f16(p.up);
        p.down = rounded_f16(p.down);
    }
    return p;
}

// Read from down, so it still gives the real rank after a test has altered up_shape to make a pair
// that does not fit.
int64_t rank_of(const Pair& p) {
    return p.down_shape[0];
}

// The factor the merge is expected to apply before the multiplier: scale as it stands if present,
// else alpha / rank, else 1. Alpha 8 with rank 4 gives 2; scale 0.25 beside that alpha gives 0.25.
float factor_of(const Pair& p) {
    if (!std::isnan(p.scale)) {
        return p.scale;
    }
    if (!std::isnan(p.alpha)) {
        return p.alpha / (float)rank_of(p);
    }
    return 1.0f;
}

// up x down: out rows of K values, flat index o * K + i (the weight's order).
std::vector<float> naive_update(const Pair& p) {
    const int64_t out  = p.up_shape[0];
    const int64_t rank = rank_of(p);
    // Dividing the number of down values by the rank flattens any kernel dimensions, so linear and
    // convolution pairs share the same loops.
    const int64_t k    = (int64_t)p.down.size() / rank;
    std::vector<float> m((size_t)(out * k), 0.0f);
    for (int64_t o = 0; o < out; o++) {
        for (int64_t i = 0; i < k; i++) {
            // Summing in double keeps the reference's own rounding well below the tolerances, so
            // what the comparison measures is the error of the merge.
            double s = 0.0;
            for (int64_t r = 0; r < rank; r++) {
                s += (double)p.up[(size_t)(o * rank + r)] * (double)p.down[(size_t)(r * k + i)];
            }
            // With K = 32, output row 1 and input 2 land at index 34, which is where ggml stores
            // that element of a weight with ne {32, 16}.
            m[(size_t)(o * k + i)] = (float)s;
        }
    }
    return m;
}

// Writes the extra tensors first, then up to four tensors per pair, named by the suffixes the
// loader is expected to recognise. Shapes are not checked against each other here, which lets
// tests write pairs that cannot be merged.
bool write_lora(const std::string& path, const std::vector<Pair>& pairs,
                const std::vector<SafetensorsTensor>& extra = {}) {
    std::vector<SafetensorsTensor> tensors = extra;
    for (const auto& p : pairs) {
        tensors.push_back(st_tensor(p.key + ".lora_up.weight", p.dtype, p.up_shape, p.up));
        tensors.push_back(st_tensor(p.key + ".lora_down.weight", p.dtype, p.down_shape, p.down));
        if (!std::isnan(p.alpha)) {
            // An empty shape makes a scalar holding one value.
            tensors.push_back(st_tensor(p.key + ".alpha", "F32", {}, {p.alpha}));
        }
        if (!std::isnan(p.scale)) {
            // Stored as F16 to exercise that type for a scalar. The values used here, 0.5 and
            // 0.25, are exact in F16, so factor_of needs no rounding to agree with the file.
            tensors.push_back(st_tensor(p.key + ".scale", "F16", {}, {p.scale}));
        }
    }
    return dn_test::write_safetensors(path, tensors);
}

// A context whose `tensors` are five weights and a bias in one CPU buffer.
class LoraFixture : public ::testing::Test {
protected:
    TempDir dir{"dn_lora"};
    std::string lora_dir;
    // Holds only the tensor descriptions; their data lives in wbuf, so both have to be released.
    ggml_context* wctx         = nullptr;
    ggml_backend_buffer_t wbuf = nullptr;
    std::unique_ptr<DenoroGGML> dn;
    // The encoded bytes of each weight as SetUp wrote them, by weight name. Everything expected
    // after a merge or a removal is derived from this copy.
    std::map<std::string, std::vector<uint8_t>> original;

    // The order matters: the backend must exist before the buffer, the tensors must be declared
    // before the buffer is allocated for them, and the data can be written only after that.
    void SetUp() override {
        lora_dir = dir.file("loras");
        ASSERT_EQ(mkdir_p(lora_dir), 0);
        dn          = std::make_unique<DenoroGGML>(2, true, false, lora_dir, DN_RNG_STD);
        dn->backend = ggml_backend_cpu_init();
        ASSERT_NE(dn->backend, nullptr);
        dn->model_wtype = GGML_TYPE_F16;

        // The last field is no_alloc, so the context reserves room for tensor headers alone.
        // Sixteen headers leave space beyond the six weights added below.
        ggml_init_params params = {16 * ggml_tensor_overhead(), nullptr, true};
        wctx                    = ggml_init(params);
        add_weight(W_TO_Q, GGML_TYPE_F32, {32, 16});
        // Dimensions are innermost first: a 1x1 kernel, 32 inputs, 16 outputs. The matching down
        // tensor is therefore written as {rank, 32, 1, 1}.
        add_weight(W_PROJ, GGML_TYPE_F16, {1, 1, 32, 16});
        add_weight(W_UPCONV, GGML_TYPE_F16, {3, 3, 8, 8});
        // Q8_0 packs 32 values per block, so each row of 64 is exactly two blocks.
        add_weight(W_FC1, GGML_TYPE_Q8_0, {64, 16});
        add_weight(W_OUT, GGML_TYPE_F32, {3, 3, 8, 4});
        add_weight(B_PROJ, GGML_TYPE_F32, {16});
        wbuf = ggml_backend_alloc_ctx_tensors(wctx, dn->backend);
        ASSERT_NE(wbuf, nullptr);
        uint32_t seed = 100;
        for (auto& kv : dn->tensors) {
            ggml_tensor* t            = kv.second;
            // A separate seed per weight keeps their contents different, so an update computed
            // from the wrong weight cannot go unnoticed.
            std::vector<float> values = random_values((size_t)ggml_nelements(t), seed++, 0.5f);
            std::vector<uint8_t> raw  = dn_test::encode_ggml(values, t->type, t->ne[0]);
            ggml_backend_tensor_set(t, raw.data(), 0, raw.size());
            // Keeps the encoded bytes and not the random floats: for F16 and Q8_0 the encoding has
            // already lost precision, and a removal has to return to exactly these bytes.
            original[kv.first] = raw;
        }
    }

    // GoogleTest runs this even when an assertion ended SetUp early, so either pointer may still
    // be null.
    void TearDown() override {
        dn.reset();  // frees the backend; the CPU buffer does not need it
        if (wbuf) {
            ggml_backend_buffer_free(wbuf);
        }
        if (wctx) {
            ggml_free(wctx);
        }
    }

    // Creates a single directory level; the parent has to exist. Returns 0 on success and -1
    // otherwise, also when the path is already there.
    static int mkdir_p(const std::string& path) { return ::mkdir(path.c_str(), 0755); }

    std::string path_in_dir(const std::string& name) const { return lora_dir + "/" + name; }

    // Registers a weight under its full name with ne innermost first. The tensor has no data until
    // SetUp allocates the buffer, so it must be called before that.
    void add_weight(const char* name, ggml_type type, std::vector<int64_t> ne) {
        ggml_tensor* t = ggml_new_tensor(wctx, type, (int)ne.size(), ne.data());
        ggml_set_name(t, name);
        dn->tensors[name] = t;
    }

    // Throws for a name that was not added, so a mistyped name ends the test instead of inserting
    // a null tensor.
    ggml_tensor* w(const char* name) { return dn->tensors.at(name); }

    // Decodes the saved bytes, not the current tensor, so the result stays the same however many
    // merges have run. For fc1 these are the dequantized values, which is what a merge starts
    // from.
    std::vector<float> original_values(const char* name) {
        ggml_tensor* t = w(name);
        std::vector<float> out((size_t)ggml_nelements(t));
        const std::vector<uint8_t>& raw = original.at(name);
        if (t->type == GGML_TYPE_F32) {
            std::memcpy(out.data(), raw.data(), out.size() * sizeof(float));
        } else {
            ggml_get_type_traits(t->type)->to_float(raw.data(), out.data(), (int64_t)out.size());
        }
        return out;
    }

    // original + multiplier * factor * (up x down)
    std::vector<float> expected(const char* name, const std::vector<std::pair<const Pair*, float>>& merged) {
        std::vector<float> v = original_values(name);
        for (const auto& pm : merged) {
            std::vector<float> m = naive_update(*pm.first);
            // For the to_q pair with multiplier 0.7 this is 2 * 0.7 = 1.4. Several LoRAs on one
            // weight simply add up.
            const float f        = factor_of(*pm.first) * pm.second;
            for (size_t i = 0; i < v.size(); i++) {
                v[i] += f * m[i];
            }
        }
        return v;
    }

    // Compares encoded bytes for all six weights, so even a difference of one bit from rounding
    // counts as a failure.
    void expect_all_original(const std::string& when) {
        for (const auto& kv : original) {
            EXPECT_EQ(tensor_bytes(w(kv.first.c_str())), kv.second) << kv.first << " " << when;
        }
    }

    // The four pairs of the main file ("style"): F32 linear with alpha
    // (factor 2), F16 1x1 conv without alpha (factor 1), F16 3x3 conv named
    // for output_blocks.2.1 with scale and alpha (scale wins), and a rank-1
    // pair for the quantized text-encoder weight.
    std::vector<Pair> style_pairs() {
        std::vector<Pair> pairs;
        pairs.push_back(make_pair(L_TO_Q, 16, 4, {32}, 1));
        pairs.back().alpha = 8.0f;
        pairs.push_back(make_pair(L_PROJ, 16, 4, {32, 1, 1}, 3, "F16", true));
        pairs.push_back(make_pair(L_UPCONV, 8, 2, {8, 3, 3}, 5, "F16", true));
        pairs.back().scale = 0.5f;
        pairs.back().alpha = 100.0f;
        pairs.push_back(make_pair(L_FC1, 16, 1, {64}, 7));
        return pairs;
    }
};

// Tolerances: F32 weights see only float rounding of the product; F16
// weights one F16 rounding of values up to about 3; Q8_0 weights one
// requantization (a step is max|w| / 127 per block of 32).
constexpr float TOL_F32 = 1e-4f;
constexpr float TOL_F16 = 4e-3f;
constexpr float TOL_Q8  = 3e-2f;

// Drives LoraModel directly, without the context's record, so that loading, name matching and
// arithmetic are checked apart from the bookkeeping of apply_loras.
TEST_F(LoraFixture, MergeMatchesNaiveProductForEveryWeightType) {
    std::vector<Pair> pairs = style_pairs();
    const std::string path  = dir.file("style.safetensors");
    ASSERT_TRUE(write_lora(path, pairs));

    LogCapture log;
    LoraModel lora(dn->backend, dn->model_wtype, path, "");
    ASSERT_TRUE(lora.load_from_file(false));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading LoRA from '" + path + "'"));
    // The loader presents the kohya names under the weights' paths.
    EXPECT_EQ(lora.lora_tensors.count(
                  "lora.model_diffusion_model_input_blocks_1_1_transformer_blocks_0_attn1_to_q.lora_up.weight"),
              1u);
    // The loaded name still says 2_1, as the file does. The match with the weight at
    // output_blocks.2.2 is therefore made in apply, not while loading.
    EXPECT_EQ(lora.lora_tensors.count("lora.model_diffusion_model_output_blocks_2_1_conv.scale"), 1u);
    EXPECT_EQ(lora.lora_tensors.count("lora.cond_stage_model_transformer_text_model_encoder_layers_0_mlp_fc1.lora_down.weight"),
              1u);

    lora.multiplier = 0.7f;
    ASSERT_TRUE(lora.apply(dn->tensors, 2));
    // Four pairs give eight tensors, to_q adds an alpha, and the upsampler adds a scale and an
    // alpha: eleven. The upsampler's alpha counts as applied even though scale overrides it.
    EXPECT_TRUE(log.has(DN_LEVEL_DEBUG, "(11 / 11) LoRA tensors applied successfully"));
    EXPECT_EQ(log.count(DN_LEVEL_WARN, "unused lora tensor"), 0u);

    const struct {
        const char* weight;
        const Pair* pair;
        float tol;
    } checks[] = {
        {W_TO_Q, &pairs[0], TOL_F32},
        {W_PROJ, &pairs[1], TOL_F16},
        {W_UPCONV, &pairs[2], TOL_F16},
        {W_FC1, &pairs[3], TOL_Q8},
    };
    for (const auto& c : checks) {
        std::vector<float> want = expected(c.weight, {{c.pair, 0.7f}});
        std::vector<float> got  = weight_values(w(c.weight));
        EXPECT_LT(max_abs_diff(got, want), c.tol) << c.weight;
        // the update is far larger than the tolerance: a wrong factor shows
        EXPECT_GT(max_abs_diff(got, original_values(c.weight)), 10 * c.tol) << c.weight;
    }
    // The whole weight map was passed to apply, so this shows that weights without a pair are not
    // even rewritten.
    EXPECT_EQ(tensor_bytes(w(W_OUT)), original.at(W_OUT));
    EXPECT_EQ(tensor_bytes(w(B_PROJ)), original.at(B_PROJ));
}

TEST_F(LoraFixture, ScaleRulesAndUnusedTensors) {
    // Same pair three times: plain (factor 1), alpha 8 of rank 4 (factor 2),
    // scale 0.25 next to alpha 8 (scale wins). Extra tensors match nothing.
    const float cases[][2] = {{NAN, NAN}, {8.0f, NAN}, {8.0f, 0.25f}};
    // Written out by hand so that factor_of is itself checked below, instead of serving as its own
    // reference.
    const float factors[]  = {1.0f, 2.0f, 0.25f};
    for (int c = 0; c < 3; c++) {
        Pair p  = make_pair(L_TO_Q, 16, 4, {32}, 11);
        p.alpha = cases[c][0];
        p.scale = cases[c][1];
        std::vector<SafetensorsTensor> extra = {
            st_tensor("lora_unet_not_a_layer.lora_up.weight", "F32", {4, 2}, random_values(8, 3)),
        };
        const std::string path = dir.file("s" + std::to_string(c) + ".safetensors");
        ASSERT_TRUE(write_lora(path, {p}, extra));
        // Exact comparison is fine: 8 / 4 and the constants have exact float values.
        ASSERT_EQ(factor_of(p), factors[c]);

        LogCapture log;
        LoraModel lora(dn->backend, GGML_TYPE_F32, path, "");
        ASSERT_TRUE(lora.load_from_file(false));
        // Only to_q is offered to the merge, so nothing else in the fixture can change between the
        // three rounds.
        std::map<std::string, ggml_tensor*> one = {{W_TO_Q, w(W_TO_Q)}};
        // The rounds share one weight. Without putting the original bytes back, the second round
        // would be measured on top of the first one's update.
        ggml_backend_tensor_set(w(W_TO_Q), original.at(W_TO_Q).data(), 0, original.at(W_TO_Q).size());
        ASSERT_TRUE(lora.apply(one, 1));
        EXPECT_LT(max_abs_diff(weight_values(w(W_TO_Q)), expected(W_TO_Q, {{&p, 1.0f}})), TOL_F32) << c;
        EXPECT_TRUE(log.has(DN_LEVEL_WARN, "unused lora tensor lora."));
        const size_t total = lora.lora_tensors.size();
        // Only the extra tensor goes unused. The totals are 3, 4 and 5 over the three rounds, so
        // the expected lines read 2 / 3, 3 / 4 and 4 / 5.
        const size_t used  = total - 1;
        EXPECT_TRUE(log.has(DN_LEVEL_WARN, "Only (" + std::to_string(used) + " / " + std::to_string(total) +
                                               ") LoRA tensors have been applied"));
    }
}

TEST_F(LoraFixture, UpdatesThatDoNotFitAreSkippedNotFatal) {
    // down of the wrong width for to_q, up whose inner size is not the rank
    // for proj_in, an infinite alpha for the upsampler; the fc1 pair is good
    // and must still be merged.
    Pair bad_k      = make_pair(L_TO_Q, 16, 4, {31}, 21);
    Pair bad_rank   = make_pair(L_PROJ, 16, 4, {32}, 23);
    // Up becomes 16 x 3 against a down of rank 4. Values are cut to 16 * 3 = 48 along with the
    // shape, so the file itself stays well formed and the mismatch shows only when merging.
    bad_rank.up_shape = {16, 3};
    bad_rank.up.resize(48);
    Pair good = make_pair(L_FC1, 16, 2, {64}, 25);
    // an infinite alpha would turn the weight into infinities for good
    Pair bad_alpha  = make_pair(L_UPCONV, 8, 2, {8, 3, 3}, 27, "F16", true);
    bad_alpha.alpha = INFINITY;
    // The good pair sits between the bad ones, so its merge also shows that a skipped update does
    // not end the work.
    ASSERT_TRUE(write_lora(dir.file("bad.safetensors"), {bad_k, bad_rank, good, bad_alpha}));

    LogCapture log;
    LoraModel lora(dn->backend, GGML_TYPE_F32, dir.file("bad.safetensors"), "");
    ASSERT_TRUE(lora.load_from_file(false));
    // Skipping an update is not a failure of the call: apply still returns true and reports the
    // problem through warnings.
    ASSERT_TRUE(lora.apply(dn->tensors, 2));
    // One warning for the width of 31 on to_q and one for the inner size of 3 on proj_in. The
    // infinite alpha has its own message, counted on the next line.
    EXPECT_EQ(log.count(DN_LEVEL_WARN, "does not fit"), 2u);
    EXPECT_EQ(log.count(DN_LEVEL_WARN, "is not a finite number"), 1u);
    EXPECT_EQ(tensor_bytes(w(W_TO_Q)), original.at(W_TO_Q));
    EXPECT_EQ(tensor_bytes(w(W_UPCONV)), original.at(W_UPCONV));
    EXPECT_EQ(tensor_bytes(w(W_PROJ)), original.at(W_PROJ));
    EXPECT_LT(max_abs_diff(weight_values(w(W_FC1)), expected(W_FC1, {{&good, 1.0f}})), TOL_Q8);
}

TEST_F(LoraFixture, MultiplierThenRemovalRestoresTheWeights) {
    std::vector<Pair> pairs = style_pairs();
    // Written into lora_dir because apply_loras looks names up there and adds the file extension
    // itself.
    ASSERT_TRUE(write_lora(path_in_dir("style.safetensors"), pairs));

    LogCapture log;
    // The argument is the complete set of LoRAs wanted, not an addition: whatever was merged
    // earlier and is absent from it gets taken out.
    dn->apply_loras({{"style", 0.8f}});
    ASSERT_EQ(dn->applied_loras.size(), 1u);
    EXPECT_FLOAT_EQ(dn->applied_loras.at("style"), 0.8f);
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Attempting to apply 1 LoRAs"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "lora 'style' applied"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "apply_loras completed"));

    // The same request again merges nothing.
    log.clear();
    dn->apply_loras({{"style", 0.8f}});
    // The load message is the visible sign of work: an unchanged multiplier must not even cause
    // the file to be read.
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "loading LoRA"));

    // A new multiplier merges the difference.
    dn->apply_loras({{"style", 0.3f}});
    // The record holds the multiplier now in effect, 0.3, and not the difference of -0.5 that was
    // merged to get there.
    EXPECT_FLOAT_EQ(dn->applied_loras.at("style"), 0.3f);
    // The F16 and Q8_0 tolerances are doubled because those weights have now been rounded by two
    // merges, one at 0.8 and one for the difference.
    const struct {
        const char* weight;
        const Pair* pair;
        float tol;
    } checks[] = {
        {W_TO_Q, &pairs[0], TOL_F32},
        {W_PROJ, &pairs[1], TOL_F16 * 2},
        {W_UPCONV, &pairs[2], TOL_F16 * 2},
        {W_FC1, &pairs[3], TOL_Q8 * 2},
    };
    for (const auto& c : checks) {
        EXPECT_LT(max_abs_diff(weight_values(w(c.weight)), expected(c.weight, {{c.pair, 0.3f}})), c.tol) << c.weight;
    }

    // Dropping the tag takes the LoRA out: every weight is bit for bit what
    // it was, F32 and F16 as well as the quantized one.
    log.clear();
    dn->apply_loras({});
    EXPECT_TRUE(dn->applied_loras.empty());
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "lora 'style' removed"));
    // Subtracting the update again would leave rounding residue, so equal bytes require that the
    // saved copies were put back.
    expect_all_original("after removal");
    // Once no LoRA is merged, no saved copy may remain, or each use would go on holding memory for
    // weights that are already original.
    EXPECT_TRUE(dn->lora_state->weights.empty());
    EXPECT_EQ(dn->lora_state->saved_bytes(), 0u);
}

TEST_F(LoraFixture, RemovingOneOfTwoLorasKeepsTheOther) {
    std::vector<Pair> style = style_pairs();
    // "detail" shares to_q (F32) and fc1 (Q8_0) with style.
    std::vector<Pair> detail = {make_pair(L_TO_Q, 16, 2, {32}, 31), make_pair(L_FC1, 16, 2, {64}, 33)};
    ASSERT_TRUE(write_lora(path_in_dir("style.safetensors"), style));
    ASSERT_TRUE(write_lora(path_in_dir("detail.safetensors"), detail));

    // Both LoRAs touch to_q and fc1, while proj_in and the upsampler belong to style alone, so one
    // request covers shared and unshared weights.
    dn->apply_loras({{"style", 1.0f}, {"detail", 0.5f}});
    ASSERT_EQ(dn->applied_loras.size(), 2u);
    EXPECT_LT(max_abs_diff(weight_values(w(W_TO_Q)), expected(W_TO_Q, {{&style[0], 1.0f}, {&detail[0], 0.5f}})),
              TOL_F32);

    dn->apply_loras({{"style", 1.0f}});
    ASSERT_EQ(dn->applied_loras.size(), 1u);
    EXPECT_EQ(dn->applied_loras.count("style"), 1u);
    EXPECT_LT(max_abs_diff(weight_values(w(W_TO_Q)), expected(W_TO_Q, {{&style[0], 1.0f}})), TOL_F32);
    // fc1 is shared, so adding and removing detail may have requantized it more than once; the
    // limit allows for that. proj_in below carries style only and keeps the single-rounding
    // tolerance.
    EXPECT_LT(max_abs_diff(weight_values(w(W_FC1)), expected(W_FC1, {{&style[3], 1.0f}})), 2 * TOL_Q8);
    EXPECT_LT(max_abs_diff(weight_values(w(W_PROJ)), expected(W_PROJ, {{&style[1], 1.0f}})), TOL_F16);

    dn->apply_loras({});
    // Equal bytes are required for the shared weights too, although detail left them while style
    // was still merged.
    expect_all_original("after both are out");
}

TEST_F(LoraFixture, LorasThatCannotBeMergedAreNotRecorded) {
    std::vector<Pair> style = style_pairs();
    ASSERT_TRUE(write_lora(path_in_dir("style.safetensors"), style));
    // A file one level up that a name with ".." would reach.
    ASSERT_TRUE(write_lora(dir.file("outside.safetensors"), style));
    {
        // The enclosing block closes the stream, so the text is on disk before anything tries to
        // load it.
        std::ofstream junk(path_in_dir("broken.safetensors"), std::ios::binary);
        junk << "this is not a model file at all";
    }
    // Each row pairs a request with the level and a part of the message it must produce. The
    // outside file really exists, so its row shows a refusal of the name and not a failed lookup.
    const struct {
        const char* name;
        float multiplier;
        dn_log_level_t level;
        const char* line;
    } cases[] = {
        {"missing", 1.0f, DN_LEVEL_WARN, "can not find"},
        {"../outside", 1.0f, DN_LEVEL_ERROR, "refused"},
        {"sub/style", 1.0f, DN_LEVEL_ERROR, "refused"},
        {"broken", 1.0f, DN_LEVEL_WARN, "load lora tensors from"},
        {"style", NAN, DN_LEVEL_WARN, "not a finite number"},
        {"style", INFINITY, DN_LEVEL_WARN, "not a finite number"},
    };
    for (const auto& c : cases) {
        // A fresh recorder per case keeps a message from an earlier row from satisfying a later
        // one, which matters for the two style rows with the same text.
        LogCapture log;
        dn->apply_loras({{c.name, c.multiplier}});
        EXPECT_TRUE(dn->applied_loras.empty()) << c.name;
        EXPECT_TRUE(log.has(c.level, c.line)) << c.name;
        expect_all_original(c.name);
    }
    {
        LogCapture log;
        // The same broken file once more, for the error the loader logs besides the warning
        // checked in the table.
        dn->apply_loras({{"broken", 1.0f}});
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "init lora model loader from file failed"));
    }

    // A good LoRA next to a missing one: only the good one is recorded.
    dn->apply_loras({{"style", 1.0f}, {"missing", 0.5f}});
    ASSERT_EQ(dn->applied_loras.size(), 1u);
    EXPECT_EQ(dn->applied_loras.count("style"), 1u);
    dn->apply_loras({});
    expect_all_original("after style is out");
}

TEST_F(LoraFixture, LoraWithoutItsFileStaysRecordedWhileItSharesWeights) {
    std::vector<Pair> style  = style_pairs();
    std::vector<Pair> detail = {make_pair(L_TO_Q, 16, 2, {32}, 41)};
    ASSERT_TRUE(write_lora(path_in_dir("style.safetensors"), style));
    ASSERT_TRUE(write_lora(path_in_dir("detail.safetensors"), detail));
    dn->apply_loras({{"style", 1.0f}, {"detail", 1.0f}});
    ASSERT_EQ(dn->applied_loras.size(), 2u);
    // The file goes away only after the merge, so its update is in the weights but can no longer
    // be computed again from disk.
    ASSERT_EQ(std::remove(path_in_dir("detail.safetensors").c_str()), 0);

    // detail cannot be taken out of to_q without its file: it stays merged
    // and recorded, and the weights still hold both.
    LogCapture log;
    dn->apply_loras({{"style", 1.0f}});
    // Two entries although one was requested: the record describes what the weights contain, not
    // what was asked for.
    EXPECT_EQ(dn->applied_loras.size(), 2u);
    EXPECT_TRUE(log.has(DN_LEVEL_WARN, "lora 'detail' stays merged"));
    EXPECT_LT(max_abs_diff(weight_values(w(W_TO_Q)), expected(W_TO_Q, {{&style[0], 1.0f}, {&detail[0], 1.0f}})),
              TOL_F32);

    // Once style is gone too, detail is the only LoRA of to_q and comes out
    // from the saved bytes, file or not.
    dn->apply_loras({});
    EXPECT_TRUE(dn->applied_loras.empty());
    expect_all_original("after both are out");
}

TEST_F(LoraFixture, NoLoraDirectorySkipsTags) {
    std::vector<Pair> style = style_pairs();
    ASSERT_TRUE(write_lora(path_in_dir("style.safetensors"), style));
    // Cleared after construction, so the style file exists on disk and only the missing directory
    // setting can keep it from being merged.
    dn->lora_dir = "";
    LogCapture log;
    dn->apply_loras({{"style", 1.0f}});
    EXPECT_TRUE(dn->applied_loras.empty());
    EXPECT_TRUE(log.has(DN_LEVEL_WARN, "no LoRA directory"));
    // The tag is dropped before the count is logged, hence 0 and not 1.
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Attempting to apply 0 LoRAs"));
    expect_all_original("without a LoRA directory");
}

TEST_F(LoraFixture, QuantizedModelWarningAndLoraCount) {
    std::vector<Pair> style = style_pairs();
    ASSERT_TRUE(write_lora(path_in_dir("a.safetensors"), {style[0]}));
    ASSERT_TRUE(write_lora(path_in_dir("b.safetensors"), {style[1]}));
    const struct {
        ggml_type wtype;
        bool warns;
    } cases[] = {{GGML_TYPE_F16, false}, {GGML_TYPE_F32, false}, {GGML_TYPE_Q8_0, true}};
    for (const auto& c : cases) {
        // Only the declared model type changes; the stored weights keep their types. The warning
        // is therefore tied to model_wtype and not to the tensors being merged.
        dn->model_wtype = c.wtype;
        LogCapture log;
        // The first round merges both files. The later rounds repeat the same request, so in the
        // Q8_0 round the warning has to appear although there is nothing left to merge.
        dn->apply_loras({{"a", 0.5f}, {"b", 0.5f}});
        EXPECT_EQ(log.has(DN_LEVEL_WARN, "In quantized models when applying LoRA, the images have poor quality."),
                  c.warns)
            << ggml_type_name(c.wtype);
        // Both are requested, whether or not anything is merged this time.
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Attempting to apply 2 LoRAs"));
    }
    dn->apply_loras({});
    expect_all_original("after removal");
}

TEST_F(LoraFixture, SafetensorsFileWinsOverCheckpoint) {
    // Both files use the same key with different random values, so the resulting weight tells
    // which one was read.
    Pair st_pair   = make_pair(L_TO_Q, 16, 4, {32}, 51);
    Pair ckpt_pair = make_pair(L_TO_Q, 16, 4, {32}, 53);
    ASSERT_TRUE(write_lora(path_in_dir("both.safetensors"), {st_pair}));
    dn_test::TorchCheckpoint ckpt;
    ckpt.add(std::string(L_TO_Q) + ".lora_up.weight", ckpt_pair.up_shape, ckpt_pair.up);
    ckpt.add(std::string(L_TO_Q) + ".lora_down.weight", ckpt_pair.down_shape, ckpt_pair.down);
    ASSERT_TRUE(dn_test::write_torch_checkpoint(path_in_dir("both.ckpt"), ckpt));
    ASSERT_TRUE(dn_test::write_torch_checkpoint(path_in_dir("only.ckpt"), ckpt));

    // Calls apply_lora directly, with a name that exists in both formats.
    ASSERT_TRUE(dn->apply_lora("both", 1.0f));
    EXPECT_LT(max_abs_diff(weight_values(w(W_TO_Q)), expected(W_TO_Q, {{&st_pair, 1.0f}})), TOL_F32);

    // The first merge is undone by hand so that the second comparison starts from the original
    // values and not from the sum of both pairs.
    ggml_backend_tensor_set(w(W_TO_Q), original.at(W_TO_Q).data(), 0, original.at(W_TO_Q).size());
    ASSERT_TRUE(dn->apply_lora("only", 1.0f));
    EXPECT_LT(max_abs_diff(weight_values(w(W_TO_Q)), expected(W_TO_Q, {{&ckpt_pair, 1.0f}})), TOL_F32);
}

TEST_F(LoraFixture, PhotoMakerFilterKeepsOnlyLoraTensors) {
    Pair p = make_pair(L_TO_Q, 16, 4, {32}, 61);
    std::vector<SafetensorsTensor> extra = {
        st_tensor("pmid.visual_projection.weight", "F32", {4, 4}, random_values(16, 5)),
    };
    ASSERT_TRUE(write_lora(dir.file("pmid.safetensors"), {p}, extra));
    LoraModel lora(dn->backend, GGML_TYPE_F32, dir.file("pmid.safetensors"), "");
    ASSERT_TRUE(lora.load_from_file(true));
    // The up and down tensors are all that remains: the pair has neither alpha nor scale, and the
    // projection tensor must have been filtered out.
    EXPECT_EQ(lora.lora_tensors.size(), 2u);
    for (const auto& kv : lora.lora_tensors) {
        EXPECT_NE(kv.first.find("lora"), std::string::npos) << kv.first;
    }
}

}  // namespace

namespace {

// More updates than one merge graph can hold: the merge runs in several
// graphs and every weight still gets its own update exactly once.
TEST(LoraBatches, ManyUpdatesSpanSeveralGraphs) {
    // Two full graphs and seven updates more, so the last graph is only partly filled. Taking the
    // limit from the class keeps the test meaningful if that limit changes.
    const size_t n = LoraModel::updates_per_graph() * 2 + 7;
    TempDir dir("dn_lora_many");
    ggml_backend_t backend  = ggml_backend_cpu_init();
    ggml_init_params params = {(n + 1) * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx       = ggml_init(params);
    std::map<std::string, ggml_tensor*> weights;
    std::vector<SafetensorsTensor> file;
    std::vector<float> up_values(n), down_values(n * 4);
    for (size_t i = 0; i < n; i++) {
        const std::string id = "blk" + std::to_string(i);
        weights["model.diffusion_model." + id + ".weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 1);
        // A different value for each weight makes a swapped update visible. For i = 2 the update
        // is 2.5 * {1, 2, 3, 4} = {2.5, 5, 7.5, 10}.
        up_values[i] = 0.5f + (float)i;  // rank 1, one output: up is a single value
        for (int k = 0; k < 4; k++) {
            down_values[i * 4 + k] = (float)(k + 1);
        }
        file.push_back(st_tensor("lora_unet_" + id + ".lora_up.weight", "F32", {1, 1}, {up_values[i]}));
        file.push_back(st_tensor("lora_unet_" + id + ".lora_down.weight", "F32", {1, 4},
                                 {down_values.begin() + (long)i * 4, down_values.begin() + (long)i * 4 + 4}));
    }
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, backend);
    ASSERT_NE(buf, nullptr);
    // Starting from zero makes each final weight equal to its update, so a missed merge reads as 0
    // and a repeated one as double.
    ggml_backend_buffer_clear(buf, 0);
    ASSERT_TRUE(dn_test::write_safetensors(dir.file("many.safetensors"), file));

    {
        // The inner block destroys the model before the backend it was given is freed at the end
        // of the test.
        LoraModel lora(backend, GGML_TYPE_F32, dir.file("many.safetensors"), "");
        ASSERT_TRUE(lora.load_from_file(false));
        ASSERT_EQ(lora.lora_tensors.size(), 2 * n);
        // One update per weight before anything is merged, so a later mismatch points at the
        // batching and not at the name matching.
        ASSERT_EQ(lora.collect_updates(weights, false).size(), n);
        LogCapture log;
        ASSERT_TRUE(lora.apply(weights, 2));
        EXPECT_EQ(log.count(DN_LEVEL_WARN, "unused lora tensor"), 0u);
    }
    for (size_t i = 0; i < n; i++) {
        const std::string name = "model.diffusion_model.blk" + std::to_string(i) + ".weight";
        std::vector<float> got = weight_values(weights[name]);
        for (int k = 0; k < 4; k++) {
            ASSERT_FLOAT_EQ(got[(size_t)k], up_values[i] * (float)(k + 1)) << name << " [" << k << "]";
        }
    }
    // The buffer goes before the backend that allocated it.
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(backend);
}

}  // namespace
