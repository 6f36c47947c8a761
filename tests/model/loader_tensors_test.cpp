// Loading tensor data: widening, conversion, quantization, the map form's
// checks, duplicates across files and read failures.
#include "loader_test_util.h"

#include <cmath>
#include <filesystem>

using namespace dn_test;

namespace {

// Independent decoders for the references.
float ref_bf16(uint16_t h) {
    // BF16 is the upper half of an F32, so widening is a shift: 0x3F80 becomes 0x3F800000, which
    // is 1.0.
    uint32_t bits = (uint32_t)h << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

float ref_f8(uint8_t b) {
    // The byte holds a sign bit, four exponent bits with bias 7 and three mantissa bits.
    const int e = (b >> 3) & 0xF;
    const int m = b & 7;
    // E4M3 has no infinities; only 0x7F and 0xFF are NaN, and the other codes with the top
    // exponent are ordinary numbers.
    if ((b & 0x7F) == 0x7F) {
        return NAN;
    }
    // Exponent 0 has no implied leading 1: 0x01 is 1 * 2^-9. Otherwise the value is (1 + m/8) *
    // 2^(e - 7), so 0x7E, with e = 15 and m = 6, is 1.75 * 256 = 448.
    float v = e == 0 ? std::ldexp((float)m, -9) : std::ldexp(1.0f + m / 8.0f, e - 7);
    return (b & 0x80) ? -v : v;
}

float max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    float m = 0;
    // Runs over the length of a, so b must be at least as long.
    for (size_t i = 0; i < a.size(); i++) {
        m = std::max(m, std::fabs(a[i] - b[i]));
    }
    return m;
}

float rms(const std::vector<float>& a) {
    // Summed in double so that adding many small squares does not lose precision. The input must
    // not be empty, since the sum is divided by its size.
    double s = 0;
    for (float v : a) {
        s += (double)v * v;
    }
    return (float)std::sqrt(s / (double)a.size());
}

TEST(Widening, Bf16AndF8E4M3) {
    // A step of 7 tests 9363 of the 65536 patterns. Because 7 is odd, the low bits keep changing,
    // and the run still passes through both signs and the NaN ranges.
    for (uint32_t h = 0; h < 65536; h += 7) {
        float got = bf16_to_f32((uint16_t)h);
        float want = ref_bf16((uint16_t)h);
        // NaN compares unequal to itself, so it has to be tested separately from the exact
        // comparison.
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got));
        } else {
            EXPECT_EQ(got, want);
        }
    }
    for (int b = 0; b < 256; b++) {
        float got = ggml_fp16_to_fp32(f8_e4m3_to_f16((uint8_t)b));
        float want = ref_f8((uint8_t)b);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got)) << b;
        } else {
            EXPECT_EQ(got, want) << b;  // every E4M3 value is exact in half precision
        }
    }
    // Fixed values that do not depend on ref_f8, so a mistake shared by the decoder and the
    // reference would still be caught.
    EXPECT_EQ(ggml_fp16_to_fp32(f8_e4m3_to_f16(0x38)), 1.0f);
    EXPECT_EQ(ggml_fp16_to_fp32(f8_e4m3_to_f16(0x01)), std::ldexp(1.0f, -9));
    EXPECT_EQ(ggml_fp16_to_fp32(f8_e4m3_to_f16(0x7E)), 448.0f);
    // The loop above cannot see a lost sign on zero, because -0.0f == 0.0f holds; signbit can.
    EXPECT_TRUE(std::signbit(ggml_fp16_to_fp32(f8_e4m3_to_f16(0x80))));

    // In place over a buffer: narrow input at the front, wide output over it.
    std::vector<uint8_t> buf(8 * 4);
    const uint8_t bytes[8] = {0x38, 0x01, 0x7E, 0xB8, 0x00, 0x40, 0x08, 0x04};
    std::memcpy(buf.data(), bytes, 8);
    // Source and destination are the same memory. Output 0 covers bytes 0 and 1, so a plain
    // forward loop would overwrite input 1 before reading it.
    f8_e4m3_to_f16_vec(buf.data(), (uint16_t*)buf.data(), 8);
    for (int i = 0; i < 8; i++) {
        EXPECT_EQ(ggml_fp16_to_fp32(((uint16_t*)buf.data())[i]), ref_f8(bytes[i])) << i;
    }
    // Long buffers, several chunks and a partial one, widened in place.
    const int64_t n = 10001;
    std::vector<float> big((size_t)n);
    std::vector<uint8_t> f8big((size_t)n * 2);
    for (int64_t i = 0; i < n; i++) {
        ((uint16_t*)big.data())[i] = (uint16_t)(i * 37);
        // 13 is odd, so the low byte of i * 13 runs through all 256 codes and every E4M3 value
        // occurs at many positions in the buffer.
        f8big[(size_t)i] = (uint8_t)(i * 13);
    }
    bf16_to_f32_vec((const uint16_t*)big.data(), big.data(), n);
    f8_e4m3_to_f16_vec(f8big.data(), (uint16_t*)f8big.data(), n);
    for (int64_t i = 0; i < n; i++) {
        // The input was overwritten by the widening, so the expected value is computed again from
        // the index.
        float want = ref_bf16((uint16_t)(i * 37));
        ASSERT_TRUE(big[(size_t)i] == want || (std::isnan(want) && std::isnan(big[(size_t)i]))) << i;
        float w8 = ref_f8((uint8_t)(i * 13));
        float g8 = ggml_fp16_to_fp32(((uint16_t*)f8big.data())[i]);
        ASSERT_TRUE(g8 == w8 || (std::isnan(w8) && std::isnan(g8))) << i;
    }

    // These are 1.0, -2.0, the smallest positive subnormal and infinity; the last two would show
    // any rounding or special treatment on the way.
    std::vector<uint16_t> halves = {0x3F80, 0xC000, 0x0001, 0x7F80};
    std::vector<float> wide(4);
    // Four halves fill the first 8 of the 16 bytes, the same layout of narrow data at the front as
    // above.
    std::memcpy(wide.data(), halves.data(), 8);
    bf16_to_f32_vec((const uint16_t*)wide.data(), wide.data(), 4);
    for (int i = 0; i < 4; i++) {
        EXPECT_EQ(wide[i], ref_bf16(halves[i]));
    }
}

