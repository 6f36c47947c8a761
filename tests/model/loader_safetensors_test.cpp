// Safetensors reader: records from headers, and malformed headers refused.
#include "loader_test_util.h"

#include <nlohmann/json.hpp>

using namespace dn_test;

namespace {

// Writes small safetensors files, some valid and some damaged on purpose, and checks which records
// the reader lists and how it reports the rest. Problems with lengths, offsets, shapes or dtypes
// give false and an ERROR line, while JSON that is broken or lacks the expected structure throws
// the parser's exception. Every test reuses the fixture's one path, so each write replaces the
// previous file and has to come before the loader that reads it.
class SafetensorsReader : public ::testing::Test {
protected:
    // Declared before path, whose initializer calls dir.file; members are initialized in this
    // order.
    TempDir dir{"dn-st"};
    std::string path = dir.file("m.safetensors");
};

TEST_F(SafetensorsReader, RecordsInKeyOrderWithReversedShapes) {
    // Written in descending name order; listed in ascending order.
    std::vector<SafetensorsTensor> tensors = {
        st_tensor("z.conv", "F16", {320, 4, 3, 3}, std::vector<float>(320 * 4 * 9, 0.5f)),
        st_tensor("y.scalar", "F32", {}, {7.0f}),
        st_tensor("x.video", "F32", {8, 4, 3, 1, 1}, std::vector<float>(96, 1.0f)),
        st_tensor("w.bf16", "BF16", {10}, std::vector<float>(10, 1.0f)),
        st_tensor("v.f8", "F8_E4M3", {10}, std::vector<float>(10, 1.0f)),
        st_tensor("model_ema.decay", "F32", {1}, {0.9f}),
    };
    ASSERT_TRUE(write_safetensors(path, tensors, R"({"format": "pt"})"));
    EXPECT_TRUE(is_safetensors_file(path));

    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_safetensors_file(path, "p."));
    // Six tensors were written; model_ema.decay is dropped as unused and the metadata entry is not
    // a tensor, which leaves five.
    ASSERT_EQ(loader.tensor_list.size(), 5u);  // no metadata, no unused tensor
    const auto& l = loader.tensor_list;
    EXPECT_EQ(l[0].name, "p.v.f8");
    EXPECT_EQ(l[0].type, GGML_TYPE_F16);
    EXPECT_TRUE(l[0].stored_f8_e4m3);
    // One byte per value in the file, but the record is presented as F16: ten values, 20 bytes.
    EXPECT_EQ(l[0].nbytes(), 20u);
    EXPECT_EQ(l[1].name, "p.w.bf16");
    EXPECT_EQ(l[1].type, GGML_TYPE_F32);
    EXPECT_TRUE(l[1].stored_bf16);
    EXPECT_EQ(l[1].nbytes(), 40u);
    EXPECT_EQ(l[1].stored_nbytes(), 20u);
    EXPECT_EQ(l[2].name, "p.x.video");
    // The five-dimensional shape {8, 4, 3, 1, 1} loses one of its inner ones and is then reversed
    // to {1, 3, 4, 8}, since a record keeps at most four real dimensions.
    EXPECT_EQ(l[2].dim_count, 4);
    EXPECT_EQ(dims(l[2]), (std::vector<int64_t>{1, 3, 4, 8, 1}));
    EXPECT_EQ(l[3].name, "p.y.scalar");
    // A scalar has an empty shape in the file and becomes a record with one dimension of size 1.
    EXPECT_EQ(l[3].dim_count, 1);
    EXPECT_EQ(dims(l[3]), (std::vector<int64_t>{1, 1, 1, 1, 1}));
    EXPECT_EQ(l[4].name, "p.z.conv");
    EXPECT_EQ(l[4].dim_count, 4);
    EXPECT_EQ(dims(l[4]), (std::vector<int64_t>{3, 3, 4, 320, 1}));
    EXPECT_EQ(l[4].zip_entry_index, -1);

    // data_offset = 8 + header length + begin: the conv tensor was written first.
    const uint64_t header_len = safetensors_header(tensors, R"({"format": "pt"})").size();
    EXPECT_EQ(l[4].data_offset, 8 + header_len);
    // The scalar was written second, so it starts after the conv tensor's 320 * 4 * 9 * 2 = 23040
    // bytes. Offsets follow the order of the data, not the order of the list.
    EXPECT_EQ(l[3].data_offset, 8 + header_len + 320 * 4 * 9 * 2);
}

