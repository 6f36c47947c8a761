// GGUF reader.
#include "loader_test_util.h"

#include <fstream>
#include <iterator>

using namespace dn_test;

namespace {

TEST(GgufReader, RecordsKeepFileOrderTypesAndExtents) {
    TempDir dir("dn-gguf");
    const std::string path = dir.file("m.gguf");
    std::vector<GgufTensor> tensors = {
        {"z.q4", GGML_TYPE_Q4_0, {4096, 4096}, {}, std::vector<uint8_t>(9437184, 0)},
        {"a.row", GGML_TYPE_F32, {768, 1, 1, 1}, std::vector<float>(768, 1.0f), {}},
        {"m.col", GGML_TYPE_F16, {1, 768}, std::vector<float>(768, 1.0f), {}},
        {"k.q8", GGML_TYPE_Q8_0, {64, 2, 3}, random_values(384, 1), {}},
    };
    ASSERT_TRUE(write_gguf(path, tensors));
    EXPECT_TRUE(is_gguf_file(path));

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, "vae."));
    const auto& l = loader.tensor_list;
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].name, "vae.z.q4");
    EXPECT_EQ(l[0].type, GGML_TYPE_Q4_0);
    EXPECT_EQ(l[0].dim_count, 2);
    EXPECT_EQ(l[0].nbytes(), 9437184u);
    EXPECT_EQ(l[1].name, "vae.a.row");
    EXPECT_EQ(l[1].dim_count, 1);
    EXPECT_EQ(l[2].dim_count, 2);
    EXPECT_EQ(dims(l[2]), (std::vector<int64_t>{1, 768, 1, 1, 1}));
    EXPECT_EQ(l[3].type, GGML_TYPE_Q8_0);
    EXPECT_EQ(dims(l[3]), (std::vector<int64_t>{64, 2, 3, 1, 1}));
    for (const auto& r : l) {
        EXPECT_FALSE(r.stored_bf16 || r.stored_f8_e4m3);
        EXPECT_EQ(r.zip_entry_index, -1);
    }

    // data_offset points at the tensor's bytes: check the F32 row.
    std::ifstream in(path, std::ios::binary);
    in.seekg((std::streamoff)l[1].data_offset);
    std::vector<float> row(768);
    in.read((char*)row.data(), 768 * 4);
    EXPECT_EQ(row, std::vector<float>(768, 1.0f));
}

TEST(GgufReader, MalformedFilesAreRefused) {
    TempDir dir("dn-gguf");
    const std::string good = dir.file("good.gguf");
    ASSERT_TRUE(write_gguf(good, {{"a", GGML_TYPE_F32, {16, 4}, random_values(64, 2), {}},
                                  {"b", GGML_TYPE_Q8_0, {32, 16}, random_values(512, 3), {}}}));  // data ends on the alignment
    std::ifstream in(good, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Every truncation: refused by the GGUF library or, when only tensor data
    // is cut, by the bounds check of the reader.
    const std::string cut = dir.file("cut.gguf");
    for (size_t n = 4; n < bytes.size(); n += (n < 200 ? 1 : 17)) {
        write_bytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + (long)n));
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(cut)) << n;
        EXPECT_TRUE(log.count(DN_LEVEL_ERROR) >= 1) << n;
        EXPECT_TRUE(loader.tensor_list.empty()) << n;
    }

    // Random garbage after the magic.
    for (uint32_t seed = 0; seed < 50; seed++) {
        std::vector<uint8_t> junk = {'G', 'G', 'U', 'F'};
        for (float v : random_values(200, seed)) {
            junk.push_back((uint8_t)(int)(v * 100));
        }
        write_bytes(cut, junk);
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(cut));
    }
    write_text(cut, "GGU");
    EXPECT_FALSE(is_gguf_file(cut));
}

}  // namespace
