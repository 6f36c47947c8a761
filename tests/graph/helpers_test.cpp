// Host tensor helpers: noise fill, timestep embedding, image conversion,
// element and scalar access, copies, and their refusals of bad input.
#include "graph_test_util.h"

using namespace graph_test;

namespace {

// Hands out 0, 1, 2, ... and records every request.
class CountingRNG : public RNG {
public:
    // One entry per randn call, so a test can check both how many requests were made and how large
    // they were.
    std::vector<uint32_t> calls;
    float next = 0;
    // The seed becomes the next value handed out; the tests below set next directly for the same
    // effect.
    void manual_seed(uint64_t seed) override { next = (float)seed; }
    std::vector<float> randn(uint32_t n) override {
        calls.push_back(n);
        std::vector<float> v(n);
        for (float& x : v) x = next++;
        return v;
    }
};

// With a generator that counts, each element's value tells its place in the draw order, so order
// and continuation can be checked exactly.
TEST(FillTensorRandn, DrawsAllSamplesInOneCallInElementOrder) {
    HostCtx host(8 * 1024 * 1024);
    auto rng = std::make_shared<CountingRNG>();
    ggml_tensor* t = ggml_new_tensor_3d(host.ctx, GGML_TYPE_F32, 64, 64, 4);
    ASSERT_TRUE(fill_tensor_randn(t, rng));
    // 64 * 64 * 4 = 16384 samples have to come from a single request, not one per row or per
    // element.
    ASSERT_EQ(rng->calls, (std::vector<uint32_t>{16384}));
    const float* d = (const float*)t->data;
    EXPECT_EQ(d[0], 0.0f);
    EXPECT_EQ(d[16383], 16383.0f);
    // the next fill continues the same sequence
    ggml_tensor* more = ggml_new_tensor_1d(host.ctx, GGML_TYPE_F32, 3);
    // The generator is not reset between tensors, so the three values start at 16384.
    ASSERT_TRUE(fill_tensor_randn(more, rng));
    EXPECT_EQ(tensor_values(more), (std::vector<float>{16384, 16385, 16386}));
    // F16 tensors get the samples converted
    ggml_tensor* h = ggml_new_tensor_1d(host.ctx, GGML_TYPE_F16, 3);
    // The samples are 7, 8 and 9, small integers that F16 holds exactly, so the third can be
    // compared without a tolerance.
    rng->next = 7;
    ASSERT_TRUE(fill_tensor_randn(h, rng));
    EXPECT_EQ(ggml_fp16_to_fp32(((ggml_fp16_t*)h->data)[2]), 9.0f);
    // non-contiguous view: element order of the view
    ggml_tensor* base = ggml_new_tensor_2d(host.ctx, GGML_TYPE_F32, 4, 2);
    memset(base->data, 0, ggml_nbytes(base));
    // Starts one float into each row and keeps the row stride of base, so it covers elements 1, 2,
    // 5 and 6 of the flat data.
    ggml_tensor* cols = ggml_view_2d(host.ctx, base, 2, 2, base->nb[1], sizeof(float));
    rng->next = 1;
    ASSERT_TRUE(fill_tensor_randn(cols, rng));
    // The zeros in columns 0 and 3 show that the fill follows the view's strides; a flat write
    // would have put 3 and 4 right behind 2.
    EXPECT_EQ(tensor_values(base), (std::vector<float>{0, 1, 2, 0, 0, 3, 4, 0}));
}

TEST(FillTensorRandn, RefusesTensorsItCannotWrite) {
    LogCapture log;
    HostCtx host;
    auto rng = std::make_shared<CountingRNG>();
    ggml_tensor* q = ggml_new_tensor_1d(host.ctx, GGML_TYPE_Q8_0, 64);
    EXPECT_FALSE(fill_tensor_randn(q, rng));
    // With no_alloc = true the context holds headers only, so its tensor has a valid type but no
    // data to write to.
    ggml_init_params p = {4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* headers = ggml_init(p);
    EXPECT_FALSE(fill_tensor_randn(ggml_new_tensor_1d(headers, GGML_TYPE_F32, 4), rng));
    ggml_free(headers);
    // The refusal comes before any draw, so a failed call does not shift the noise that later
    // tensors receive.
    EXPECT_TRUE(rng->calls.empty());
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "fill_tensor_randn"));
}