TEST_F(SafetensorsReader, LengthBoundsOfTheTestAndTheReader) {
    // "{}" is too short for the test; the reader alone accepts it.
    ASSERT_TRUE(write_raw_safetensors(path, "{}", {0}));
    EXPECT_FALSE(is_safetensors_file(path));
    ModelLoader loader;
    // The two entry points differ here: init_from_file depends on the format test, while calling
    // the reader directly accepts an empty header and lists nothing.
    EXPECT_TRUE(loader.init_from_safetensors_file(path));
    EXPECT_TRUE(loader.tensor_list.empty());

    // A file of 8 bytes.
    write_bytes(path, {2, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_FALSE(is_safetensors_file(path));
    LogCapture log;
    EXPECT_FALSE(loader.init_from_safetensors_file(path));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "invalid safetensor file '" + path + "'"));
    // The text of the last ERROR line can also be fetched through dn_last_error, without capturing
    // the log.
    EXPECT_EQ(std::string(dn_last_error()), "invalid safetensor file '" + path + "'");
}

TEST_F(SafetensorsReader, UnsupportedDtypeKeepsEarlierRecords) {
    std::vector<SafetensorsTensor> tensors = {st_tensor("a", "F32", {2}, {1, 2}), st_tensor("c", "F32", {1}, {3})};
    // The eight data bytes are the right size for one I64 value, so the dtype is the sole reason
    // for refusal.
    tensors.push_back({"b", "I64", {1}, std::vector<uint8_t>(8, 0)});
    ASSERT_TRUE(write_safetensors(path, tensors));
    LogCapture log;
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_file(path));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "unsupported dtype 'I64' (tensor 'b')")) << log.dump();
    // Entries are visited in key order, not in the order written: a is listed, b stops the reader,
    // and c is never reached although it is valid.
    ASSERT_EQ(loader.tensor_list.size(), 1u);
    EXPECT_EQ(loader.tensor_list[0].name, "a");
    EXPECT_EQ(loader.file_list.size(), 1u);
}

TEST_F(SafetensorsReader, UnusedEntriesAreNotLookedAt) {
    // The value 12 is not even an object and would throw if it were parsed as an entry, so the
    // name has to be checked before the value.
    write_raw_safetensors(path, R"({"model_ema.decay": 12, "a": {"dtype": "F32", "shape": [1], "data_offsets": [0, 4]}})",
                          {0, 0, 128, 63});
    ModelLoader loader;
    EXPECT_TRUE(loader.init_from_file(path));
    EXPECT_EQ(loader.tensor_list.size(), 1u);
}

// Every malformed header gives false with an ERROR line (or the JSON parser's
// exception), never a crash, and never a record that reads outside the file.
TEST_F(SafetensorsReader, MalformedFilesAreRefused) {
    // All cases share 16 bytes of data; the offsets and byte counts in the table are chosen
    // against that size.
    const std::vector<uint8_t> data(16, 0);
    // Shape and offsets are pasted in as raw JSON text, so the table can hold numbers that no
    // int64_t could carry.
    auto entry = [](const std::string& dtype, const std::string& shape, const std::string& offsets) {
        return std::string(R"({"t": {"dtype": ")") + dtype + R"(", "shape": )" + shape + R"(, "data_offsets": )" +
               offsets + "}}";
    };
    // Several cases defeat a simpler check. [8, 24] has the right size for four F32 values but
    // ends past byte 16. With begin 2^64 - 4 and end 0, the unsigned difference is 4, exactly one
    // F32, so begin and end must be compared first. The dimensions 2^32 * 2^32 * 4 wrap to 0 in 64
    // bits, and 2^64 - 1 would turn into -1 as an int64_t.
    struct Case {
        const char* what;
        std::string header;
        uint64_t header_len;  // UINT64_MAX: the true length
        const char* error;    // part of the ERROR line
    } cases[] = {
        {"length past the end", "{}", 1000, "invalid safetensor file"},
        {"length equal to the file size", "{}", 2 + 8 + 16, "invalid safetensor file"},
        {"huge length", "{}", UINT64_C(1) << 62, "invalid safetensor file"},
        {"offsets past the data", entry("F32", "[4]", "[8, 24]"), UINT64_MAX, "lies outside the data"},
        {"end before begin", entry("F32", "[1]", "[8, 4]"), UINT64_MAX, "lies outside the data"},
        {"offset that wraps", entry("F32", "[1]", "[18446744073709551612, 0]"), UINT64_MAX, "lies outside the data"},
        {"byte count larger than the shape", entry("F32", "[2]", "[0, 16]"), UINT64_MAX, "holds 16 bytes"},
        {"byte count smaller than the shape", entry("F16", "[4, 4]", "[0, 16]"), UINT64_MAX, "holds 16 bytes"},
        {"BF16 counted as F32", entry("BF16", "[4]", "[0, 16]"), UINT64_MAX, "holds 16 bytes"},
        {"negative dimension", entry("F32", "[-4]", "[0, 16]"), UINT64_MAX, "invalid tensor 't'"},
        {"overflowing dimensions", entry("F32", "[4294967296, 4294967296, 4]", "[0, 16]"), UINT64_MAX,
         "invalid tensor 't'"},
        {"dimension past int64", entry("F32", "[18446744073709551615]", "[0, 16]"), UINT64_MAX, "invalid tensor 't'"},
        {"six dimensions", entry("F32", "[1, 1, 1, 1, 1, 4]", "[0, 16]"), UINT64_MAX, "invalid tensor 't'"},
        {"five dimensions, inner not 1", entry("F32", "[1, 1, 1, 4, 1]", "[0, 16]"), UINT64_MAX, "invalid tensor 't'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // With the header "{}" the file is 8 + 2 + 16 = 26 bytes long, so a stated length of 26
        // leaves no room for the length field itself.
        ASSERT_TRUE(write_raw_safetensors(path, c.header, data, c.header_len));
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_safetensors_file(path));
        EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, c.error)) << log.dump();
        // A refused tensor must not leave a half-filled record behind.
        EXPECT_TRUE(loader.tensor_list.empty());
    }
}

