// GGUF reader.
#include "loader_test_util.h"

#include "gguf.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

using namespace dn_test;

namespace {

TEST(GgufReader, RecordsKeepFileOrderTypesAndExtents) {
    TempDir dir("dn-gguf");
    const std::string path = dir.file("m.gguf");
    // Names are out of alphabetical order so that sorting would show. Shapes here are in ggml
    // order, innermost first, unlike the safetensors helpers. The Q4_0 size is 4096 * 4096 / 32 =
    // 524288 blocks of 18 bytes, 9437184 in all.
    std::vector<GgufTensor> tensors = {
        {"z.q4", GGML_TYPE_Q4_0, {4096, 4096}, {}, std::vector<uint8_t>(9437184, 0)},
        {"a.row", GGML_TYPE_F32, {768, 1, 1, 1}, std::vector<float>(768, 1.0f), {}},
        {"m.col", GGML_TYPE_F16, {1, 768}, std::vector<float>(768, 1.0f), {}},
        {"k.q8", GGML_TYPE_Q8_0, {64, 2, 3}, random_values(384, 1), {}},
    };
    ASSERT_TRUE(write_gguf(path, tensors));
    EXPECT_TRUE(is_gguf_file(path));

    ModelLoader loader;
    // The prefix is put in front of each name as it stands, so it has to bring its own dot.
    ASSERT_TRUE(loader.init_from_file(path, "vae."));
    const auto& l = loader.tensor_list;
    ASSERT_EQ(l.size(), 4u);
    EXPECT_EQ(l[0].name, "vae.z.q4");
    EXPECT_EQ(l[0].type, GGML_TYPE_Q4_0);
    EXPECT_EQ(l[0].dim_count, 2);
    EXPECT_EQ(l[0].nbytes(), 9437184u);
    EXPECT_EQ(l[1].name, "vae.a.row");
    // Trailing ones do not count: {768, 1, 1, 1} has one dimension. {1, 768} below keeps two,
    // because its 1 is the innermost extent.
    EXPECT_EQ(l[1].dim_count, 1);
    EXPECT_EQ(l[2].dim_count, 2);
    // dims gives five extents, with the unused ones set to 1.
    EXPECT_EQ(dims(l[2]), (std::vector<int64_t>{1, 768, 1, 1, 1}));
    EXPECT_EQ(l[3].type, GGML_TYPE_Q8_0);
    EXPECT_EQ(dims(l[3]), (std::vector<int64_t>{64, 2, 3, 1, 1}));
    // The stored_ flags mark source formats that need widening, and the index refers to an entry
    // of a zip archive; neither applies to tensors read from GGUF.
    for (const auto& r : l) {
        EXPECT_FALSE(r.stored_bf16 || r.stored_f8_e4m3);
        EXPECT_EQ(r.zip_entry_index, -1);
    }

    // data_offset points at the tensor's bytes: check the F32 row.
    std::ifstream in(path, std::ios::binary);
    // The offset counts from the start of the file. One relative to the data section would land in
    // the zero bytes at the end of vae.z.q4, so the comparison with ones would fail.
    in.seekg((std::streamoff)l[1].data_offset);
    std::vector<float> row(768);
    in.read((char*)row.data(), 768 * 4);
    EXPECT_EQ(row, std::vector<float>(768, 1.0f));
}

TEST(GgufReader, MalformedFilesAreRefused) {
    TempDir dir("dn-gguf");
    const std::string good = dir.file("good.gguf");
    // The tensors take 256 and 544 bytes, both multiples of the 32-byte alignment, so no padding
    // follows. With padding at the end, a cut that removed only padding would lose no tensor data
    // and could still load.
    ASSERT_TRUE(write_gguf(good, {{"a", GGML_TYPE_F32, {16, 4}, random_values(64, 2), {}},
                                  {"b", GGML_TYPE_Q8_0, {32, 16}, random_values(512, 3), {}}}));  // data ends on the alignment
    std::ifstream in(good, std::ios::binary);
    // The parentheses around the first iterator keep this from being parsed as a function
    // declaration.
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

    // Every truncation: refused by the GGUF library or, when only tensor data
    // is cut, by the bounds check of the reader.
    const std::string cut = dir.file("cut.gguf");
    // Starting at 4 leaves the magic whole, so the file is still taken for GGUF. Each length below
    // 200 is tried, then every 17th, an odd step that varies where the cut falls relative to the
    // alignment.
    for (size_t n = 4; n < bytes.size(); n += (n < 200 ? 1 : 17)) {
        write_bytes(cut, std::vector<uint8_t>(bytes.begin(), bytes.begin() + (long)n));
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(cut)) << n;
        EXPECT_TRUE(log.count(DN_LEVEL_ERROR) >= 1) << n;
        // A failed load must not leave the records gathered before the error.
        EXPECT_TRUE(loader.tensor_list.empty()) << n;
    }

