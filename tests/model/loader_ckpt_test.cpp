// PyTorch zip checkpoints: the pickle scanner and the archive reader.
#include "support/shared_data.h"
#include "loader_test_util.h"

#include "model/pickle_reader.h"

#include <zip.h>

using namespace dn_test;

namespace {

class CheckpointReader : public ::testing::Test {
protected:
    TempDir dir{"dn-ckpt"};
    std::string path = dir.file("m.ckpt");

    ModelLoader load(const TorchCheckpoint& ckpt, const std::string& prefix = "") {
        EXPECT_TRUE(write_torch_checkpoint(path, ckpt));
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path, prefix));
        return loader;
    }
};

TEST_F(CheckpointReader, StateDictRecords) {
    TorchCheckpoint ckpt;
    ckpt.add("model.conv.weight", {320, 4, 3, 3}, std::vector<float>(320 * 4 * 9, 0.25f));
    ckpt.add("model.norm.weight", {768}, std::vector<float>(768, 1.0f));  // count written with BININT2
    ckpt.add("cond.emb", {2, 77, 768}, std::vector<float>(2 * 77 * 768, 1.0f));
    ckpt.add("scale", {}, {3.0f});
    ckpt.add("big.count", {70000}, std::vector<float>(70000, 0.0f));  // count written with BININT
    ModelLoader loader = load(ckpt, "p.");
    const auto& l = loader.tensor_list;
    ASSERT_EQ(l.size(), 5u);
    EXPECT_EQ(l[0].name, "p.model.conv.weight");
    EXPECT_EQ(l[0].type, GGML_TYPE_F32);
    EXPECT_EQ(l[0].dim_count, 4);
    EXPECT_EQ(dims(l[0]), (std::vector<int64_t>{3, 3, 4, 320, 1}));
    EXPECT_EQ(l[0].data_offset, 0u);
    EXPECT_GE(l[0].zip_entry_index, 0);
    EXPECT_EQ(l[1].dim_count, 1);
    EXPECT_EQ(dims(l[1]), (std::vector<int64_t>{768, 1, 1, 1, 1}));
    EXPECT_EQ(l[2].dim_count, 3);
    EXPECT_EQ(dims(l[2]), (std::vector<int64_t>{768, 77, 2, 1, 1}));
    EXPECT_EQ(l[3].dim_count, 0);
    EXPECT_EQ(l[3].nbytes(), 4u);
    EXPECT_EQ(l[4].nelements(), 70000);
    // Each record points at its own storage entry.
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
    ASSERT_NE(z, nullptr);
    EXPECT_STREQ(zip_get_name(z, (zip_uint64_t)l[2].zip_entry_index, 0), "archive/data/2");
    zip_discard(z);
}

TEST_F(CheckpointReader, StorageClassesDecideTheType) {
    TorchCheckpoint half;
    half.add("a", {4}, {1, 2, 3, 4}, "HalfStorage");
    half.add("b", {2, 2}, {1, 2, 3, 4}, "HalfStorage");  // class only through BINGET
    ModelLoader h = load(half);
    ASSERT_EQ(h.tensor_list.size(), 2u);
    EXPECT_EQ(h.tensor_list[0].type, GGML_TYPE_F16);
    EXPECT_EQ(h.tensor_list[1].type, GGML_TYPE_F16);

    TorchCheckpoint bf;
    bf.add("a", {4}, {1, 2, 3, 4}, "BFloat16Storage");
    bf.add("b", {4}, {1, 2, 3, 4}, "BFloat16Storage");
    EXPECT_TRUE(load(bf).tensor_list.empty());

    // A 4-byte integer storage has the byte count of floats but is not one.
    TorchCheckpoint ints;
    ints.add("ids", {4}, {1, 2, 3, 4}, "IntStorage");
    ints.add("w", {2}, {1, 2});
    ModelLoader i = load(ints);
    ASSERT_EQ(i.tensor_list.size(), 1u);
    EXPECT_EQ(i.tensor_list[0].name, "w");

    // Mixed precision: each tensor takes its own storage's class.
    TorchCheckpoint mixed;
    mixed.add("f", {2}, {1, 2});
    mixed.add("h", {2}, {1, 2}, "HalfStorage");
    mixed.add("f2", {2}, {1, 2});
    ModelLoader m = load(mixed);
    ASSERT_EQ(m.tensor_list.size(), 3u);
    EXPECT_EQ(m.tensor_list[0].type, GGML_TYPE_F32);
    EXPECT_EQ(m.tensor_list[1].type, GGML_TYPE_F16);
    EXPECT_EQ(m.tensor_list[2].type, GGML_TYPE_F32);
}