TEST(SinusoidalTimestepEmbedding, CosinesThenSinesPerValue) {
    HostCtx host;
    ggml_tensor* one = ggml_new_tensor_1d(host.ctx, GGML_TYPE_F32, 256);
    // A timestep of 0 makes every angle 0, so the cosine half is exactly 1 and the sine half
    // exactly 0, which shows which half comes first.
    ASSERT_TRUE(sinusoidal_timestep_embedding({0.0f}, one));
    std::vector<float> zero = tensor_values(one);
    for (int j = 0; j < 128; j++) {
        ASSERT_EQ(zero[j], 1.0f) << j;
        ASSERT_EQ(zero[128 + j], 0.0f) << j;
    }

    ggml_tensor* two = ggml_new_tensor_2d(host.ctx, GGML_TYPE_F32, 256, 2);
    ASSERT_TRUE(sinusoidal_timestep_embedding({1024.0f, 768.0f}, two));
    std::vector<float> got = tensor_values(two);
    const float values[2] = {1024.0f, 768.0f};
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 128; j++) {
            // The frequency is 10000^(-j/128): 1 at j = 0, 0.1 at j = 32 and 0.01 at j = 64. It is
            // computed in double and narrowed to float before the multiplication; a timestep of
            // 1024 magnifies any rounding difference in it, so the steps here matter for the close
            // comparison below.
            float f = (float)std::exp(-std::log(10000.0) * j / 128.0);
            float a = values[i] * f;
            ASSERT_FLOAT_EQ(got[i * 256 + j], std::cos(a)) << i << "," << j;
            ASSERT_FLOAT_EQ(got[i * 256 + 128 + j], std::sin(a)) << i << "," << j;
        }
}

TEST(SinusoidalTimestepEmbedding, RefusesATensorOfAnotherSize) {
    LogCapture log;
    HostCtx host;
    ggml_tensor* t = ggml_new_tensor_1d(host.ctx, GGML_TYPE_F32, 256);
    std::vector<float> before(256, 5.0f);
    memcpy(t->data, before.data(), 256 * sizeof(float));
    // Two timesteps need 512 elements and the tensor has 256, so nothing may be written, not even
    // the first embedding.
    EXPECT_FALSE(sinusoidal_timestep_embedding({1.0f, 2.0f}, t));
    EXPECT_EQ(tensor_values(t), before);
    // Here the size is right and only the type is wrong.
    EXPECT_FALSE(sinusoidal_timestep_embedding({1.0f}, ggml_new_tensor_1d(host.ctx, GGML_TYPE_F16, 256)));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "sinusoidal_timestep_embedding"));
}

TEST(AddTensorInplace, AddsOrRefusesMismatchedSizes) {
    LogCapture log;
    HostCtx host;
    // Shapes [2, 5] and [10] differ but both hold 10 elements; the addition goes by element count
    // and pairs them in flat order.
    ggml_tensor* a = host_tensor(host.ctx, {2, 5}, std::vector<float>(10, 1.0f));
    ggml_tensor* b = host_tensor(host.ctx, {10}, random_values(10, 1));
    ASSERT_TRUE(add_tensor_inplace(a, b));
    std::vector<float> bv = tensor_values(b), av = tensor_values(a);
    for (int i = 0; i < 10; i++) EXPECT_EQ(av[i], 1.0f + bv[i]);

    ggml_tensor* c = host_tensor(host.ctx, {12}, std::vector<float>(12, 2.0f));
    EXPECT_FALSE(add_tensor_inplace(a, c));
    // The refused call must leave the sums of the first one as they were.
    EXPECT_EQ(tensor_values(a), av);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "add_tensor_inplace: element counts differ (10 and 12)"));
}

