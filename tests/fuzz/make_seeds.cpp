// Writes the seed corpora of the fuzz targets: small valid model files of
// each format and a few prompts. Usage: dn_fuzz_seeds OUTPUT_DIR
#include "support/model_writer.h"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>
#include <zip.h>

using namespace dn_test;

static void mkdirs(const std::string& d) { mkdir(d.c_str(), 0755); }

// Binary mode keeps the bytes as given, which matters because pickles and raw image data pass
// through here too. An existing file is replaced.
static void write_text(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Walks the entries in index order and stops at the first one whose name ends in suffix and whose
// data is read in full. Matching by suffix finds data.pkl whatever the archive's top directory is
// called. On false, out may already have been resized.
static bool read_zip_entry(const std::string& zip_path, const char* suffix, std::vector<uint8_t>& out) {
    int err = 0;
    zip_t* z = zip_open(zip_path.c_str(), ZIP_RDONLY, &err);
    if (!z) {
        return false;
    }
    bool ok = false;
    for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0) && !ok; i++) {
        std::string name = zip_get_name(z, i, 0);
        if (name.size() >= strlen(suffix) && name.compare(name.size() - strlen(suffix), std::string::npos, suffix) == 0) {
            zip_stat_t st;
            zip_stat_index(z, i, 0, &st);
            out.resize(st.size);
            zip_file_t* f = zip_fopen_index(z, i, 0);
            // A short read or an entry that can't be opened leaves ok false, and the search goes
            // on with the next entry.
            ok = f && zip_fread(f, out.data(), st.size) == (zip_int64_t)st.size;
            if (f) {
                zip_fclose(f);
            }
        }
    }
    // Closes the archive without writing anything back.
    zip_discard(z);
    return ok;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const std::string out = argv[1];
    mkdirs(out);
    // The four text directories named here are used again by the prompt loop at the end; a name
    // changed in one place must change in the other.
    for (const char* d : {"safetensors", "gguf", "ckpt", "pickle", "prompt_attention", "tokenizer", "t5_tokenizer", "lora_tags",
                          "image", "lora_file"}) {
        mkdirs(out + "/" + d);
    }
    // Shared pool of 32 values. The seeds below take slices from its start, the longest being 18
    // values for a convolution, so the pool must not shrink below that.
    const auto v = random_values(32, 1);

    // safetensors: each stored dtype, metadata, several tensors
    write_safetensors(out + "/safetensors/f32.safetensors",
                      {st_tensor("model.diffusion_model.input_blocks.0.0.weight", "F32", {2, 4}, {v.begin(), v.begin() + 8}),
                       st_tensor("first_stage_model.decoder.conv_in.bias", "F16", {4}, {v.begin(), v.begin() + 4})},
                      "{\"format\":\"pt\"}");
    write_safetensors(out + "/safetensors/bf16_f8.safetensors",
                      {st_tensor("cond_stage_model.transformer.text_model.embeddings.position_ids", "BF16", {1, 8},
                                 {v.begin(), v.begin() + 8}),
                       st_tensor("lora_unet_down_blocks_0_attentions_0_proj_in.lora_up.weight", "F8_E4M3", {4, 2},
                                 {v.begin(), v.begin() + 8})});

    // GGUF: plain and quantized types
    write_gguf(out + "/gguf/quant.gguf",
               {GgufTensor{"model.diffusion_model.out.2.weight", GGML_TYPE_Q8_0, {32, 2}, random_values(64, 2), {}},
                GgufTensor{"model.diffusion_model.out.2.bias", GGML_TYPE_F32, {4}, {1, 2, 3, 4}, {}},
                GgufTensor{"first_stage_model.quant_conv.weight", GGML_TYPE_Q4_0, {32}, random_values(32, 3), {}}});
    write_gguf(out + "/gguf/f16.gguf",
               {GgufTensor{"cond_stage_model.transformer.text_model.final_layer_norm.weight", GGML_TYPE_F16, {8},
                           random_values(8, 4), {}}});

    // PyTorch checkpoints: float and half storages, a strided view, another
    // pickle protocol, no memoization
    TorchCheckpoint a;
    a.add("state_dict.model.diffusion_model.out.0.weight", {4}, {v.begin(), v.begin() + 4});
    a.add("state_dict.first_stage_model.encoder.conv_in.weight", {2, 2, 1, 1}, {v.begin(), v.begin() + 4},
          "HalfStorage");
    write_torch_checkpoint(out + "/ckpt/basic.ckpt", a);
    TorchCheckpoint b;
    // One storage of eight floats backs both tensors of this checkpoint.
    b.storages.push_back(TorchStorage{"0", "FloatStorage", 8, encode_f32({v.begin(), v.begin() + 8})});
    // Offset 2 with strides {1, 2} puts element (r, c) at 2 + r + 2c: row 0 reads 2, 4, 6 and row
    // 1 reads 3, 5, 7. The last index is also the last of the storage, so a larger shape or offset
    // would run past it.
    b.tensors.push_back(TorchTensor{"w", "0", 2, {2, 3}, {1, 2}});
    b.tensors.push_back(TorchTensor{"x", "0", 0, {8}, {}});
    b.memoize = false;
    b.protocol = 4;
    write_torch_checkpoint(out + "/ckpt/strided.ckpt", b);
    TorchCheckpoint c;
    c.add("bf", {2, 2}, {v.begin(), v.begin() + 4}, "BFloat16Storage");
    // Changes the directory name inside the archive, so that loading can't depend on one fixed
    // prefix.
    c.dir = "model/";
    write_torch_checkpoint(out + "/ckpt/bf16.ckpt", c);
    // The real checkpoint given to the project (copied, never changed).
    {
        std::ifstream in(std::string(DN_TEST_DATA_DIR) + "/taef2_decoder.pth", std::ios::binary);
        // If the file can't be opened, this seed is skipped and the rest are still written.
        if (in) {
            std::ofstream(out + "/ckpt/taef2_decoder.pth", std::ios::binary) << in.rdbuf();
        }
    }
    // Pickles alone, for the pickle target (storages "0".."3" exist there).
    {
        TorchCheckpoint p;
        // Each of the two storages takes 16 bytes (4 x 4 and 8 x 2). The pickle target's archive
        // has 64 and 128 bytes under these keys, so both fit there.
        p.storages.push_back(TorchStorage{"0", "FloatStorage", 4, encode_f32({1, 2, 3, 4})});
        p.storages.push_back(TorchStorage{"1", "HalfStorage", 8, encode_f16({1, 2, 3, 4, 5, 6, 7, 8})});
        p.tensors.push_back(TorchTensor{"model.a.weight", "0", 0, {2, 2}, {}});
        // Starts one element into the storage: four halves from index 1, the values 2 to 5.
        p.tensors.push_back(TorchTensor{"model.b.bias", "1", 1, {4}, {}});
        auto bytes = torch_pickle(p);
        write_text(out + "/pickle/basic.pkl", std::string(bytes.begin(), bytes.end()));
        // The same tensors again, pickled without memoization and under another protocol.
        p.memoize = false;
        p.protocol = 3;
        bytes = torch_pickle(p);
        write_text(out + "/pickle/plain.pkl", std::string(bytes.begin(), bytes.end()));
        std::vector<uint8_t> real;
        // False when the checkpoint is absent or has no such entry; then there is no third pickle.
        if (read_zip_entry(out + "/ckpt/taef2_decoder.pth", "data.pkl", real)) {
            write_text(out + "/pickle/taef2.pkl", std::string(real.begin(), real.end()));
        }
    }

    // Images: each format stb writes, gray, RGB and RGBA.
    {
        // Sized for the largest case, 5 x 3 pixels of four channels. The images with fewer
        // channels read a prefix of the same 60 bytes.
        std::vector<uint8_t> px(5 * 3 * 4);
        for (size_t k = 0; k < px.size(); k++) {
            // The cast wraps modulo 256: k = 7 gives 259, stored as 3.
            px[k] = (uint8_t)(k * 37);
        }
        const std::string d = out + "/image/";
        // The last argument is the row stride in bytes, 5 pixels x 3 channels = 15; the gray image
        // below needs 5.
        stbi_write_png((d + "rgb.png").c_str(), 5, 3, 3, px.data(), 15);
        stbi_write_png((d + "gray.png").c_str(), 5, 3, 1, px.data(), 5);
        stbi_write_bmp((d + "rgba.bmp").c_str(), 5, 3, 4, px.data());
        stbi_write_tga((d + "rgb.tga").c_str(), 5, 3, 3, px.data());
        stbi_write_jpg((d + "rgb.jpg").c_str(), 5, 3, 3, px.data(), 90);
        // Written by hand as stb_image_write has no PGM writer. A maximum above 255 means two
        // bytes per sample, so 4 x 2 samples need 16 bytes.
        write_text(d + "gray.pgm", std::string("P5 4 2 65535\n") + std::string(16, '\x80'));
    }

    // LoRA files for the weights of the LoRA target: a linear, a conv and a
    // quantized weight, with alpha and scale entries, in two formats.
    {
        const std::string d = out + "/lora_file/";
        // Shapes here list rows first, while the target's ggml tensors list the row length first.
        // Up times down must give the weight: {2, 1} x {1, 4} is 2 x 4 for blk0, declared there as
        // (4, 2); {4, 1, 1, 1} with {1, 2, 3, 3} is the 3 x 3 kernel from 2 to 4 channels; {2, 2}
        // x {2, 32} fits blk2 and {16, 1} x {1, 8} fits fc1. Change a shape here together with the
        // target's.
        write_safetensors(d + "kohya.safetensors",
                          {st_tensor("lora_unet_blk0.lora_up.weight", "F32", {2, 1}, {0.5f, -1}),
                           st_tensor("lora_unet_blk0.lora_down.weight", "F32", {1, 4}, {1, 2, 3, 4}),
                           st_tensor("lora_unet_blk0.alpha", "F32", {}, {2}),
                           st_tensor("lora_unet_blk1.lora_up.weight", "F16", {4, 1, 1, 1}, {1, 2, 3, 4}),
                           st_tensor("lora_unet_blk1.lora_down.weight", "F16", {1, 2, 3, 3},
                                     {v.begin(), v.begin() + 18}),
                           st_tensor("lora_unet_blk2.lora_up.weight", "BF16", {2, 2}, {1, 2, 3, 4}),
                           st_tensor("lora_unet_blk2.lora_down.weight", "BF16", {2, 32}, random_values(64, 5)),
                           st_tensor("lora_unet_blk2.scale", "F32", {}, {0.5f}),
                           st_tensor("lora_te_text_model_encoder_layers_0_mlp_fc1.lora_up.weight", "F32", {16, 1},
                                     random_values(16, 6)),
                           st_tensor("lora_te_text_model_encoder_layers_0_mlp_fc1.lora_down.weight", "F32", {1, 8},
                                     random_values(8, 7))});
        // The blk0 pair again with the same values, but without the alpha entry.
        TorchCheckpoint l;
        l.add("lora_unet_blk0.lora_up.weight", {2, 1}, {0.5f, -1});
        l.add("lora_unet_blk0.lora_down.weight", {1, 4}, {1, 2, 3, 4});
        write_torch_checkpoint(d + "kohya.ckpt", l);
        // GGUF shapes are in ggml order, so the down matrix is {32, 2} here and {2, 32} in the
        // safetensors file. Its row of 32 is exactly one Q8_0 block.
        write_gguf(d + "kohya.gguf", {GgufTensor{"lora_unet_blk2.lora_up.weight", GGML_TYPE_F32, {2, 2}, {1, 2, 3, 4}, {}},
                                      GgufTensor{"lora_unet_blk2.lora_down.weight", GGML_TYPE_Q8_0, {32, 2},
                                                 random_values(64, 8), {}}});
    }

    // Each text goes to all four text targets, so tags, brackets and multi-byte characters also
    // reach the parsers they weren't written for.
    const char* prompts[] = {
        "a (red:1.3) cat, [blurry], ((masterpiece)), \\(literal\\) BREAK sky",
        "(((nested [mixed] (x:0.5))))",
        "photo of <lora:style_v1:0.8> a dog <lora:other:-1> and <lora:x:0>",
        "Ünïcödé 日本語 emoji 🙂 tab\tnewline\n  spaces   don't it's 123,456",
        "embedding #tok #another word",
    };
    // Numbers the prompts, not the files: it advances once all four directories have their copy,
    // so p2.txt is the same text in each.
    int i = 0;
    for (const char* p : prompts) {
        for (const char* d : {"prompt_attention", "tokenizer", "t5_tokenizer", "lora_tags"}) {
            write_text(out + "/" + d + "/p" + std::to_string(i) + ".txt", p);
        }
        i++;
    }
    printf("seeds written to %s\n", out.c_str());
    return 0;
}