TEST_F(CheckpointReader, ViewsOfASharedStorageReadFromTheirOwnOffset) {
    TorchCheckpoint ckpt;
    TorchStorage s{"0", "FloatStorage", 12, encode_f32(iota_values(12))};
    ckpt.storages.push_back(s);
    ckpt.tensors.push_back({"q", "0", 0, {2, 2}, {}});
    ckpt.tensors.push_back({"k", "0", 4, {4}, {}});
    ckpt.tensors.push_back({"v", "0", 8, {2, 2}, {}});
    ckpt.tensors.push_back({"too_long", "0", 10, {2, 2}, {}});  // runs past the storage
    ModelLoader loader = load(ckpt);
    const auto& l = loader.tensor_list;
    ASSERT_EQ(l.size(), 3u);
    EXPECT_EQ(l[0].data_offset, 0u);
    EXPECT_EQ(l[1].data_offset, 16u);
    EXPECT_EQ(l[2].data_offset, 32u);
    EXPECT_EQ(l[1].zip_entry_index, l[0].zip_entry_index);

    // And the loaded data is each view's own.
    HostTensors host;
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage& rec, ggml_tensor** dst) {
            *dst = host.add_like(rec, GGML_TYPE_F32);
            return true;
        },
        nullptr));
    EXPECT_EQ(to_floats(host.map["q"]), (std::vector<float>{0, 1, 2, 3}));
    EXPECT_EQ(to_floats(host.map["k"]), (std::vector<float>{4, 5, 6, 7}));
    EXPECT_EQ(to_floats(host.map["v"]), (std::vector<float>{8, 9, 10, 11}));

    // Offsets written with two and four bytes.
    TorchCheckpoint wide;
    wide.storages.push_back({"s", "FloatStorage", 70010, encode_f32(iota_values(70010))});
    wide.tensors.push_back({"m", "s", 300, {3}, {}});
    wide.tensors.push_back({"j", "s", 70000, {2, 5}, {}});
    ModelLoader wl = load(wide);
    ASSERT_EQ(wl.tensor_list.size(), 2u);
    HostTensors wh;
    ASSERT_TRUE(wl.load_tensors(
        [&](const TensorStorage& rec, ggml_tensor** dst) {
            *dst = wh.add_like(rec, GGML_TYPE_F32);
            return true;
        },
        nullptr));
    EXPECT_EQ(to_floats(wh.map["m"]), iota_values(3, 300));
    EXPECT_EQ(to_floats(wh.map["j"]), iota_values(10, 70000));
}