TEST(ImageToTensor, InterleavedBytesBecomePlanarFloats) {
    HostCtx host;
    // 3 x 2 image, sample (x, y, c) = 40 * y + 10 * x + c, plus the extremes
    std::vector<uint8_t> img(3 * 2 * 3);
    // Source bytes keep the three channels of a pixel together, while the tensor keeps each
    // channel as its own plane, so x, y and c swap places in the index.
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            for (int c = 0; c < 3; c++) img[(y * 3 + x) * 3 + c] = (uint8_t)(40 * y + 10 * x + c);
    img[0] = 0;
    // Index 17 is (1 * 3 + 2) * 3 + 2, the last channel of the bottom right pixel; it would
    // otherwise be 62.
    img[17] = 255;
    ggml_tensor* t = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, 3, 2, 3, 1);
    ASSERT_TRUE(image_to_tensor(img.data(), t));
    for (int y = 0; y < 2; y++)
        for (int x = 0; x < 3; x++)
            for (int c = 0; c < 3; c++)
                EXPECT_FLOAT_EQ(read_tensor_f32(t, x, y, c), img[(y * 3 + x) * 3 + c] / 255.0f);
    EXPECT_EQ(read_tensor_f32(t, 0, 0, 0), 0.0f);
    EXPECT_EQ(read_tensor_f32(t, 2, 1, 2), 1.0f);

    // back to bytes: truncation of sample * 255, clamped to the byte range
    write_tensor_f32(t, 1, 0, 0, 0.5f);
    // These writes change pixel (1, 0), which is bytes 3 to 5 of the image. 0.5 * 255 = 127.5 is
    // cut to 127, -0.25 is clamped to 0 and 1.5 to 255.
    write_tensor_f32(t, 1, 0, 1, -0.25f);
    write_tensor_f32(t, 1, 0, 2, 1.5f);
    uint8_t* back = tensor_to_image(t);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back[3], 127);
    EXPECT_EQ(back[4], 0);
    EXPECT_EQ(back[5], 255);
    // The untouched bytes have to survive the division by 255 and the truncating way back without
    // losing one.
    for (int i = 6; i < 18; i++) EXPECT_EQ(back[i], img[i]) << i;
    // The returned buffer belongs to the caller and is released with free, not delete.
    free(back);
}

TEST(ImageToTensor, FloatSamplesPassUnchanged) {
    HostCtx host;
    std::vector<float> img = {-1.5f, 0.25f, 2.0f, 0.1f, -0.7f, 3.5f};  // 2 x 1
    ggml_tensor* t = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, 2, 1, 3, 1);
    ASSERT_TRUE(image_f32_to_tensor(img.data(), t));
    // The two pixels are regrouped by channel: first samples -1.5 and 0.1, then 0.25 and -0.7,
    // then 2.0 and 3.5. Nothing is divided by 255 or clamped.
    EXPECT_EQ(tensor_values(t), (std::vector<float>{-1.5f, 0.1f, 0.25f, -0.7f, 2.0f, 3.5f}));
}

TEST(ImageToTensor, RefusesOtherChannelCountsAndTypes) {
    LogCapture log;
    HostCtx host;
    std::vector<uint8_t> img(64, 9);
    std::vector<float> imgf(64, 0.5f);
    // Each of the two tensors breaks one condition only: this one has four channels, the next one
    // is F16 with the right three.
    ggml_tensor* four = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F32, 2, 2, 4, 1);
    ggml_tensor* half = ggml_new_tensor_4d(host.ctx, GGML_TYPE_F16, 2, 2, 3, 1);
    EXPECT_FALSE(image_to_tensor(img.data(), four));
    EXPECT_FALSE(image_to_tensor(img.data(), half));
    EXPECT_FALSE(image_f32_to_tensor(imgf.data(), four));
    EXPECT_EQ(tensor_to_image(four), nullptr);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "image_to_tensor: needs a host F32 tensor with 3 channels"));
}