// One file of every stored format, loaded into every destination type.
TEST(TensorLoading, EveryStoredTypeIntoEveryDestination) {
    TempDir dir("dn-load");
    // Two rows of 256, because a Q4_K row must be a multiple of 256 elements.
    const std::vector<float> v = random_values(256 * 2, 11, 0.5f);
    const std::string st = dir.file("m.safetensors");
    ASSERT_TRUE(write_safetensors(st, {st_tensor("f32", "F32", {2, 256}, v), st_tensor("f16", "F16", {2, 256}, v),
                                       st_tensor("bf16", "BF16", {2, 256}, v),
                                       st_tensor("f8", "F8_E4M3", {2, 256}, v)}));
    const std::string gg = dir.file("m.gguf");
    // GGUF shapes start with the innermost dimension, so {256, 2} here is the same tensor as {2,
    // 256} in the safetensors file.
    ASSERT_TRUE(write_gguf(gg, {{"q8", GGML_TYPE_Q8_0, {256, 2}, v, {}}, {"q4k", GGML_TYPE_Q4_K, {256, 2}, v, {}}}));

    // What each stored record holds exactly, decoded in the test.
    std::map<std::string, std::vector<float>> stored;
    stored["f32"] = v;
    for (size_t i = 0; i < v.size(); i++) {
        // The file has already rounded these values. Comparing with the rounded ones lets an F32
        // destination be checked for exact equality.
        stored["f16"].push_back(ggml_fp16_to_fp32(ggml_fp32_to_fp16(v[i])));
        auto b = encode_bf16({v[i]});
        // encode_bf16 returns bytes, low byte first, so the 16-bit value is put together again
        // before decoding.
        stored["bf16"].push_back(ref_bf16((uint16_t)(b[0] | (b[1] << 8))));
        stored["f8"].push_back(ref_f8(f32_to_f8_e4m3(v[i])));
    }

    struct Dest {
        ggml_type type;
        float tol;  // largest error allowed relative to the data's RMS
    } dests[] = {{GGML_TYPE_F32, 0}, {GGML_TYPE_F16, 1e-3f}, {GGML_TYPE_BF16, 1e-2f}, {GGML_TYPE_Q8_0, 2e-2f},
                 {GGML_TYPE_Q4_K, 0.25f}, {GGML_TYPE_Q5_0, 0.15f}};
    for (const auto& d : dests) {
        ModelLoader loader;
        // Both files go into one loader, so a single load_tensors call covers all six stored
        // types.
        ASSERT_TRUE(loader.init_from_file(st));
        ASSERT_TRUE(loader.init_from_file(gg));
        HostTensors host;
        ASSERT_TRUE(loader.load_tensors(
            [&](const TensorStorage& rec, ggml_tensor** dst) {
                // After reading, both files must present the same ggml-ordered shape, whatever
                // order they store it in.
                EXPECT_EQ(dims(rec), (std::vector<int64_t>{256, 2, 1, 1, 1}));
                *dst = host.add_like(rec, d.type);
                return true;
            },
            nullptr));
        for (const auto& kv : host.map) {
            SCOPED_TRACE(kv.first + " into " + ggml_type_name(d.type));
            std::vector<float> got = to_floats(kv.second);
            // The quantized records have no entry in stored and are compared with the original
            // values, so their own storage error has to be allowed for as well.
            std::vector<float> want = stored.count(kv.first) ? stored[kv.first] : v;
            float tol = d.tol;
            if (kv.first == "q8") {
                // The two errors add up: q8 into F32 gets 0 + 2e-2, q8 into Q4_K gets 0.25 + 2e-2.
                tol += 2e-2f;
            } else if (kv.first == "q4k") {
                tol += 0.25f;
            }
            // Happens only for safetensors records loaded into F32, where each stored value can be
            // held exactly.
            if (tol == 0) {
                EXPECT_EQ(got, want);
            } else {
                EXPECT_LE(max_abs_diff(got, want), tol * rms(v));
            }
        }
    }
}