    // Random garbage after the magic.
    for (uint32_t seed = 0; seed < 50; seed++) {
        std::vector<uint8_t> junk = {'G', 'G', 'U', 'F'};
        for (float v : random_values(200, seed)) {
            // The step through int matters: converting a negative float straight to an unsigned
            // type is undefined, while int to uint8_t wraps, so -1.5 becomes -150 and then 106.
            junk.push_back((uint8_t)(int)(v * 100));
        }
        write_bytes(cut, junk);
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(cut));
    }
    // Three bytes are shorter than the magic, so the check has to cope with a short read.
    write_text(cut, "GGU");
    EXPECT_FALSE(is_gguf_file(cut));
}

// A GGUF file with key-value pairs of every kind, through ggml's writer.
std::vector<uint8_t> gguf_with_metadata() {
    gguf_context* g = gguf_init_empty();
    gguf_set_val_u8(g, "k.u8", 7);
    gguf_set_val_i16(g, "k.i16", -3);
    // This key is the one ggml itself interprets: it sets the alignment of the data section.
    gguf_set_val_u32(g, "general.alignment", 32);
    gguf_set_val_f32(g, "k.f32", 0.5f);
    gguf_set_val_bool(g, "k.bool", true);
    gguf_set_val_u64(g, "k.u64", 1ull << 40);
    gguf_set_val_f64(g, "k.f64", 2.5);
    gguf_set_val_str(g, "k.str", "hello");
    // The empty string makes a walk over the array handle an element of length zero.
    const char* words[] = {"a", "", "ccc"};
    gguf_set_arr_str(g, "k.words", words, 3);
    const int32_t ints[] = {1, 2, 3, 4};
    gguf_set_arr_data(g, "k.ints", GGUF_TYPE_INT32, ints, 4);
    // no_alloc is false, so the 32 bytes of tensor data come out of this pool too; the extra 1024
    // bytes leave room for them.
    ggml_init_params params = {ggml_tensor_overhead() * 2 + 1024, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 2);
    ggml_set_name(t, "model.w");
    for (int i = 0; i < 8; i++) {
        ((float*)t->data)[i] = (float)i;
    }
    // The name, type and shape are recorded at this call, so they have to be set before it.
    gguf_add_tensor(g, t);
    // The metadata size includes the padding up to the alignment, so data appended directly after
    // it starts where the data section does.
    std::vector<uint8_t> bytes(gguf_get_meta_size(g));
    gguf_get_meta_data(g, bytes.data());
    const uint8_t* p = (const uint8_t*)t->data;
    bytes.insert(bytes.end(), p, p + ggml_nbytes(t));
    gguf_free(g);
    ggml_free(ctx);
    return bytes;
}

// Returns the first match, so the text searched for must not occur earlier in the file.
size_t find_bytes(const std::vector<uint8_t>& bytes, const std::string& what) {
    auto it = std::search(bytes.begin(), bytes.end(), what.begin(), what.end());
    EXPECT_NE(it, bytes.end()) << what;
    return (size_t)(it - bytes.begin());
}

// The type of value decides how many bytes are overwritten, so callers cast to the width of the
// field. memcpy is used because fields of a GGUF directory need not be aligned.
template <typename T>
void put(std::vector<uint8_t>& bytes, size_t at, T value) {
    memcpy(&bytes[at], &value, sizeof(value));
}

