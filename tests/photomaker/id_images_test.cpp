/*
 * Follows ID photos from a folder to the encoder's input tensor. The folder tests fill a temporary
 * directory, run load_id_images while a log recorder listens, and judge the outcome by return
 * value, image count and log text. The tensor test builds its images in memory instead, so each
 * expected float can be worked out from a known byte.
 */
#include "photomaker/id_images.h"

#include "image/image.h"
#include "support/log_recorder.h"

#include <gtest/gtest.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// The process id and clock tick in the name keep apart parallel test processes and the two
// directories that one test holds at once.
struct TempDir {
    fs::path path;
    TempDir() {
        path = fs::temp_directory_path() / ("denoro-pmid-" + std::to_string(getpid()) + "-" +
                                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
        fs::create_directories(path);
    }
    ~TempDir() {
        // With the error_code overload, a failed removal does not throw out of the destructor,
        // which would end the whole run.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string file(const std::string& name) const { return (path / name).string(); }
};

// A w x h RGB photo whose pixels depend on `seed`.
void write_png(const std::string& path, int w, int h, int seed) {
    std::vector<unsigned char> px((size_t)w * h * 3);
    for (size_t i = 0; i < px.size(); i++) {
        // Seed 1 gives (8i + 31) & 255, so the bytes start 31, 39, 47.
        px[i] = (unsigned char)((i * (7 + seed) + seed * 31) & 255);
    }
    // A failed ASSERT leaves only this helper; the calling test records the failure and goes on.
    ASSERT_TRUE(stbi_write_png(path.c_str(), w, h, 3, px.data(), w * 3));
}

void write_text(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // loader looks.
    std::ofstream(path, std::ios::binary) << text;
}

}  // namespace

// Regular image files are read in name order; an undecodable file and an
// image over the pixel cap are passed over with a WARN line; a FIFO, a folder
// and a broken link are not regular files and are not even listed (the FIFO
// is never opened, so nothing waits for a writer).
TEST(PhotoMakerIdImages, ReadsRegularImagesAndSkipsTheRest) {
    TempDir d;
    write_png(d.file("b.png"), 90, 100, 2);
    // Written after b.png, so creation order differs from the name order checked at the end.
    write_png(d.file("a.png"), 64, 80, 1);
    write_png(d.file("c_large.png"), 120, 120, 3);
    write_text(d.file("notes.txt"), "not an image");
    ASSERT_EQ(mkfifo(d.file("d.fifo").c_str(), 0600), 0);
    fs::create_directory(d.file("e_folder"));
    // A valid image, so a loader that went into subfolders would return three images instead of
    // two.
    write_png(d.file("e_folder/inside.png"), 32, 32, 4);
    fs::create_symlink(d.file("missing.png"), d.file("f_link.png"));

    dn_test::LogRecorder log;
    IdImages images;
    // The cap of 10000 pixels admits a.png (64 x 80 = 5120) and b.png (90 x 100 = 9000) but not
    // c_large.png (120 x 120 = 14400). The count limit of 16 is above the number of files, so it
    // plays no part here.
    ASSERT_TRUE(load_id_images(d.path.string(), images, 16, 100 * 100));
    ASSERT_EQ(images.size(), 2u);
    for (const dn_image_t& img : images.images) {
        EXPECT_EQ(img.width, 224u);
        EXPECT_EQ(img.height, 224u);
        EXPECT_EQ(img.channel, 3u);
    }
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "PhotoMaker loaded image from '" + d.file("a.png") + "'"));
    EXPECT_TRUE(log.has(DN_LEVEL_INFO, "PhotoMaker loaded image from '" + d.file("b.png") + "'"));
    for (const char* skipped : {"c_large.png", "notes.txt"}) {
        EXPECT_TRUE(log.has(DN_LEVEL_WARN, std::string("PhotoMaker load image from '") + d.file(skipped) + "' failed"))
            << skipped << "\n" << log.errors();
    }
    for (const char* unlisted : {"d.fifo", "f_link.png", "e_folder"}) {
        EXPECT_FALSE(log.has(DN_LEVEL_INFO, d.file(unlisted)) || log.has(DN_LEVEL_WARN, d.file(unlisted))) << unlisted;
    }
    EXPECT_TRUE(log.has(DN_LEVEL_WARN, "more than 10000 pixels"));
    EXPECT_FALSE(log.has(DN_LEVEL_WARN, "inside.png"));
    EXPECT_EQ(log.count(DN_LEVEL_ERROR), 0) << log.errors();

    // The two decoded photos resized: a.png first.
    dn_image_t a = {0, 0, 0, nullptr};
    ASSERT_TRUE(load_image_rgb(d.file("a.png"), &a));
    // The reference goes through the same resize, so the comparison proves which photo came first,
    // not how good the resize is.
    dn_image_t* a224 = preprocess_id_image(&a);
    ASSERT_NE(a224, nullptr);
    EXPECT_EQ(0, memcmp(a224->data, images.images[0].data, 224 * 224 * 3));
    // The struct `a` is on the stack and only its pixels are freed, while a224 is itself a heap
    // block and needs two calls.
    free(a.data);
    free(a224->data);
    free(a224);
}