TEST(TensorAccess, ElementsOfViewsAndBackendBuffers) {
    HostCtx host;
    // a strided view: every other column of a [4, 3, 2] tensor
    std::vector<float> v(24);
    for (int i = 0; i < 24; i++) v[i] = (float)i;
    ggml_tensor* base = host_tensor(host.ctx, {4, 3, 2}, v);
    // Takes columns 1 and 2 of each row: the offset skips one float, and the strides of base are
    // kept.
    ggml_tensor* view = ggml_view_3d(host.ctx, base, 2, 3, 2, base->nb[1], base->nb[2], sizeof(float));
    // View element (1, 2, 1) is column 2, row 2, plane 1 of base, so flat index 12 + 8 + 2 = 22,
    // which is also its value.
    EXPECT_EQ(read_tensor_f32(view, 1, 2, 1), 4 * 3 + 2 * 4 + 2.0f);
    write_tensor_f32(view, 0, 1, 1, -5.0f);
    // View element (0, 1, 1) lands at plane 1, row 1, column 1 of base.
    EXPECT_EQ(tensor_values(base)[12 + 4 + 1], -5.0f);

    // tensors in a backend buffer, F32 and F16 scalars
    ggml_init_params p = {4 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* headers = ggml_init(p);
    ggml_tensor* f32 = ggml_new_tensor_3d(headers, GGML_TYPE_F32, 2, 2, 2);
    ggml_tensor* f16 = ggml_new_tensor_1d(headers, GGML_TYPE_F16, 2);
    // Gives both header-only tensors memory in one backend buffer; their data is then set through
    // the backend call.
    ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(headers, cpu_backend());
    ASSERT_NE(buf, nullptr);
    float vals[8] = {0.25f, 1, 2, 3, 4, 5, 6, 7};
    ggml_backend_tensor_set(f32, vals, 0, sizeof(vals));
    ggml_fp16_t h[2] = {ggml_fp32_to_fp16(0.5f), ggml_fp32_to_fp16(9.0f)};
    ggml_backend_tensor_set(f16, h, 0, sizeof(h));
    // Element (1, 0, 1) of a [2, 2, 2] tensor is flat index 1 + 0 + 4 = 5.
    EXPECT_EQ(read_tensor_f32(f32, 1, 0, 1), 5.0f);
    // The tensor has eight elements; the scalar read takes the first one.
    EXPECT_EQ(read_tensor_scalar(f32), 0.25f);
    EXPECT_EQ(read_tensor_scalar(f16), 0.5f);
    float got = 0;
    EXPECT_TRUE(read_tensor_scalar(f16, &got));
    EXPECT_EQ(got, 0.5f);
    // The context does not own the buffer, so each is freed on its own.
    ggml_backend_buffer_free(buf);
    ggml_free(headers);
}

TEST(TensorAccess, ScalarOfAnotherTypeOrWithoutDataIsAnError) {
    LogCapture log;
    HostCtx host;
    ggml_tensor* q = ggml_new_tensor_1d(host.ctx, GGML_TYPE_Q8_0, 32);
    // A marker value: the failing overload reports through its return value and must leave the
    // output alone, while the overload without an output returns NaN.
    float got = 3.0f;
    EXPECT_FALSE(read_tensor_scalar(q, &got));
    EXPECT_EQ(got, 3.0f);
    EXPECT_TRUE(std::isnan(read_tensor_scalar(q)));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "read_tensor_scalar: needs an F32 or F16 tensor with data, got q8_0"));
    ggml_init_params p = {2 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* headers = ggml_init(p);
    // The type is accepted here, but the header-only tensor has no data.
    EXPECT_FALSE(read_tensor_scalar(ggml_new_tensor_1d(headers, GGML_TYPE_F32, 1), &got));
    ggml_free(headers);
}

TEST(CopyTensor, SameTypeConvertedAndMismatched) {
    LogCapture log;
    HostCtx host;
    // F16 represents all six values exactly, so the converted copy can be compared without a
    // tolerance.
    std::vector<float> v = {1.5f, -2, 3.25f, 4, 5, 6};
    ggml_tensor* src = host_tensor(host.ctx, {3, 2}, v);
    ggml_tensor* same = ggml_new_tensor_2d(host.ctx, GGML_TYPE_F32, 3, 2);
    ASSERT_TRUE(copy_tensor(same, src));
    EXPECT_EQ(tensor_values(same), v);

    ggml_tensor* half = ggml_new_tensor_2d(host.ctx, GGML_TYPE_F16, 3, 2);
    ASSERT_TRUE(copy_tensor(half, src));
    for (int i = 0; i < 6; i++) EXPECT_EQ(ggml_fp16_to_fp32(((ggml_fp16_t*)half->data)[i]), v[i]);

    // Only the element count has to match: [3, 2] into [6] is copied in flat order.
    ggml_tensor* flat = ggml_new_tensor_1d(host.ctx, GGML_TYPE_F32, 6);
    ASSERT_TRUE(copy_tensor(flat, src));
    EXPECT_EQ(tensor_values(flat), v);

    ggml_tensor* small = host_tensor(host.ctx, {4}, {0, 0, 0, 0});
    // Four elements cannot take six, and the target must not be partly filled.
    EXPECT_FALSE(copy_tensor(small, src));
    EXPECT_EQ(tensor_values(small), (std::vector<float>{0, 0, 0, 0}));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "copy_tensor"));
}

}  // namespace

// A scratch context holds what it was sized for; a size no allocation can
// give leaves it empty instead of aborting the process.
TEST(ScratchContext, SizedContextOrNone) {
    {
        ScratchContext s(ggml_tensor_overhead() + 1000 * sizeof(float) + GGML_MEM_ALIGN);
        ASSERT_NE(s.ctx, nullptr);
        ggml_tensor* t = ggml_new_tensor_1d(s.ctx, GGML_TYPE_F32, 1000);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ((uintptr_t)t->data % GGML_MEM_ALIGN, 0u);
        EXPECT_TRUE(is_host_f32(t));
        EXPECT_EQ(shape_str(t), "[1000, 1, 1, 1]");
    }
    for (size_t bytes : {(size_t)0, SIZE_MAX, SIZE_MAX / 2}) {
        ScratchContext s(bytes);
        EXPECT_EQ(s.ctx, nullptr) << bytes;
    }
}
