// PhotoMaker through the C interface: an SDXL model set with a PhotoMaker
// file, a folder of two photos, and the requests it must refuse.
#include "denoro.h"

#include "photomaker_fixture.h"
#include "pipeline/memory_check_util.h"
#include "pipeline/pipeline_test_util.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using pipeline_test::ContextPtr;
using pipeline_test::LogCapture;

#if defined(__SANITIZE_ADDRESS__)
#define DN_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define DN_TEST_SANITIZED 1
#endif
#endif

namespace {

struct TempDir {
    fs::path path;
    explicit TempDir(const std::string& tag) {
        path = fs::temp_directory_path() /
               ("denoro-pm-" + tag + "-" + std::to_string(getpid()) + "-" +
                std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string str() const { return path.string(); }
};

// Two "photos" of one person: smooth colour fields of different sizes.
void write_photos(const fs::path& dir) {
    const int sizes[2][2] = {{160, 200}, {256, 256}};
    for (int k = 0; k < 2; k++) {
        const int w = sizes[k][0], h = sizes[k][1];
        std::vector<unsigned char> px((size_t)w * h * 3);
        for (int y = 0; y < h; y++) {
            for (int x = 0; x < w; x++) {
                unsigned char* p = &px[((size_t)y * w + x) * 3];
                p[0]             = (unsigned char)(255 * x / (w - 1));
                p[1]             = (unsigned char)(255 * y / (h - 1));
                p[2]             = (unsigned char)((x + y + 40 * k) & 255);
            }
        }
        const std::string name = (dir / ("photo" + std::to_string(k) + ".png")).string();
        ASSERT_TRUE(stbi_write_png(name.c_str(), w, h, 3, px.data(), w * 3));
    }
}

dn_ctx_t* make_context(const std::string& model, const std::string& photomaker) {
    return new_dn_ctx(model.c_str(), "", "", "", "", "", "", "", "", "", photomaker.c_str(), true, false, false,
                      pipeline_test::kThreads, DN_TYPE_Q4_0, DN_RNG_STD, SCHEDULE_DEFAULT, false, false, false);
}

struct Request {
    std::string prompt;
    std::string id_images;
    int steps          = 30;
    float style_ratio  = 20.0f;
    bool normalize     = true;
};

std::vector<uint8_t> generate(dn_ctx_t* ctx, const Request& r) {
    dn_image_t* out = txt2img(ctx, r.prompt.c_str(), "", -1, 1.0f, 0.0f, 64, 64, SAMPLE_EULER, r.steps, 42, 1, nullptr, 0.0f,
                              r.style_ratio, r.normalize, r.id_images.c_str());
    return pipeline_test::take_images(out, 1, 64, 64, nullptr);
}

}  // namespace

// The whole path on one context (loaded once): creation with a PhotoMaker
// file, generation with two ID photos, the same request without ID images
// (PhotoMaker left out for that request only, so the pixels differ), a later
// request whose identity condition switches in after step 6 of 30 for style
// ratio 20, and the requests that must be refused.
TEST(PhotoMakerPipeline, IdentityConditionEndToEnd) {
#ifdef DN_TEST_SANITIZED
    GTEST_SKIP() << "full-size SDXL generation: not run under the sanitizers";
#endif
    const std::string sdxl = photomaker_fixture::sdxl_checkpoint();
    const std::string pm   = photomaker_fixture::photomaker_file();
    pipeline_fixture::HeavyLock heavy;

    TempDir photos("photos");
    write_photos(photos.path);

    LogCapture log;
    {
        // A PhotoMaker path that names no file is refused before the model set is read.
        dn_clear_last_error();
        ContextPtr bad(make_context(sdxl, (photos.path / "missing.safetensors").string()));
        EXPECT_EQ(bad, nullptr);
        EXPECT_NE(std::string(dn_last_error()).find("PhotoMaker model file '" +
                                                    (photos.path / "missing.safetensors").string() + "' does not exist"),
                  std::string::npos)
            << dn_last_error();
    }

    {
        // A file without a LoRA part passes the LoRA step; one that lacks an
        // encoder tensor is refused once the weights are read.
        std::vector<pipeline_fixture::ParamSpec> specs;
        for (const auto& s : photomaker_fixture::photomaker_specs()) {
            if (s.name.find("lora") == std::string::npos && s.name != "fuse_module.layer_norm.bias") {
                specs.push_back(s);
            }
        }
        const std::string partial = (photos.path / "partial.gguf").string();
        ASSERT_TRUE(pipeline_fixture::write_gguf(partial, specs, 3));
        log.clear();
        dn_clear_last_error();
        ContextPtr bad(make_context(sdxl, partial));
        EXPECT_EQ(bad, nullptr);
        EXPECT_TRUE(log.has(DN_LEVEL_INFO, "holds no LoRA"));
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "tensor 'pmid.fuse_module.layer_norm.bias' not in model file"))
            << log.errors();
        fs::remove(partial);
    }