TEST(PhotoMakerIdImages, CountCapAndEmptyFolders) {
    TempDir d;
    for (int i = 0; i < 3; i++) {
        write_png(d.file("p" + std::to_string(i) + ".png"), 40, 40, i);
    }
    {
        dn_test::LogRecorder log;
        IdImages images;
        // Three usable photos against a limit of two: p2.png, last by name, is the one the warning
        // must mention.
        ASSERT_TRUE(load_id_images(d.path.string(), images, 2));
        EXPECT_EQ(images.size(), 2u);
        EXPECT_TRUE(log.has(DN_LEVEL_WARN, "more than 2 ID images"));
        EXPECT_TRUE(log.has(DN_LEVEL_WARN, "p2.png"));
    }

    TempDir empty;
    write_text(empty.file("readme.txt"), "no photos here");
    struct Case {
        std::string dir;
        const char* message;
    } cases[] = {
        {empty.path.string(), "no usable ID image in"},
        {(empty.path / "absent").string(), "is not a readable folder"},
        {empty.file("readme.txt"), "is not a readable folder"},
        {"", "is not a readable folder"},
    };
    // The messages separate a folder that opens but yields no image from a path that is not a
    // folder.
    for (const auto& c : cases) {
        dn_test::LogRecorder log;
        IdImages images;
        EXPECT_FALSE(load_id_images(c.dir, images)) << c.dir;
        EXPECT_EQ(images.size(), 0u);
        EXPECT_TRUE(log.has(DN_LEVEL_ERROR, c.message)) << c.dir << "\n" << log.errors();
    }
}

TEST(PhotoMakerIdImages, EncoderInputTensor) {
    IdImages images;
    for (int k = 0; k < 2; k++) {
        dn_image_t img = {224, 224, 3, (uint8_t*)malloc(224 * 224 * 3)};
        for (size_t i = 0; i < 224 * 224 * 3; i++) {
            // 251 does not divide the 672-byte row, so neighbouring rows differ and swapped axes
            // show up. At x = 17, y = 101, channel 0, image 0 holds 67923 % 251 = 153 and image 1
            // holds 164; with x and y swapped, image 0 would give 181.
            img.data[i] = (uint8_t)((i + k * 11) % 251);
        }
        images.images.push_back(img);
    }
    // no_alloc is false, so tensor data lives in this pool and can be read directly. One tensor
    // takes 224 * 224 * 3 * 2 floats, or 1204224 bytes, so both passes fit in 16 MiB.
    ggml_init_params ip = {16u << 20, nullptr, false};
    ggml_context* ctx   = ggml_init(ip);
    for (bool normalize : {false, true}) {
        ggml_tensor* t = id_images_to_tensor(ctx, images, normalize);
        ASSERT_NE(t, nullptr);
        EXPECT_EQ(t->ne[0], 224);
        EXPECT_EQ(t->ne[1], 224);
        EXPECT_EQ(t->ne[2], 3);
        EXPECT_EQ(t->ne[3], 2);
        const float* v = (const float*)t->data;
        for (int k = 0; k < 2; k++) {
            for (int c = 0; c < 3; c++) {
                const int x = 17, y = 101;
                float want  = (float)images.images[(size_t)k].data[(y * 224 + x) * 3 + c] / 255.0f;
                if (normalize) {
                    want = (want - means[c]) / stds[c];
                }
                // The source interleaves channels per pixel, while the tensor stores whole planes,
                // x fastest, then y, channel and image. Image 1, channel 2 is therefore plane 5,
                // and this pixel sits at (5 * 224 + 101) * 224 + 17 = 273521.
                EXPECT_FLOAT_EQ(v[((k * 3 + c) * 224 + y) * 224 + x], want);
            }
        }
    }
    // No room left, and no images: refused, not asserted.
    ggml_init_params small = {1u << 20, nullptr, false};
    // 1 MiB is 1048576 bytes, less than the 1204224 that the two images need.
    ggml_context* tiny     = ggml_init(small);
    dn_test::LogRecorder log;
    EXPECT_EQ(id_images_to_tensor(tiny, images, false), nullptr);
    EXPECT_TRUE(log.has(DN_LEVEL_ERROR, "no room"));
    IdImages none;
    // ctx still has plenty of room, so this refusal can only come from the empty list.
    EXPECT_EQ(id_images_to_tensor(ctx, none, false), nullptr);
    ggml_free(tiny);
    ggml_free(ctx);
}