TEST(TensorLoading, FusedProjectionsFromACheckpointEntryLargerThanTheTensor) {
    // The fused q/k/v weight of an OpenCLIP text encoder is one storage; its
    // three parts are read from their thirds of the entry.
    TempDir dir("dn-load");
    const std::string name = "cond_stage_model.model.transformer.resblocks.0.attn.in_proj_weight";
    TorchCheckpoint ckpt;
    // Twelve rows of four values counting up from 0, so a value tells which part of the entry it
    // was read from.
    ckpt.add(name, {12, 4}, iota_values(48));
    ASSERT_TRUE(write_torch_checkpoint(dir.file("m.ckpt"), ckpt));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("m.ckpt")));
    HostTensors host;
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage& rec, ggml_tensor** dst) {
            *dst = host.add_like(rec, GGML_TYPE_F32);
            return true;
        },
        nullptr));
    // One entry in the checkpoint turns into three records, and the callback sees the parts, not
    // the fused weight.
    ASSERT_EQ(host.map.size(), 3u);
    int part = 0;
    for (const char* p : {"q_proj", "k_proj", "v_proj"}) {
        std::string n = "cond_stage_model.transformer.text_model.encoder.layers.0.self_attn." + std::string(p) + ".weight";
        ASSERT_TRUE(host.map.count(n)) << n;
        // Each part is a 4 x 4 block of 16 values: q starts at 0, k at 16 and v at 32. A part read
        // from the wrong offset would start with another number.
        EXPECT_EQ(to_floats(host.map[n]), iota_values(16, 16.0f * part)) << n;
        part++;
    }
}

TEST(TensorLoading, LaterFileWinsAtTheFirstPlace) {
    TempDir dir("dn-load");
    write_safetensors(dir.file("a"), {st_tensor("first_stage_model.x", "F32", {2}, {1, 2}),
                                      st_tensor("model.y", "F32", {1}, {5})});
    // Same name as in file a but another type and other values, so the result shows which file was
    // used.
    write_safetensors(dir.file("b"), {st_tensor("first_stage_model.x", "F16", {2}, {3, 4})});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("a")));
    ASSERT_TRUE(loader.init_from_file(dir.file("b")));
    HostTensors host;
    std::vector<std::string> order;
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage& rec, ggml_tensor** dst) {
            // Logs the name with its file number, which proves that the copy of x in file a is not
            // even offered to the callback.
            order.push_back(rec.name + "@" + std::to_string(rec.file_number));
            *dst = host.add_like(rec, GGML_TYPE_F32);
            return true;
        },
        nullptr));
    // Files are read in order, so the record moved to file b loads after y.
    EXPECT_EQ(order, (std::vector<std::string>{"model.y@0", "first_stage_model.x@1"}));
    // 3 and 4 are exact in half precision, so widening from F16 permits an exact comparison.
    EXPECT_EQ(to_floats(host.map["first_stage_model.x"]), (std::vector<float>{3, 4}));
}