    log.clear();
    ContextPtr ctx(make_context(sdxl, pm));
    ASSERT_NE(ctx, nullptr) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "loading stacked ID embedding (PHOTOMAKER) model file from '" + pm + "'"));
    // Every ID-encoder tensor of the file is known (pre_layrnorm included);
    // the LoRA part is not loaded as weights.
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "unknown tensor")) << log.find(DN_LEVEL_INFO, "unknown tensor");
    const std::string memory = log.find(DN_LEVEL_INFO, "total params memory size");
    EXPECT_EQ(memory.find("pmid 0.00MB"), std::string::npos) << memory;

    // Six steps at style ratio 50: the identity condition from step 4 on.
    Request with_id;
    with_id.prompt      = "a man img, in a space suit";
    with_id.id_images   = photos.str();
    with_id.steps       = 6;
    with_id.style_ratio = 50.0f;

    log.clear();
    std::vector<uint8_t> a = generate(ctx.get(), with_id);
    ASSERT_EQ(a.size(), 64u * 64 * 3) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "pmid_lora apply completed"));
    EXPECT_FALSE(log.has(DN_LEVEL_WARN, "lora")) << log.errors();
    EXPECT_EQ(log.count(DN_LEVEL_INFO, "PhotoMaker loaded image from"), 2u);
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Photomaker ID Stacking, taking"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "PHOTOMAKER: start_merge_step: 3"));
    EXPECT_GT(pipeline_test::distinct_bytes(a), 8u);

    // The same request without ID images: PhotoMaker sits this one out.
    Request plain = with_id;
    plain.id_images.clear();
    log.clear();
    std::vector<uint8_t> b = generate(ctx.get(), plain);
    ASSERT_EQ(b.size(), a.size()) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_WARN, "Provided PhotoMaker model file, but NO input ID images"));
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "start_merge_step"));
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "pmid_lora apply completed"));  // merged once per context
    EXPECT_NE(a, b);

    // ... and a later request with ID images uses it again: 30 steps at
    // style ratio 20 switch after step 6.
    Request thirty = with_id;
    thirty.steps       = 30;
    thirty.style_ratio = 20.0f;
    log.clear();
    std::vector<uint8_t> c = generate(ctx.get(), thirty);
    ASSERT_EQ(c.size(), a.size()) << log.errors();
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "Photomaker ID Stacking, taking"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "PHOTOMAKER: start_merge_step: 6"));

    // Refused before any sampling, with the reason as the last error.
    TempDir no_photos("empty");
    std::ofstream(no_photos.path / "notes.txt") << "nothing to see";
    struct Refusal {
        const char* what;
        std::string prompt;
        std::string id_images;
        float style_ratio;
        const char* message;
    } refusals[] = {
        {"no trigger word", "a man in a space suit", photos.str(), 20.f, "trigger word 'img' exactly once"},
        {"two trigger words", "a man img and a woman img", photos.str(), 20.f, "trigger word 'img' exactly once"},
        {"no class word", "img in a space suit", photos.str(), 20.f, "trigger word 'img' exactly once"},
        {"no usable photo", "a man img", no_photos.str(), 20.f, "no usable ID image in"},
        {"no folder", "a man img", (photos.path / "absent").string(), 20.f, "is not a readable folder"},
        {"style ratio", "a man img", photos.str(), 150.f, "style ratio 150 must be between 0 and 100"},
    };
    for (const Refusal& r : refusals) {
        log.clear();
        dn_clear_last_error();
        Request q = with_id;
        q.prompt      = r.prompt;
        q.id_images   = r.id_images;
        q.style_ratio = r.style_ratio;
        dn_image_t* out = txt2img(ctx.get(), q.prompt.c_str(), "", -1, 1.0f, 0.0f, 64, 64, SAMPLE_EULER, 2, 42, 1, nullptr,
                                  0.0f, q.style_ratio, q.normalize, q.id_images.c_str());
        EXPECT_EQ(out, nullptr) << r.what;
        pipeline_test::take_images(out, 1, 64, 64, nullptr);
        EXPECT_NE(std::string(dn_last_error()).find(r.message), std::string::npos)
            << r.what << ": " << dn_last_error();
        EXPECT_FALSE(log.has(DN_LEVEL_INFO, "sampling using")) << r.what;
    }
}

