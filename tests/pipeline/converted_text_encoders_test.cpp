// Text-encoder files written by convert load back in their model sets and
// generate, for every weight type convert is asked for: SD 1.x (CLIP-L),
// SDXL (a stand-alone CLIP-G beside the checkpoint) and SD3 (CLIP-L and
// CLIP-G).
#include "support/pipeline_fixture.h"
#include "pipeline_test_util.h"
#include "sd3_fixture.h"

#include "support/model_writer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace pipeline_test;

TEST(ConvertedTextEncoders, LoadAndGenerateInTheirModelSets) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "full-size model sets: not run under the sanitizers";
#endif
    const pipeline_fixture::SplitSet sd1 = pipeline_fixture::sd1_split_set();
    const std::string sdxl               = pipeline_fixture::sdxl_checkpoint();
    const pipeline_fixture::Sd3Set sd3   = pipeline_fixture::sd3_split_set();
    dn_test::TempDir dir("dn-converted-te");

    for (ggml_type type : {GGML_TYPE_Q8_0, GGML_TYPE_Q4_0}) {
        const std::string tag = ggml_type_name(type);
        LogCapture log;
        auto converted = [&](const std::string& input, const std::string& name) {
            const std::string out = dir.file(name + "-" + tag + ".gguf");
            EXPECT_TRUE(convert(input.c_str(), "", out.c_str(), type)) << name << " " << tag << ": " << log.errors();
            return out;
        };
        const std::string sd1_clip_l = converted(sd1.clip_l, "sd1-clip-l");
        const std::string sd3_clip_l = converted(sd3.clip_l, "sd3-clip-l");
        const std::string clip_g     = converted(sd3.clip_g, "clip-g");

        struct Set {
            const char* family;
            std::string model, clip_l, clip_g, t5xxl, diffusion_model, vae;
        };
        const Set sets[] = {
            {"SD 1.x", "", sd1_clip_l, "", "", sd1.unet, sd1.vae},
            {"SDXL", sdxl, "", clip_g, "", "", ""},
            {"SD3 2B", "", sd3_clip_l, clip_g, sd3.t5xxl, sd3.diffusion_model, sd3.vae},
        };
        for (const Set& s : sets) {
            SCOPED_TRACE(std::string(s.family) + ", text encoders in " + tag);
            pipeline_fixture::HeavyLock heavy;
            log.lines.clear();
            ContextPtr ctx(new_dn_ctx(s.model.c_str(), s.clip_l.c_str(), s.clip_g.c_str(), s.t5xxl.c_str(),
                                      s.diffusion_model.c_str(), s.vae.c_str(), "", "", "", "", "", true, false,
                                      false, kThreads, DN_TYPE_COUNT, DN_RNG_STD, SCHEDULE_DEFAULT, false, false,
                                      false));
            ASSERT_NE(ctx.get(), nullptr) << log.errors();
            EXPECT_TRUE(log.has(DN_LEVEL_INFO, std::string("Version: ") + s.family + " ")) << log.errors();
            dn_image_t* images = txt2img(ctx.get(), "a lighthouse at dusk", "", -1, 1.0f, 3.5f, 64, 64,
                                         SAMPLE_EULER, 2, 42, 1, nullptr, 0.9f, 20.0f, false, "");
            const std::vector<uint8_t> img = take_images(images, 1, 64, 64, nullptr);
            ASSERT_FALSE(img.empty()) << log.errors();
            EXPECT_GT(distinct_bytes(img), 16u);
            EXPECT_EQ(log.count(DN_LEVEL_ERROR), 0) << log.errors();
        }
    }
}