// Values ggml's parser would read into its enumerations or sizes unchecked
// are refused by the reader's own walk over the structure, with a message.
TEST(GgufReader, HostileDirectoryValuesAreRefusedBeforeGgml) {
    TempDir dir("dn-gguf");
    const std::string path = dir.file("m.gguf");
    const std::vector<uint8_t> good = gguf_with_metadata();
    write_bytes(path, good);
    {
        ModelLoader loader;
        // The unpatched file has to pass both the loader and the structure check; otherwise the
        // refusals below would prove nothing about the patched fields.
        ASSERT_TRUE(loader.init_from_file(path));
        ASSERT_EQ(loader.tensor_list.size(), 1u);
        EXPECT_EQ(dims(loader.tensor_list[0]), (std::vector<int64_t>{4, 2, 1, 1, 1}));
        std::string error;
        EXPECT_TRUE(dn_gguf_check_structure(path, error)) << error;
    }

    // Offsets inside the good file: the tensor entry follows its name, the
    // type of a pair follows its key.
    const size_t name_end = find_bytes(good, "model.w") + 7;
    // After the name come a 4-byte dimension count and two 8-byte extents, so the type sits 20
    // bytes past name_end.
    const size_t tensor_type = name_end + 4 + 2 * 8;
    const size_t str_type = find_bytes(good, "k.str") + 5;
    // The key has 7 characters, followed by 4 bytes saying the value is an array; the element type
    // comes next, then the 8-byte count.
    const size_t words_elem_type = find_bytes(good, "k.words") + 7 + 4;
    const size_t words_count = words_elem_type + 4;
    // A key is preceded by its 8-byte length. k.u8 is the first pair written, which is why the
    // expected message names pair 0.
    const size_t key_len = find_bytes(good, "k.u8") - 8;

    // One patch to the good file: value is written at byte at, width bytes wide, and message is a
    // part of the error it must cause.
    struct Case {
        const char* what;
        size_t at;
        int64_t value;
        int width;
        const char* message;
    };
    // Offsets 4, 8 and 16 are the version, tensor count and pair count of the fixed header. In the
    // overflow case the first extent becomes 2^62 and the second stays 2, so the product is 2^63,
    // one more than int64 can hold.
    const Case cases[] = {
        {"tensor type far out of range", tensor_type, 65536, 4, "invalid type 65536"},
        {"negative tensor type", tensor_type, -1, 4, "invalid type -1"},
        {"removed tensor type", tensor_type, 4, 4, "invalid type 4"},
        {"type past ggml's count", tensor_type, GGML_TYPE_COUNT, 4, "invalid type"},
        {"five dimensions", name_end, 5, 4, "5 dimensions"},
        {"negative dimension", name_end + 4, -2, 8, "bad shape"},
        {"element count past int64 (found by fuzzing)", name_end + 4, int64_t(1) << 62, 8, "bad shape"},
        {"value type out of range", str_type, 99, 4, "invalid type 99"},
        {"array element type out of range", words_elem_type, 1000, 4, "invalid type 1000"},
        {"string array longer than the file", words_count, int64_t(1) << 40, 8, "past the end"},
        {"key longer than the file", key_len, int64_t(1) << 50, 8, "truncated key-value pair 0"},
        {"tensor count past the file", 8, int64_t(1) << 32, 8, "bad key-value or tensor count"},
        {"negative pair count", 16, -1, 8, "bad key-value or tensor count"},
        {"version 1", 4, 1, 4, "unsupported GGUF version 1"},
    };
    for (const Case& c : cases) {
        // Each case starts from a fresh copy, so only one field is wrong at a time.
        std::vector<uint8_t> bytes = good;
        if (c.width == 4) {
            // Eight bytes here would spill into the next field, such as the data offset after the
            // tensor type.
            put(bytes, c.at, (int32_t)c.value);
        } else {
            put(bytes, c.at, c.value);
        }
        write_bytes(path, bytes);
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(path)) << c.what;
        EXPECT_TRUE(loader.tensor_list.empty()) << c.what;
        EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, c.message)) << c.what;
    }

    // Found by fuzzing (a LoRA file that made its loader ask for 10^17
    // bytes): a zero second dimension makes ggml's size 0, while the record
    // keeps only the first dimension and would read 2^40 * 4 bytes.
    {
        std::vector<uint8_t> bytes = good;
        put(bytes, name_end + 4, int64_t(1) << 40);
        // name_end + 12 is the second extent. A zero passes the shape check, so it is the
        // comparison with the 32 bytes of data in the file that has to refuse this tensor.
        put(bytes, name_end + 12, int64_t(0));
        write_bytes(path, bytes);
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(path));
        EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, "lies outside the data")) << log.dump();
    }

    // Found by fuzzing: a tensor entry whose type reads as 65536, reached
    // ggml's parser and was loaded into its type enumeration.
    static const char fuzzed[] =
        "\x47\x47\x55\x46\x03\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x3f\x00\x00\x00\x00\x00\x00\x00\x63\x6f\x6e\x64\x5f\x73\x74\x61\x67\x65\x5f\x6d\x6f\x64\x65\x6c"
        "\x2e\x74\x72\x61\x6e\x73\x66\x6f\x72\x6d\x65\x72\x2e\x74\x65\x78\x74\x5f\x6d\x6f\x64\x65\x6c\x2e"
        "\x6c\x61\x79\x65\x72\x5f\x6e\x6f\x72\x6d\x2e\x77\x65\x69\x67\x68\x74\x01\x00\x00\x00\x08\x00\x00"
        "\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x17\xbd\xe1\x31\x30\x3a\x19\x3e\x68\x3a\x7e\x3e\x7e\xb7\xef\xb5\x00\x00\x00\x66\x69\x6e"
        "\x61\x6c\x5f\x6c\x61\x79\x65\x72\x5f\x6e\x6f\x72\x6d\x2e\x77\x65\x69\x67\x68\x74\x01\x00\x00\x00"
        "\x08\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x17\xbd\xe1\x31\x30\x3a\x19\x3e\x68\x3a\x7e\x3e\x7e\xb7\xef\xb5\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00";
    // The length comes from sizeof because the bytes contain NULs; the 1 taken off is the
    // terminator the string literal adds.
    write_bytes(path, std::vector<uint8_t>(fuzzed, fuzzed + sizeof(fuzzed) - 1));
    LogCapture log;
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_file(path));
    // (its name holds NUL bytes, so the message is cut after them)
    EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, "failed to open")) << log.dump();
    EXPECT_TRUE(loader.tensor_list.empty());
}

}  // namespace