TEST_F(SafetensorsReader, BrokenJsonThrowsTheParserError) {
    const char* headers[] = {
        "{\"t\": {\"dtype\": ",                                                // not JSON
        R"({"t": {"shape": [1], "data_offsets": [0, 4]}})",                  // no dtype
        R"({"t": {"dtype": "F32", "shape": [1]}})",                          // no offsets
        R"({"t": {"dtype": "F32", "shape": 4, "data_offsets": [0, 4]}})",    // shape not an array
        R"({"t": {"dtype": "F32", "shape": ["a"], "data_offsets": [0, 4]}})",// shape of strings
        R"({"t": [1, 2, 3]})",                                               // entry not an object
    };
    for (const char* h : headers) {
        SCOPED_TRACE(h);
        ASSERT_TRUE(write_raw_safetensors(path, h, std::vector<uint8_t>(16, 0)));
        ModelLoader loader;
        // The exception type is part of the contract: a caller of the reader has to catch it
        // besides testing the result.
        EXPECT_THROW(loader.init_from_safetensors_file(path), nlohmann::json::exception);
    }
    ASSERT_TRUE(write_raw_safetensors(path, headers[0], std::vector<uint8_t>(16, 0)));
    ModelLoader loader;
    // init_from_file lets the same exception through, so callers of the general entry point must
    // expect it too.
    EXPECT_THROW(loader.init_from_file(path), nlohmann::json::exception);
}

TEST_F(SafetensorsReader, TruncatedFilesNeverCrash) {
    // Every prefix of a valid file: refused or listed, but a listed record
    // always lies inside the file.
    std::vector<SafetensorsTensor> tensors = {st_tensor("a", "F32", {3}, {1, 2, 3}),
                                              st_tensor("b", "F16", {2, 2}, {1, 2, 3, 4})};
    ASSERT_TRUE(write_safetensors(path, tensors));
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses around the first argument keep the line from being parsed as a
    // function declaration.
    std::vector<uint8_t> full((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string cut = dir.file("cut");
    // Starts with an empty file and stops one byte short of the full one. Even that last cut must
    // fail: the tensors need 12 + 8 = 20 data bytes and only 19 remain.
    for (size_t n = 0; n < full.size(); n++) {
        write_bytes(cut, std::vector<uint8_t>(full.begin(), full.begin() + (long)n));
        ModelLoader loader;
        bool ok = false;
        try {
            ok = loader.init_from_file(cut);
        } catch (const nlohmann::json::exception&) {
            // An exception counts as a refusal here, because cutting inside the header can leave
            // broken JSON.
            ok = false;
        }
        EXPECT_FALSE(ok) << n << " bytes";
    }
}

}  // namespace