TEST_F(CheckpointReader, ScannerEdgeCases) {
    auto no_entries = [](const std::string&, int*, uint64_t*) { return false; };
    auto scan = [](const std::vector<uint8_t>& bytes, PickleTensorReader::EntryLookup lookup,
                   std::vector<TensorStorage>& out) {
        PickleTensorReader r(std::move(lookup));
        return r.scan(bytes.data(), bytes.size(), out);
    };
    std::vector<TensorStorage> out;
    {
        LogCapture log;
        EXPECT_TRUE(scan({'(', 'd', 'p', '0', '.'}, no_entries, out));  // protocol 0: not scanned
        EXPECT_TRUE(log.lines.empty());
        EXPECT_FALSE(scan({0x80, 0x04, 0x95, 0, 0, 0, 0, 0, 0, 0, 0, '.'}, no_entries, out));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "Unsupported protocol"));
        EXPECT_FALSE(scan({0x80}, no_entries, out));
        EXPECT_TRUE(scan({}, no_entries, out));
    }
    {
        // A 600-byte string is cut to 511 bytes.
        std::vector<uint8_t> b = {0x80, 2, 'X', 0x58, 0x02, 0, 0};
        b.insert(b.end(), 600, 'n');
        b.push_back('.');
        LogCapture log;
        PickleTensorReader r(no_entries);
        EXPECT_TRUE(r.scan(b.data(), b.size(), out));
        EXPECT_TRUE(log.has(DN_LEVEL_WARN, "tensor name very large"));
        EXPECT_EQ(r.record.name, std::string(511, 'n'));
        EXPECT_EQ(r.phase, PickleTensorReader::EXPECT_KEY);
    }
    {
        // Dimensions: a 0, or sizes whose product exceeds the storage, leave
        // the tensor out; without a storage offset in front of the size
        // tuple, values that do not divide the count are no dimensions either.
        auto one_entry = [](const std::string& key, int* index, uint64_t* size) {
            *index = 5;
            *size = 24;  // 6 floats
            return key == "0";
        };
        // name "w", key "0", count 6, storage offset 0, then the size tuple.
        auto tensor = [](const std::vector<uint8_t>& size_ops) {
            std::vector<uint8_t> b = {0x80, 2, 'X', 1, 0, 0, 0, 'w', 'X', 1, 0, 0, 0, '0', 'K', 6, 't', 'Q', 'K', 0};
            for (uint8_t op : size_ops) {
                b.push_back(op);
            }
            b.push_back('.');
            return b;
        };
        std::vector<TensorStorage> recs;
        EXPECT_TRUE(scan(tensor({'K', 2, 'K', 3, 0x86}), one_entry, recs));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(dims(recs[0]), (std::vector<int64_t>{3, 2, 1, 1, 1}));
        EXPECT_EQ(recs[0].zip_entry_index, 5);
        recs.clear();
        EXPECT_TRUE(scan(tensor({'K', 0, 'K', 6, 0x86}), one_entry, recs));
        EXPECT_TRUE(recs.empty());
        EXPECT_TRUE(scan(tensor({'K', 4, 'K', 6, 0x86}), one_entry, recs));
        EXPECT_TRUE(recs.empty());
        // Divisors whose product exceeds the storage.
        EXPECT_TRUE(scan(tensor({'K', 6, 'K', 6, 0x86}), one_entry, recs));
        EXPECT_TRUE(recs.empty());
        // A view smaller than its storage, of a size that divides nothing.
        EXPECT_TRUE(scan(tensor({'K', 5, 0x85}), one_entry, recs));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].nelements(), 5);
        recs.clear();
        std::vector<uint8_t> no_offset = tensor({'K', 4, 'K', 3, 0x86});
        no_offset.erase(no_offset.begin() + 17, no_offset.begin() + 20);  // no BINPERSID and offset
        // 4 does not divide 6: never a dimension, and a shape without it would
        // be wrong, so the tensor is left out.
        EXPECT_TRUE(scan(no_offset, one_entry, recs));
        EXPECT_TRUE(recs.empty());
        std::vector<uint8_t> no_offset_ok = tensor({'K', 2, 'K', 3, 0x86});
        no_offset_ok.erase(no_offset_ok.begin() + 17, no_offset_ok.begin() + 20);
        EXPECT_TRUE(scan(no_offset_ok, one_entry, recs));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(dims(recs[0]), (std::vector<int64_t>{3, 2, 1, 1, 1}));
        recs.clear();
        // More than five values: given up, and the next tensor starts clean.
        std::vector<uint8_t> six = tensor({'(', 'K', 1, 'K', 1, 'K', 1, 'K', 1, 'K', 2, 'K', 3, 't'});
        six.pop_back();
        std::vector<uint8_t> next = tensor({'K', 6, 0x85});
        six.insert(six.end(), next.begin() + 2, next.end());
        EXPECT_TRUE(scan(six, one_entry, recs));
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].dim_count, 1);
        EXPECT_EQ(dims(recs[0]), (std::vector<int64_t>{6, 1, 1, 1, 1}));
        // A count that does not match the entry size.
        recs.clear();
        std::vector<uint8_t> wrong = tensor({'K', 6, 0x85});
        wrong[15] = 5;
        EXPECT_TRUE(scan(wrong, one_entry, recs));
        EXPECT_TRUE(recs.empty());
        // A GLOBAL without line ends, at the end of the buffer.
        EXPECT_TRUE(scan({0x80, 2, 'c', 't', 'o', 'r', 'c', 'h'}, one_entry, recs));
        EXPECT_TRUE(scan({0x80, 2, 'c', 't', '\n', 'F', 'l'}, one_entry, recs));
        EXPECT_TRUE(recs.empty());
    }
}

