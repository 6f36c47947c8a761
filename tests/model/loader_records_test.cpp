// Tensor records, the choice of reader for a path, diffusers folders and the
// embedded tokenizer texts.
#include "loader_test_util.h"

#include <filesystem>
#include <set>

using namespace dn_test;

namespace {

// Checks what the loader knows about a tensor before any data is read. The first tests build
// records by hand and pin their byte sizes, printed form and duplicate handling. The later ones
// write small files into a temporary folder, open them with init_from_file and look at
// tensor_list, file_list and the captured log lines. Each init_from_file call on one loader adds
// to the same two lists, so the order of calls decides file numbers and record order. The last
// test pins the embedded tokenizer texts.
TEST(TensorRecord, SizesShapeAndText) {
    const int64_t ne[] = {320, 4, 3, 3};
    TensorStorage conv("model.w", GGML_TYPE_F16, ne, 4, 2, 100);
    EXPECT_EQ(conv.zip_entry_index, -1);
    EXPECT_EQ(conv.shape[4], 1);
    // F16 takes two bytes per element, so 320 * 4 * 3 * 3 = 11520 elements give 23040 bytes. With
    // no widening flag set, the stored size is the same.
    EXPECT_EQ(conv.nbytes(), 320u * 4 * 3 * 3 * 2);
    EXPECT_EQ(conv.stored_nbytes(), conv.nbytes());
    conv.reverse_shape();
    // Only the four dimensions in use are reversed; the padding 1 stays in the fifth slot instead
    // of moving to the front.
    EXPECT_EQ(dims(conv), (std::vector<int64_t>{3, 3, 4, 320, 1}));
    EXPECT_EQ(conv.to_string(), "model.w | f16 | 4 [3, 3, 4, 320, 1]");

    // Quantized sizes divide once, after the product.
    const int64_t q[] = {4096, 4096};
    TensorStorage q4("q", GGML_TYPE_Q4_0, q, 2, 0);
    // Q4_0 packs 32 elements into 18 bytes: 4096 * 4096 / 32 = 524288 blocks, times 18 is 9437184.
    EXPECT_EQ(q4.nbytes(), 9437184u);

    // Widened records: presented type, half the bytes in the file, own label.
    const int64_t ten[] = {10};
    TensorStorage bf("b", GGML_TYPE_F32, ten, 1, 0);
    bf.stored_bf16 = true;
    EXPECT_EQ(bf.nbytes(), 40u);
    EXPECT_EQ(bf.stored_nbytes(), 20u);
    EXPECT_EQ(bf.to_string(), "b | bf16 | 1 [10, 1, 1, 1, 1]");
    TensorStorage f8("f", GGML_TYPE_F16, ten, 1, 0);
    f8.stored_f8_e4m3 = true;
    // The record is presented as F16, 20 bytes for ten elements, but the file holds one byte for
    // each.
    EXPECT_EQ(f8.stored_nbytes(), 10u);
    EXPECT_EQ(f8.to_string(), "f | f8_e4m3 | 1 [10, 1, 1, 1, 1]");

    TensorStorage def;
    EXPECT_EQ(def.to_string(), " | f32 | 0 [1, 1, 1, 1, 1]");
    // With no dimensions the padded shape is all ones, so a default record counts as a single F32
    // element.
    EXPECT_EQ(def.nbytes(), 4u);

    // A type ggml cannot size never divides by zero.
    TensorStorage removed("r", (ggml_type)4, ten, 1, 0);
    EXPECT_EQ(removed.nbytes(), 0u);
    // A null argument is accepted when just the verdict is wanted, not the size.
    EXPECT_FALSE(removed.checked_nbytes(nullptr));
    const int64_t huge[] = {INT64_C(1) << 40, INT64_C(1) << 30};
    TensorStorage big("h", GGML_TYPE_F32, huge, 2, 0);
    // 2^40 * 2^30 is 2^70 elements, more than 64 bits hold, so the check must report failure
    // instead of a wrapped size.
    EXPECT_FALSE(big.checked_nbytes(nullptr));
}

TEST(TensorRecord, UnusedTensorsAndDuplicates) {
    // Pins the length of the table; adding or removing an entry means changing this number too.
    EXPECT_EQ(unused_tensors_count, 24u);
    EXPECT_TRUE(is_unused_tensor("betas"));
    EXPECT_TRUE(is_unused_tensor("model_ema.decay"));
    EXPECT_TRUE(is_unused_tensor("model_ema.diffusion_modelinput_blocks00weight"));
    EXPECT_TRUE(is_unused_tensor("cond_stage_model.transformer.text_model.embeddings.position_ids"));
    EXPECT_FALSE(is_unused_tensor("alphas_cumprod"));
    EXPECT_FALSE(is_unused_tensor("vae.betas"));  // prefixes match at the start only

    // Sets only the name and the file number, the two fields the checks below compare.
    auto r = [](const char* name, uint64_t file) {
        TensorStorage t;
        t.name = name;
        t.file_number = file;
        return t;
    };
    // A later duplicate replaces the earlier record in its slot and does not move to the end: B
    // from file 4 takes B's old place, so C still comes last.
    auto out = remove_duplicates({r("A", 0), r("A", 1), r("B", 2), r("C", 3), r("B", 4)});
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].name, "A");
    EXPECT_EQ(out[0].file_number, 1u);
    EXPECT_EQ(out[1].name, "B");
    EXPECT_EQ(out[1].file_number, 4u);
    EXPECT_EQ(out[2].name, "C");
}