TEST(TensorLoading, MapFormChecksAndMessages) {
    TempDir dir("dn-load");
    const std::string path = dir.file("m.safetensors");
    write_safetensors(path, {st_tensor("model.a", "F32", {2, 3}, iota_values(6)),
                             st_tensor("alphas_cumprod", "F32", {2}, {1, 2}),
                             st_tensor("lora.skip_me", "F32", {1}, {1}),
                             st_tensor("betas", "F32", {1}, {1})});
    {
        // Everything present, an ignored prefix, an unknown tensor, two exempt names.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        HostTensors host;
        // The file's shape {2, 3} is {3, 2} in ggml order. The F16 destination also makes the map
        // form convert, and the small whole numbers survive that exactly.
        ggml_tensor* a = host.add("model.a", GGML_TYPE_F16, {3, 2});
        // Wanted but in no file, like the next one; both names are exempt, so their absence must
        // not fail the load.
        host.add("cond_stage_model.transformer.text_model.encoder.layers.23.mlp.fc1.weight", GGML_TYPE_F32, {1});
        host.add("alphas_cumprod_x", GGML_TYPE_F32, {1});
        LogCapture log;
        // Records whose names start with an ignored prefix are passed over without the INFO line
        // that other unknown tensors get.
        EXPECT_TRUE(loader.load_tensors(host.map, nullptr, {"lora."}));
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "unknown tensor 'alphas_cumprod | f32 | 1 [2, 1, 1, 1, 1]' in model file"))
            << log.dump();
        EXPECT_FALSE(log.has_containing(DN_LEVEL_INFO, "lora.skip_me"));
        // A tensor in the file that nobody asked for is reported as information and is not an
        // error; betas is filtered out when the file is listed.
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 0) << log.dump();
        EXPECT_EQ(to_floats(a), iota_values(6));
    }
    {
        // Wanted tensors no file holds: one line with the first name, the file and the count.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        HostTensors host;
        host.add("model.a", GGML_TYPE_F32, {3, 2});
        host.add("model.missing1", GGML_TYPE_F32, {1});
        host.add("model.missing2", GGML_TYPE_F32, {1});
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(host.map, nullptr));
        // Two missing tensors still give a single line, which names the first one and puts the
        // count in the text.
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1) << log.dump();
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "tensor 'model.missing1' not in model file '" + path +
                                                "' (2 of the 3 tensors needed are missing: a damaged file, or a "
                                                "file of another model)"))
            << log.dump();

        // Only one missing: its name and the file.
        HostTensors one;
        one.add("model.a", GGML_TYPE_F32, {3, 2});
        one.add("model.missing2", GGML_TYPE_F32, {1});
        LogCapture log1;
        EXPECT_FALSE(loader.load_tensors(one.map, nullptr));
        // The count and the hint about a damaged file are left out when just one tensor is
        // missing.
        EXPECT_TRUE(log1.has(DN_LEVEL_ERROR, "tensor 'model.missing2' not in model file '" + path + "'")) << log1.dump();
    }
    {
        // Wrong shape: three lines, in order.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        HostTensors host;
        // The dimensions are swapped but the element count is still 6, so comparing sizes alone
        // would let it pass.
        host.add("model.a", GGML_TYPE_F32, {2, 3});
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(host.map, nullptr));
        std::vector<std::string> msgs;
        for (const auto& l : log.lines) {
            // Drops the INFO lines, so that the list holds warnings and errors in the order they
            // were logged.
            if (l.first >= DN_LEVEL_WARN) {
                msgs.push_back(l.second);
            }
        }
        EXPECT_EQ(msgs, (std::vector<std::string>{
                            "tensor 'model.a' has wrong shape in model file: got [3, 2, 1, 1], expected [2, 3, 1, 1]",
                            "process tensor failed: 'model.a'", "load tensors from file failed"}));
    }
}