TEST_F(CheckpointReader, GarbageAndTruncatedPicklesNeverCrash) {
    TorchCheckpoint ckpt;
    ckpt.add("a.weight", {4, 3}, iota_values(12));
    ckpt.add("a.bias", {4}, iota_values(4), "HalfStorage");
    const std::vector<uint8_t> pickle = torch_pickle(ckpt);
    auto lookup = [](const std::string& key, int* index, uint64_t* size) {
        *index = 1;
        *size = key == "0" ? 48 : 8;
        return key == "0" || key == "1";
    };
    // Every prefix, scanned from an exact-size heap copy so that any read
    // past the end is caught by the address sanitizer.
    for (size_t n = 0; n <= pickle.size(); n++) {
        std::unique_ptr<uint8_t[]> copy(new uint8_t[n ? n : 1]);
        std::memcpy(copy.get(), pickle.data(), n);
        PickleTensorReader r(lookup);
        std::vector<TensorStorage> out;
        r.scan(copy.get(), n, out);
        EXPECT_LE(out.size(), 2u);
    }
    // Random bytes behind a valid protocol header, and random flips of a
    // valid pickle.
    for (uint32_t seed = 0; seed < 300; seed++) {
        std::vector<float> noise = random_values(400, seed, 80.0f);
        std::vector<uint8_t> junk = {0x80, 2};
        for (float v : noise) {
            junk.push_back((uint8_t)(int)v);
        }
        std::vector<uint8_t> flipped = pickle;
        for (int k = 0; k < 4; k++) {
            flipped[2 + (size_t)std::abs((int)noise[k] * 7919) % (flipped.size() - 2)] = (uint8_t)(int)noise[k + 4];
        }
        for (const auto* buf : {&junk, &flipped}) {
            std::unique_ptr<uint8_t[]> copy(new uint8_t[buf->size()]);
            std::memcpy(copy.get(), buf->data(), buf->size());
            PickleTensorReader r(lookup);
            std::vector<TensorStorage> out;
            r.scan(copy.get(), buf->size(), out);
            for (const auto& rec : out) {
                // Whatever was found fits its storage.
                EXPECT_LE(rec.data_offset + rec.nbytes(), rec.type == GGML_TYPE_F32 ? 48u : 16u);
            }
        }
    }
}