TEST(LoaderFormats, ChoosesTheReaderByContent) {
    TempDir dir("dn-model");
    const auto one = st_tensor("w", "F32", {2}, {1.0f, 2.0f});

    write_safetensors(dir.file("model.ckpt"), {one});  // a safetensors file whatever its name
    // The reverse mismatch: GGUF content under a .safetensors name must still go to the GGUF
    // reader.
    write_gguf(dir.file("model.safetensors"), {{"g", GGML_TYPE_F32, {2}, {1.0f, 2.0f}, {}}});
    TorchCheckpoint ckpt;
    ckpt.add("t", {2}, {1.0f, 2.0f});
    write_torch_checkpoint(dir.file("model.bin"), ckpt);
    write_text(dir.file("empty"), "");
    // One byte short of the four-byte GGUF magic, so the format test has to cope with a file that
    // ends inside it.
    write_text(dir.file("three"), "GGU");
    write_text(dir.file("text.ckpt"), "this is not a zip archive at all");

    struct Case {
        const char* file;
        bool ok;
        const char* info;  // INFO line naming the format, or the ERROR line's text after the path
        const char* first_name;
    } cases[] = {
        {"model.ckpt", true, "using safetensors format", "w"},
        {"model.safetensors", true, "using gguf format", "g"},
        {"model.bin", true, "using checkpoint format", "t"},
        {"empty", false, "unknown format ", nullptr},
        {"three", false, "unknown format ", nullptr},
        {"text.ckpt", false, "unknown format ", nullptr},
        {"does-not-exist", false, "model file '", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        LogCapture log;
        ModelLoader loader;
        // The path is built for every case, but nothing was written for "does-not-exist", which
        // tests the missing file.
        const std::string path = dir.file(c.file);
        EXPECT_EQ(loader.init_from_file(path), c.ok);
        if (c.ok) {
            EXPECT_TRUE(log.has(DN_LEVEL_INFO, std::string("load ") + path + " " + c.info)) << log.dump();
            ASSERT_EQ(loader.tensor_list.size(), 1u);
            EXPECT_EQ(loader.tensor_list[0].name, c.first_name);
        } else {
            // One ERROR line that names the path and says what is wrong with it.
            EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1) << log.dump();
            // For the failing cases info is the text just before the path, so joining the two
            // checks both the wording and that the right file is named.
            EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, std::string(c.info) + path)) << log.dump();
            // Compares two booleans: the phrase must appear for the missing file and must be
            // absent for files that exist but have an unknown format. Wrapping one side in
            // std::string makes this a comparison of text, not of pointers.
            EXPECT_EQ(log.has_containing(DN_LEVEL_ERROR, "does not exist"), c.file == std::string("does-not-exist"))
                << log.dump();
            // A path that no reader was chosen for is not added to the list, so it uses up no file
            // number.
            EXPECT_TRUE(loader.file_list.empty());
        }
    }
}