TEST(TensorLoading, FailuresStopTheLoad) {
    TempDir dir("dn-load");
    const std::string path = dir.file("m.safetensors");
    ASSERT_TRUE(write_safetensors(path, {st_tensor("a", "F32", {4}, {1, 2, 3, 4}), st_tensor("b", "F32", {2}, {5, 6})}));

    {
        // A destination of the record's type but another size is refused
        // before any byte is written.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        HostTensors host;
        // Two elements where the record has four: copying the record's 16 bytes would run past the
        // destination. The callback form must catch this itself, since no map supplies an expected
        // shape.
        ggml_tensor* small = host.add("a", GGML_TYPE_F32, {2});
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(
            [&](const TensorStorage& rec, ggml_tensor** dst) {
                if (rec.name == "a") {
                    *dst = small;
                }
                return true;
            },
            nullptr));
        EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, "tensor 'a' has 4 elements in the model file")) << log.dump();
    }
    {
        // A row length the destination's blocks cannot hold.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        HostTensors host;
        // Q8_0 stores blocks of 32 elements, and the record has a single row of 4, which does not
        // fill one.
        ggml_tensor* q = host.add("q", GGML_TYPE_Q8_0, {32});
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(
            [&](const TensorStorage& rec, ggml_tensor** dst) {
                *dst = rec.name == "a" ? q : nullptr;
                // A null destination with a true result means that the record is skipped and the
                // load goes on.
                return true;
            },
            nullptr));
        EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1) << log.dump();
    }
    {
        // The callback refusing a record stops the load.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors([](const TensorStorage&, ggml_tensor**) { return false; }, nullptr));
        // The refusal is logged as a warning with the name of the record, and a is the first one
        // offered.
        EXPECT_TRUE(log.has(DN_LEVEL_WARN, "process tensor failed: 'a'"));
    }
    {
        // The file shrank after it was listed: the short read fails the load.
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        // Removes the last 4 bytes after the offsets were recorded. The 16 bytes of a stay whole,
        // while b has 4 of its 8 left.
        std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4);
        HostTensors host;
        LogCapture log;
        EXPECT_FALSE(loader.load_tensors(
            [&](const TensorStorage& rec, ggml_tensor** dst) {
                *dst = host.add_like(rec, GGML_TYPE_F32);
                return true;
            },
            nullptr));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "read tensor data failed: '" + path + "'"));
        // A failed load is not undone: destinations filled before the failure keep their new data,
        // so a caller must not take them for untouched.
        EXPECT_EQ(to_floats(host.map["a"]), (std::vector<float>{1, 2, 3, 4}));  // loaded before the failure
    }
    {
        // A missing file fails even when no destination is ever supplied.
        ASSERT_TRUE(write_safetensors(path, {st_tensor("a", "F32", {4}, {1, 2, 3, 4})}));
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        std::filesystem::remove(path);
        LogCapture log;
        int calls = 0;
        EXPECT_FALSE(loader.load_tensors(
            [&](const TensorStorage&, ggml_tensor**) {
                calls++;
                return true;
            },
            nullptr));
        // The file is opened before any of its records is offered, so the callback is not called
        // at all.
        EXPECT_EQ(calls, 0);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "failed to open '" + path + "'"));
    }
    {
        ModelLoader empty;
        // With no files listed there is nothing to do and the load succeeds; the callback would
        // refuse any record, so it cannot have been asked.
        EXPECT_TRUE(empty.load_tensors([](const TensorStorage&, ggml_tensor**) { return false; }, nullptr));
    }
}

TEST(TensorLoading, ConversionRefusals) {
    // No to-float routine: the loader's exception, with its message.
    std::vector<int32_t> ints(4, 1);
    std::vector<uint16_t> out(4);
    // Uses try and catch instead of EXPECT_THROW because the message is checked as well as the
    // type.
    try {
        convert_tensor(ints.data(), GGML_TYPE_I32, out.data(), GGML_TYPE_F16, 1, 4);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "type i32 unsupported for integer quantization: no dequantization available");
    }
    // Targets ggml cannot quantize to never reach it.
    std::vector<float> f(32, 1.0f);
    std::vector<uint8_t> q(256);
    for (int t : {4, 5, 9, 15, 24, 31, 33}) {
        SCOPED_TRACE(t);
        // The refusal must be an exception that a caller can catch, raised before any conversion
        // starts.
        EXPECT_THROW(convert_tensor(f.data(), GGML_TYPE_F32, q.data(), (ggml_type)t, 1, 32), std::runtime_error);
    }
}

TEST(TensorLoading, ParamsMemSize) {
    TempDir dir("dn-load");
    write_safetensors(dir.file("m"), {st_tensor("model.diffusion_model.out.2.weight", "F32", {4, 256}, std::vector<float>(1024, 0)),
                                      st_tensor("model.diffusion_model.out.2.bias", "F32", {4}, {0, 0, 0, 0}),
                                      st_tensor("betas", "F32", {1}, {0})});
    ModelLoader loader;
    // Without files the total is 0, so the 128 bytes in the sums below belong to the tensors and
    // are not a fixed base.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_F16), 0);
    ASSERT_TRUE(loader.init_from_file(dir.file("m")));
    // The weight keeps its F32 size, 4 * 256 * 4 = 4096 bytes, and the bias takes 16; each of the
    // two adds 128, for 4368 in all. betas is unused and adds nothing.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, (ggml_type)34), 4096 + 128 + 16 + 128);
    // The weight converts, the bias keeps its type.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q8_0), 4 * 8 * 34 + 128 + 16 + 128);
}

}  // namespace