TEST_F(CheckpointReader, ArchiveLevelCases) {
    // A second data.pkl is scanned as well.
    TorchCheckpoint a;
    a.add("first", {2}, {1, 2});
    TorchCheckpoint b;
    b.dir = "other/";
    b.add("second", {2}, {3, 4});
    std::vector<std::pair<std::string, std::vector<uint8_t>>> entries = {
        {"archive/data.pkl", torch_pickle(a)}, {"archive/data/0", a.storages[0].data},
        {"other/data.pkl", torch_pickle(b)},   {"other/data/0", b.storages[0].data}};
    ASSERT_TRUE(write_zip(path, entries));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    ASSERT_EQ(loader.tensor_list.size(), 2u);
    EXPECT_EQ(loader.tensor_list[0].name, "first");
    EXPECT_EQ(loader.tensor_list[1].name, "second");

    // Deflated entries: views at an offset are read by skipping ahead.
    TorchCheckpoint views;
    views.storages.push_back({"0", "FloatStorage", 5000, encode_f32(iota_values(5000))});
    views.tensors.push_back({"head", "0", 0, {10}, {}});
    views.tensors.push_back({"tail", "0", 4990, {10}, {}});
    std::vector<std::pair<std::string, std::vector<uint8_t>>> deflated = {
        {"archive/data.pkl", torch_pickle(views)}, {"archive/data/0", views.storages[0].data}};
    ASSERT_TRUE(write_zip(path, deflated, true));
    ModelLoader dl;
    ASSERT_TRUE(dl.init_from_file(path));
    HostTensors host;
    ASSERT_TRUE(dl.load_tensors(
        [&](const TensorStorage& rec, ggml_tensor** dst) {
            *dst = host.add_like(rec, GGML_TYPE_F32);
            return true;
        },
        nullptr));
    EXPECT_EQ(to_floats(host.map["head"]), iota_values(10));
    EXPECT_EQ(to_floats(host.map["tail"]), iota_values(10, 4990));

    // A pickle of another protocol: an error, no records, but the file reads.
    TorchCheckpoint v4;
    v4.protocol = 4;
    v4.add("x", {2}, {1, 2});
    LogCapture log;
    ModelLoader l4 = load(v4);
    EXPECT_TRUE(l4.tensor_list.empty());
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "Unsupported protocol"));

    // An archive without any pickle lists nothing.
    ASSERT_TRUE(write_zip(path, {{"readme.txt", {'h', 'i'}}}));
    ModelLoader none;
    EXPECT_TRUE(none.init_from_file(path));
    EXPECT_TRUE(none.tensor_list.empty());
}

TEST(RealCheckpoint, TinyAutoencoderDecoder) {
    const std::string path = dn_test::shared_data_file("taef2_decoder.pth");
    if (path.empty()) {
        GTEST_SKIP() << "taef2_decoder.pth not found (set DN_TEST_SHARED_DATA to the folder that holds it)";
    }
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, "decoder."));
    const auto& l = loader.tensor_list;
    ASSERT_EQ(l.size(), 79u);
    uint64_t bytes = 0;
    for (const auto& r : l) {
        EXPECT_EQ(r.type, GGML_TYPE_F16) << r.name;
        EXPECT_EQ(r.data_offset, 0u);
        bytes += r.nbytes();
    }
    EXPECT_EQ(bytes, 2676998u);  // all storage entries together
    EXPECT_EQ(l[0].name, "decoder.1.weight");
    EXPECT_EQ(dims(l[0]), (std::vector<int64_t>{3, 3, 32, 64, 1}));
    EXPECT_EQ(l[1].name, "decoder.1.bias");
    EXPECT_EQ(dims(l[1]), (std::vector<int64_t>{64, 1, 1, 1, 1}));
    EXPECT_EQ(l[2].name, "decoder.3.conv.0.weight");

    // Every tensor loads byte for byte from its own storage entry.
    HostTensors host;
    ASSERT_TRUE(loader.load_tensors(
        [&](const TensorStorage& rec, ggml_tensor** dst) {
            *dst = host.add_like(rec, GGML_TYPE_F16);
            return true;
        },
        nullptr));
    zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
    ASSERT_NE(z, nullptr);
    for (const auto& rec : l) {
        ggml_tensor* t = host.map.at(rec.name);
        std::vector<uint8_t> raw(ggml_nbytes(t));
        zip_file_t* f = zip_fopen_index(z, (zip_uint64_t)rec.zip_entry_index, 0);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(zip_fread(f, raw.data(), raw.size()), (zip_int64_t)raw.size());
        zip_fclose(f);
        EXPECT_EQ(std::memcmp(raw.data(), t->data, raw.size()), 0) << rec.name;
    }
    zip_discard(z);
}

}  // namespace