TEST(LoaderFormats, GgufMagicWinsOverASafetensorsHeader) {
    // "GGUF" read as a little-endian length is 0x46554747 bytes: no safetensors
    // test could pass, but the magic alone must decide and the GGUF reader fail.
    TempDir dir("dn-model");
    write_text(dir.file("f"), std::string("GGUF") + std::string(64, '\0'));
    LogCapture log;
    ModelLoader loader;
    EXPECT_FALSE(loader.init_from_file(dir.file("f")));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "load " + dir.file("f") + " using gguf format"));
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "failed to open '" + dir.file("f") + "'"));
    // Once a reader is chosen the path stays listed, even though that reader then fails. This
    // differs from an unknown format, which leaves the list empty.
    EXPECT_EQ(loader.file_list.size(), 1u);
}

// A file added with a slot's prefix: bare names take the prefix, names that
// already carry a checkpoint prefix keep theirs, in every format.
TEST(LoaderFormats, SlotPrefixOnlyForBareNames) {
    TempDir dir("dn-model");
    const char* const names[][2] = {
        {"context_embedder.bias", "model.diffusion_model.context_embedder.bias"},
        {"model.diffusion_model.context_embedder.weight", "model.diffusion_model.context_embedder.weight"},
        {"first_stage_model.decoder.conv_in.bias", "first_stage_model.decoder.conv_in.bias"},
        {"vae.decoder.conv_in.bias", "vae.decoder.conv_in.bias"},
        {"text_encoders.clip_l.transformer.text_model.final_layer_norm.bias",
         "text_encoders.clip_l.transformer.text_model.final_layer_norm.bias"},
        {"cond_stage_model.transformer.text_model.final_layer_norm.bias",
         "cond_stage_model.transformer.text_model.final_layer_norm.bias"},
        {"conditioner.embedders.1.model.ln_final.bias", "conditioner.embedders.1.model.ln_final.bias"},
        // A checkpoint prefix inside a name, or one without its dot, is no prefix.
        {"model.diffusion_modelx.bias", "model.diffusion_model.model.diffusion_modelx.bias"},
        {"joint_blocks.0.first_stage_model.bias", "model.diffusion_model.joint_blocks.0.first_stage_model.bias"},
    };
    std::vector<SafetensorsTensor> st;
    std::vector<GgufTensor> gg;
    TorchCheckpoint ckpt;
    for (const auto& n : names) {
        st.push_back(st_tensor(n[0], "F32", {1}, {1}));
        gg.push_back({n[0], GGML_TYPE_F32, {1}, {1.0f}, {}});
        ckpt.add(n[0], {1}, {1.0f});
    }
    write_safetensors(dir.file("a.safetensors"), st);
    write_gguf(dir.file("a.gguf"), gg);
    write_torch_checkpoint(dir.file("a.ckpt"), ckpt);
    for (const char* file : {"a.safetensors", "a.gguf", "a.ckpt"}) {
        SCOPED_TRACE(file);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(dir.file(file), "model.diffusion_model."));
        std::set<std::string> got;
        for (const TensorStorage& r : loader.tensor_list) {
            got.insert(r.name);
        }
        for (const auto& n : names) {
            EXPECT_EQ(got.count(n[1]), 1u) << n[1];
        }
        // No prefix: every name as the file holds it.
        ModelLoader bare;
        ASSERT_TRUE(bare.init_from_file(dir.file(file)));
        std::set<std::string> as_stored;
        for (const TensorStorage& r : bare.tensor_list) {
            as_stored.insert(r.name);
        }
        for (const auto& n : names) {
            EXPECT_EQ(as_stored.count(n[0]), 1u) << n[0];
        }
    }
}