// PhotoMaker belongs to SDXL: the set is refused before any weight is read.
TEST(PhotoMakerPipeline, RefusedOutsideSdxl) {
    const std::string sd1 = pipeline_fixture::sd1_checkpoint();
    const std::string pm  = photomaker_fixture::photomaker_file();
    LogCapture log;
    dn_clear_last_error();
    ContextPtr refused(make_context(sd1, pm));
    EXPECT_EQ(refused, nullptr);
    EXPECT_NE(std::string(dn_last_error()).find("PhotoMaker needs an SDXL model set; this one is SD 1.x"),
              std::string::npos)
        << dn_last_error();
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "total params memory size"));  // no weight was read
}

// ID images need a context with a PhotoMaker file.
TEST(PhotoMakerPipeline, IdImagesWithoutAFileAreRefused) {
#ifdef DN_TEST_SANITIZED
    GTEST_SKIP() << "loads a full-size model set: not run under the sanitizers";
#endif
    const std::string sd1 = pipeline_fixture::sd1_checkpoint();
    pipeline_fixture::HeavyLock heavy;
    LogCapture log;
    ContextPtr ctx(make_context(sd1, ""));
    ASSERT_NE(ctx, nullptr) << log.errors();
    TempDir photos("photos");
    write_photos(photos.path);
    dn_clear_last_error();
    log.clear();
    dn_image_t* out = txt2img(ctx.get(), "a man img", "", -1, 1.0f, 0.0f, 64, 64, SAMPLE_EULER, 1, 42, 1, nullptr, 0.0f,
                              20.0f, false, photos.str().c_str());
    EXPECT_EQ(out, nullptr);
    pipeline_test::take_images(out, 1, 64, 64, nullptr);
    EXPECT_NE(std::string(dn_last_error()).find("without a PhotoMaker file"), std::string::npos) << dn_last_error();
    EXPECT_FALSE(log.has(DN_LEVEL_INFO, "sampling using"));
}

// SDXL with PhotoMaker: the ID encoder and the LoRA are counted with the rest
// of the set before anything is allocated; as F32 the set takes over 12 GB.
TEST(PhotoMakerPipeline, CountedInTheModelSetsMemory) {
    memory_check_test::SetFiles f;
    f.name = "SDXL + PhotoMaker", f.model = photomaker_fixture::sdxl_checkpoint(),
    f.photomaker = photomaker_fixture::photomaker_file(), f.vae_decode_only = true;
    pipeline_fixture::HeavyLock heavy;
    const size_t as_f32 = memory_check_test::counted_bytes(f, GGML_TYPE_F32);
    EXPECT_GT(as_f32, (size_t)12e9);
    memory_check_test::expect_refused_just_below(f, GGML_TYPE_F32, as_f32, true);
    const size_t figure = memory_check_test::counted_bytes(f, (ggml_type)DN_TYPE_COUNT);
    memory_check_test::SetFiles without = f;
    without.photomaker.clear();
    EXPECT_LT(memory_check_test::counted_bytes(without, (ggml_type)DN_TYPE_COUNT), figure);
    memory_check_test::expect_refused_just_below(f, (ggml_type)DN_TYPE_COUNT, figure, false);
    memory_check_test::expect_loads_at(f, (ggml_type)DN_TYPE_COUNT, figure);
}