TEST(LoaderFormats, TwoFilesNumberTheirRecords) {
    TempDir dir("dn-model");
    write_safetensors(dir.file("a"), {st_tensor("x", "F32", {1}, {1}), st_tensor("y", "F32", {1}, {1})});
    write_safetensors(dir.file("b"), {st_tensor("z", "F16", {1}, {1})});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.file("a"), "first."));
    ASSERT_TRUE(loader.init_from_file(dir.file("b"), "vae."));
    ASSERT_EQ(loader.tensor_list.size(), 3u);
    EXPECT_EQ(loader.tensor_list[0].name, "first.x");
    // This is y, the second record of file a: the number counts files, not records, so x and y
    // share 0.
    EXPECT_EQ(loader.tensor_list[1].file_number, 0u);
    EXPECT_EQ(loader.tensor_list[2].name, "vae.z");
    EXPECT_EQ(loader.tensor_list[2].file_number, 1u);
    EXPECT_EQ(loader.file_list, (std::vector<std::string>{dir.file("a"), dir.file("b")}));
}

TEST(LoaderFormats, DiffusersFolder) {
    TempDir dir("dn-model");
    std::filesystem::create_directories(dir.file("unet"));
    std::filesystem::create_directories(dir.file("vae"));
    std::filesystem::create_directories(dir.file("text_encoder"));
    write_safetensors(dir.file("unet/diffusion_pytorch_model.safetensors"), {st_tensor("conv_in.weight", "F16", {4}, {1, 2, 3, 4})});
    write_safetensors(dir.file("vae/diffusion_pytorch_model.safetensors"), {st_tensor("decoder.conv_in.bias", "F32", {1}, {1})});

    {
        // The third file is missing: the two read before keep their records.
        LogCapture log;
        ModelLoader loader;
        EXPECT_FALSE(loader.init_from_file(dir.path(), "ignored.", true));
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "load " + dir.path() + " using diffusers format"));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "failed to open '" + dir.file("text_encoder/model.safetensors") + "'"));
        EXPECT_EQ(loader.tensor_list.size(), 2u);
    }
    write_safetensors(dir.file("text_encoder/model.safetensors"),
                      {st_tensor("text_model.final_layer_norm.weight", "F32", {1}, {1})});
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(dir.path(), "ignored.", true));
    // Where no diffusers folder is meant, the folder is refused.
    {
        LogCapture log;
        ModelLoader part;
        EXPECT_FALSE(part.init_from_file(dir.path(), "vae."));
        EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, "'" + dir.path() + "' is a folder, not a model file"));
        EXPECT_TRUE(part.file_list.empty());
    }
    ASSERT_EQ(loader.tensor_list.size(), 3u);
    EXPECT_EQ(loader.tensor_list[0].name, "unet.conv_in.weight");
    EXPECT_EQ(loader.tensor_list[1].name, "vae.decoder.conv_in.bias");
    EXPECT_EQ(loader.tensor_list[2].name, "te.text_model.final_layer_norm.weight");
    EXPECT_EQ(loader.tensor_list[2].file_number, 2u);

    // A folder without the layout says so in one line.
    TempDir empty("dn-model");
    LogCapture log;
    ModelLoader none;
    EXPECT_FALSE(none.init_from_file(empty.path(), "", true));
    EXPECT_TRUE(log.has_containing(DN_LEVEL_ERROR, "'" + empty.path() + "' is a folder but not a diffusers model folder"))
        << log.dump();
    EXPECT_EQ(log.count(DN_LEVEL_ERROR), 1) << log.dump();
}

TEST(LoaderEmbeddedData, TokenizerTexts) {
    const std::string merges = ModelLoader::load_merges();
    // The exact sizes catch a text that was cut short or changed when embedded; the second call
    // must give the same text again.
    EXPECT_EQ(merges.size(), 524619u);
    EXPECT_EQ(merges, ModelLoader::load_merges());
    const std::string t5 = ModelLoader::load_t5_tokenizer_json();
    EXPECT_EQ(t5.size(), 2424064u);
    EXPECT_EQ(t5.front(), '{');
    EXPECT_EQ(t5, ModelLoader::load_t5_tokenizer_json());
}

}  // namespace
