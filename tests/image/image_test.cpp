/*
 * Checks the conversion of 8-bit images to float records, bilinear resizing, channel
 * normalisation, the two 224-pixel preprocessing paths and the decoding of image files to RGB.
 * Float inputs are filled from formulas, so an expected output can be worked out from its position
 * alone. Returned sample buffers belong to the caller and are released with free, by the Owned
 * wrapper or by hand. Refusal tests mostly clear the last error first, then expect null data and a
 * new error text. The file tests write their inputs into a fresh temporary directory and delete it
 * at the end.
 */
#include "image/image.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

// An owned float image filled from f(x, y, c).
struct FloatImage {
    // Keep one object per buffer: the destructor frees img.data, so a copied FloatImage would free
    // it a second time. Copies of img alone only borrow the samples and must not outlive this
    // object.
    dn_image_f32_t img{0, 0, 0, nullptr};
    FloatImage(uint32_t w, uint32_t h, uint32_t ch, const std::function<float(uint32_t, uint32_t, uint32_t)>& f) {
        // sizeof comes first so that the whole product is computed as size_t and not in 32 bits.
        img = {w, h, ch, (float*)malloc(sizeof(float) * w * h * ch)};
        // Samples are interleaved by pixel. In an image 2 wide with 3 channels, x = 1, y = 0, c =
        // 2 lands at (0 * 2 + 1) * 3 + 2 = 5.
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++)
                for (uint32_t c = 0; c < ch; c++) img.data[(y * w + x) * ch + c] = f(x, y, c);
    }
    ~FloatImage() { free(img.data); }
};

// Frees a returned record's data at scope end.
struct Owned {
    dn_image_f32_t img;
    // Empty records need no check here, because free accepts null.
    ~Owned() { free(img.data); }
    // Does no range check, so tests first assert that data is not null.
    float at(uint32_t x, uint32_t y, uint32_t c) const { return img.data[(y * img.width + x) * img.channel + c]; }
};

// Separate copies of the constants, so that expected values do not depend on the arrays under
// test. MeansAndStds checks that the two sets agree.
const float kMeans[3] = {0.48145466f, 0.4578275f, 0.40821073f};
const float kStds[3]  = {0.26862954f, 0.26130258f, 0.27577711f};

// Takes a sample on the 0 to 255 scale, brings it to 0 to 1 and then normalises it. For channel 0
// the ends of the range become about -1.79 and 1.93.
float clip_value(float sample255, int c) {
    return (sample255 / 255.0f - kMeans[c]) / kStds[c];
}

// The CRC-32 that PNG requires after each chunk, computed bit by bit. A decoder that verifies it
// would reject the generated files if it were wrong.
uint32_t crc32_of(const std::string& bytes) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : bytes) {
        crc ^= b;
        // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
        // polynomial is applied without a branch.
        for (int k = 0; k < 8; k++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

// PNG stores its integers with the high byte first. The braces select the list constructor, so
// zero bytes are kept and the result is always 4 long.
std::string be32(uint32_t v) {
    return {(char)(v >> 24), (char)(v >> 16), (char)(v >> 8), (char)v};
}

// A PNG of 16-bit samples (colour type 0 gray, 4 gray + alpha, 2 RGB, 6 RGBA),
// its image data in one stored (uncompressed) deflate block.
std::string png16(uint32_t w, uint32_t h, int color_type, int channels, const std::vector<uint16_t>& samples) {
    // The bytes as they are before compression: each row is one filter byte followed by its
    // samples, high byte first. A 2 x 1 gray image gives 1 + 4 = 5 bytes.
    std::string raw;
    for (uint32_t y = 0; y < h; y++) {
        raw += '\0';  // no filter
        for (uint32_t i = 0; i < w * channels; i++) {
            uint16_t v = samples[y * w * channels + i];
            raw += (char)(v >> 8);
            raw += (char)(v & 0xFF);
        }
    }
    // Adler-32 of the uncompressed bytes, which ends the zlib stream. It starts from a = 1 and b =
    // 0, so a single zero byte gives a = 1 and b = 1, that is 0x00010001.
    uint32_t a = 1, b = 0;
    for (unsigned char c : raw) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    std::string z = "\x78\x01";
    z += '\x01';  // final stored block
    // A stored block gives its length as 16 bits, low byte first, and then the complement of that
    // length. Five raw bytes are written as 05 00 FA FF. This limits raw to 65535 bytes, so the
    // helper suits small images only.
    z += (char)(raw.size() & 0xFF);
    z += (char)(raw.size() >> 8);
    z += (char)(~raw.size() & 0xFF);
    z += (char)((~raw.size() >> 8) & 0xFF);
    z += raw + be32((b << 16) | a);
    auto chunk = [](const std::string& type, const std::string& data) {
        // The length counts the data alone, while the checksum covers the type and the data.
        return be32((uint32_t)data.size()) + type + data + be32(crc32_of(type + data));
    };
    // The five bytes after width and height are bit depth 16, the colour type, and zero for
    // compression, filter method and no interlacing. IHDR has to come to 13 bytes.
    std::string ihdr = be32(w) + be32(h) + std::string{16, (char)color_type, 0, 0, 0};
    return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", z) + chunk("IEND", "");
}

}  // namespace

TEST(ImageRecords, ConvertsSamplesUnchanged) {
    uint8_t px[6] = {0, 128, 255, 1, 2, 3};
    // The values stay on the 0 to 255 scale: 128 becomes 128.0f and is not divided by 255.
    Owned f{dn_image_t_to_dn_image_f32_t(dn_image_t{2, 1, 3, px})};
    ASSERT_NE(f.img.data, nullptr);
    EXPECT_EQ(f.img.width, 2u);
    EXPECT_EQ(f.img.height, 1u);
    EXPECT_EQ(f.img.channel, 3u);
    const float expected[6] = {0, 128, 255, 1, 2, 3};
    for (int i = 0; i < 6; i++) EXPECT_EQ(f.img.data[i], expected[i]);

    // No samples to read: an empty record, not a crash.
    dn_clear_last_error();
    Owned none{dn_image_t_to_dn_image_f32_t(dn_image_t{4, 4, 3, nullptr})};
    EXPECT_EQ(none.img.data, nullptr);
    EXPECT_EQ(none.img.width, 0u);
    EXPECT_STRNE(dn_last_error(), "");
    // Sizes whose product does not fit are refused before any allocation.
    Owned huge{dn_image_t_to_dn_image_f32_t(dn_image_t{0xFFFFFFFFu, 0xFFFFFFFFu, 3, px})};
    // The true product is about 5.5e19, beyond even 64 bits. A wrapped product could pass for a
    // small size and lead to reads far past the six bytes of px.
    EXPECT_EQ(huge.img.data, nullptr);
}

TEST(ImageRecords, MeansAndStds) {
    for (int c = 0; c < 3; c++) {
        EXPECT_EQ(means[c], kMeans[c]);
        EXPECT_EQ(stds[c], kStds[c]);
    }
}

TEST(ImageResize, BilinearOnTopLeftGrid) {
    // The corners fix the argument order: top left, top right, bottom left, bottom right, then the
    // horizontal and the vertical fraction.
    EXPECT_FLOAT_EQ(interpolate(1, 2, 3, 4, 0, 0), 1);
    EXPECT_FLOAT_EQ(interpolate(1, 2, 3, 4, 1, 0), 2);
    EXPECT_FLOAT_EQ(interpolate(1, 2, 3, 4, 0, 1), 3);
    EXPECT_FLOAT_EQ(interpolate(1, 2, 3, 4, 1, 1), 4);
    // The upper pair gives 5 and the lower pair 25. A quarter of the way down this is 3.75 + 6.25
    // = 10.
    EXPECT_FLOAT_EQ(interpolate(0, 10, 20, 30, 0.5f, 0.25f), 0.75f * 5 + 0.25f * 25);

    // 2x1 -> 4x1: source columns 0, 0.5, 1, 1.5; the last one repeats the edge.
    FloatImage row(2, 1, 1, [](uint32_t x, uint32_t, uint32_t) { return x * 10.0f; });
    Owned up{resize_dn_image_f32_t(row.img, 4, 1)};
    ASSERT_NE(up.img.data, nullptr);
    // Output x reads source column x * 2 / 4, with no half-pixel shift. Sampling at pixel centres
    // would give 0, 2.5, 7.5, 10 instead.
    const float up_expected[4] = {0, 5, 10, 10};
    for (int x = 0; x < 4; x++) EXPECT_FLOAT_EQ(up.at(x, 0, 0), up_expected[x]) << x;

    // 1x2 -> 1x4 along the rows, per channel.
    FloatImage col(1, 2, 2, [](uint32_t, uint32_t y, uint32_t c) { return y * 10.0f + c; });
    Owned upc{resize_dn_image_f32_t(col.img, 1, 4)};
    ASSERT_NE(upc.img.data, nullptr);
    for (int y = 0; y < 4; y++) {
        EXPECT_FLOAT_EQ(upc.at(0, y, 0), up_expected[y]);
        EXPECT_FLOAT_EQ(upc.at(0, y, 1), up_expected[y] + 1);
    }

    // 4x1 -> 2x1 takes source columns 0 and 2.
    FloatImage four(4, 1, 1, [](uint32_t x, uint32_t, uint32_t) { return x * 10.0f; });
    // Shrinking picks samples and does not average them. Averaging pairs would give 5 and 25 here.
    Owned down{resize_dn_image_f32_t(four.img, 2, 1)};
    EXPECT_FLOAT_EQ(down.at(0, 0, 0), 0);
    EXPECT_FLOAT_EQ(down.at(1, 0, 0), 20);
}

TEST(ImageResize, SameSizeKeepsEverySample) {
    FloatImage src(5, 3, 3, [](uint32_t x, uint32_t y, uint32_t c) { return x * 7.0f + y * 31.0f + c; });
    Owned same{resize_dn_image_f32_t(src.img, 5, 3)};
    ASSERT_NE(same.img.data, nullptr);
    // Compared exactly, because each output falls on a source sample with a fraction of zero and
    // no rounding is allowed to creep in.
    for (size_t i = 0; i < 5 * 3 * 3; i++) EXPECT_EQ(same.img.data[i], src.img.data[i]) << i;
}

TEST(ImageResize, TinyAndExtremeShapesStayInside) {
    // The source buffers are exactly as large as the image; any read past them
    // shows under valgrind / ASan, and values outside the source range here.
    const struct {
        uint32_t w, h;
        int nw, nh;
    } cases[] = {{1, 1, 3, 5}, {1, 1000, 7, 3}, {1000, 1, 3, 7}, {2, 2, 1, 1}, {3, 1, 1000, 2}, {1, 3, 2, 999}};
    // Single rows, columns and pixels are the cases where the right or lower neighbour does not
    // exist and the edge has to be repeated.
    for (const auto& c : cases) {
        // All samples lie between 1 and 7. A zero or a stray value from outside the buffer would
        // therefore leave the range checked below.
        FloatImage src(c.w, c.h, 3, [](uint32_t x, uint32_t y, uint32_t ch) { return 1.0f + (x + y + ch) % 7; });
        Owned out{resize_dn_image_f32_t(src.img, c.nw, c.nh)};
        ASSERT_NE(out.img.data, nullptr) << c.w << "x" << c.h;
        EXPECT_EQ(out.img.width, (uint32_t)c.nw);
        EXPECT_EQ(out.img.height, (uint32_t)c.nh);
        for (size_t i = 0; i < (size_t)c.nw * c.nh * 3; i++) {
            // Interpolated values are weighted means, so they cannot leave the source range except
            // by rounding, which the small margin allows for.
            ASSERT_GE(out.img.data[i], 1.0f - 1e-5f) << c.w << "x" << c.h << " -> " << c.nw << "x" << c.nh;
            ASSERT_LE(out.img.data[i], 7.0f + 1e-5f) << c.w << "x" << c.h << " -> " << c.nw << "x" << c.nh;
        }
    }
}

TEST(ImageResize, InvalidRequestsGiveEmptyRecords) {
    FloatImage src(2, 2, 3, [](uint32_t, uint32_t, uint32_t) { return 1.0f; });
    const dn_image_f32_t empty_src = {0, 4, 3, nullptr};
    const struct {
        // The record with zero channels borrows the buffer of src, so it is refused for its
        // channel count and not for missing data.
        dn_image_f32_t img;
        int w, h;
    } cases[] = {{src.img, 0, 4}, {src.img, 4, -1}, {empty_src, 4, 4}, {{2, 2, 0, src.img.data}, 4, 4}};
    for (const auto& c : cases) {
        dn_clear_last_error();
        Owned out{resize_dn_image_f32_t(c.img, c.w, c.h)};
        EXPECT_EQ(out.img.data, nullptr);
        EXPECT_EQ(out.img.width, 0u);
        EXPECT_STRNE(dn_last_error(), "");
    }
}

TEST(ImageNormalize, PerChannel) {
    FloatImage src(2, 1, 3, [](uint32_t x, uint32_t, uint32_t c) { return x + c * 10.0f; });
    const float m[3] = {1, 2, 3};
    const float s[3] = {2, 4, 8};
    // Works in place on the samples of src, so the expected values are rebuilt from the fill
    // formula. For x = 1, c = 2 that is (21 - 3) / 8 = 2.25.
    normalize_dn_image_f32_t(src.img, m, s);
    for (uint32_t x = 0; x < 2; x++)
        for (uint32_t c = 0; c < 3; c++)
            EXPECT_FLOAT_EQ(src.img.data[x * 3 + c], (x + c * 10.0f - m[c]) / s[c]);
    normalize_dn_image_f32_t(dn_image_f32_t{0, 0, 3, nullptr}, m, s);  // nothing to do, no crash
}

TEST(ClipPreprocess, ScalesShorterSideAndCropsTheCentre) {
    // Linear ramps survive bilinear sampling, so each output sample tells
    // where in the source it was taken.
    auto ramp = [](uint32_t x, uint32_t y, uint32_t c) { return c == 0 ? 0.2f * x : c == 1 ? 0.4f * y : 255.0f; };

    // The ramps peak at 0.2 * 1023 = 204.6 and 0.4 * 575 = 230, below 255, so clamping does not
    // bend them and positions can be read back from the values.
    FloatImage wide(1024, 576, 3, ramp);
    // The height sets the scale: 1024 * 224 / 576 = 398.2 is cut to 398 columns, and (398 - 224) /
    // 2 = 87 of them are dropped on the left.
    Owned a{clip_preprocess(wide.img, 224)};
    ASSERT_NE(a.img.data, nullptr);
    ASSERT_EQ(a.img.width, 224u);
    ASSERT_EQ(a.img.height, 224u);
    ASSERT_EQ(a.img.channel, 3u);
    // Scaled to 398 x 224, cropped from x = 87.
    for (uint32_t y : {0u, 100u, 223u})
        for (uint32_t x : {0u, 57u, 223u}) {
            // The horizontal step uses the whole width 398, not the exact scale. For x = 0 this
            // gives source column 223.84, where 576 / 224 would give 223.71, a difference larger
            // than the tolerance.
            const float sx = (x + 87) * 1024.0f / 398.0f;
            const float sy = 576.0f * y / 224.0f;
            EXPECT_NEAR(a.at(x, y, 0), clip_value(0.2f * sx, 0), 2e-4) << x << "," << y;
            EXPECT_NEAR(a.at(x, y, 1), clip_value(0.4f * sy, 1), 2e-4) << x << "," << y;
            EXPECT_NEAR(a.at(x, y, 2), clip_value(255.0f, 2), 1e-5);
        }

    FloatImage square(512, 512, 3, ramp);
    Owned b{clip_preprocess(square.img, 224)};
    ASSERT_NE(b.img.data, nullptr);
    // A square source needs no crop, so both axes start at source position 0. Output 223 reads
    // position 223 * 512 / 224 = 509.7.
    for (uint32_t x : {0u, 1u, 111u, 223u}) {
        EXPECT_NEAR(b.at(x, 5, 0), clip_value(0.2f * (x * 512.0f / 224.0f), 0), 2e-4);
        EXPECT_NEAR(b.at(5, x, 1), clip_value(0.4f * (512.0f * x / 224.0f), 1), 2e-4);
    }
}

TEST(ClipPreprocess, ClampsBeforeNormalising) {
    // Halving reads source columns 0, 2, 4 and 6, so no output blends the two halves: column 0 is
    // pure -100 and column 3 pure 400. They must come out as 0 and 255 after normalisation.
    FloatImage src(8, 8, 3, [](uint32_t x, uint32_t, uint32_t c) { return x < 4 ? -100.0f : 400.0f; });
    Owned out{clip_preprocess(src.img, 4)};
    ASSERT_NE(out.img.data, nullptr);
    for (uint32_t c = 0; c < 3; c++) {
        EXPECT_FLOAT_EQ(out.at(0, 0, c), clip_value(0.0f, c));
        EXPECT_FLOAT_EQ(out.at(3, 3, c), clip_value(255.0f, c));
    }
}

TEST(ClipPreprocess, RoundingAndExtremeShapesStayInside) {
    // 270 scales to 223.99998, one short of 224; very long images need only
    // their centre computed.
    const struct {
        // Besides the rounding cases there are single pixels and thin strips. Scaled in full, a 1
        // x 4000 image would need 224 x 896000 pixels.
        uint32_t w, h;
    } cases[] = {{270, 400}, {400, 305}, {319, 319}, {1, 1}, {1, 4000}, {4000, 1}, {2, 3}};
    for (const auto& c : cases) {
        // Samples stay within 0 to 255, so the normalised output has to lie between the values for
        // 0 and 255 of its channel.
        FloatImage src(c.w, c.h, 3, [](uint32_t x, uint32_t y, uint32_t ch) { return (float)((x * 3 + y * 5 + ch) % 256); });
        Owned out{clip_preprocess(src.img, 224)};
        ASSERT_NE(out.img.data, nullptr) << c.w << "x" << c.h;
        ASSERT_EQ(out.img.width, 224u);
        ASSERT_EQ(out.img.height, 224u);
        for (uint32_t y = 0; y < 224; y++)
            for (uint32_t x = 0; x < 224; x++)
                for (uint32_t ch = 0; ch < 3; ch++) {
                    const float v = out.at(x, y, ch);
                    ASSERT_GE(v, clip_value(0.0f, ch) - 1e-5f) << c.w << "x" << c.h;
                    ASSERT_LE(v, clip_value(255.0f, ch) + 1e-5f) << c.w << "x" << c.h;
                }
    }
    // The centre row of a 1 x 4000 column: source row ~2000.
    FloatImage column(1, 4000, 3, [](uint32_t, uint32_t y, uint32_t) { return y * 0.05f; });
    Owned mid{clip_preprocess(column.img, 224)};
    ASSERT_NE(mid.img.data, nullptr);
    // The crop starts at scaled row (896000 - 224) / 2 = 447888. Output row 112 is then scaled row
    // 448000, which is source row 2000 with the value 100. The tolerance allows for about 13
    // source rows.
    EXPECT_NEAR(mid.at(0, 112, 0), clip_value(2000 * 0.05f, 0), 0.01);
}

TEST(ClipPreprocess, RefusesWhatItCannotNormalise) {
    FloatImage gray(4, 4, 1, [](uint32_t, uint32_t, uint32_t) { return 1.0f; });
    FloatImage rgba(4, 4, 4, [](uint32_t, uint32_t, uint32_t) { return 1.0f; });
    FloatImage rgb(4, 4, 3, [](uint32_t, uint32_t, uint32_t) { return 1.0f; });
    const struct {
        dn_image_f32_t img;
        // There are three means and deviations, so one or four channels cannot be normalised.
        // Sizes of zero or less and an empty source are refused too.
        int size;
    } cases[] = {{gray.img, 2}, {rgba.img, 2}, {rgb.img, 0}, {rgb.img, -5}, {{0, 0, 3, nullptr}, 2}};
    for (const auto& c : cases) {
        dn_clear_last_error();
        Owned out{clip_preprocess(c.img, c.size)};
        EXPECT_EQ(out.img.data, nullptr);
        EXPECT_STRNE(dn_last_error(), "");
    }
}

TEST(IdImages, ResizeTo224) {
    // Covers shrinking, enlarging, a single pixel, the unchanged size and a very thin image.
    for (auto [w, h] : {std::pair<uint32_t, uint32_t>{300, 200}, {1, 1}, {224, 224}, {3, 1000}}) {
        std::vector<uint8_t> px((size_t)w * h * 3);
        for (size_t i = 0; i < px.size(); i += 3) {
            px[i]     = 10;
            px[i + 1] = 120;
            px[i + 2] = 250;
        }
        dn_image_t in{w, h, 3, px.data()};
        dn_image_t* out = preprocess_id_image(&in);
        ASSERT_NE(out, nullptr) << w << "x" << h;
        EXPECT_EQ(out->width, 224u);
        EXPECT_EQ(out->height, 224u);
        EXPECT_EQ(out->channel, 3u);
        // A flat colour stays flat.
        for (size_t i = 0; i < 224 * 224 * 3; i += 3) {
            // One step of tolerance allows for rounding back to 8 bits. Three distinct colours
            // also reveal swapped channels.
            ASSERT_NEAR(out->data[i], 10, 1);
            ASSERT_NEAR(out->data[i + 1], 120, 1);
            ASSERT_NEAR(out->data[i + 2], 250, 1);
        }
        EXPECT_EQ(in.data, px.data());  // the input is left alone
        // The record and its samples are separate allocations, and data has to go first because
        // its pointer is stored in the record.
        free(out->data);
        free(out);
    }
    uint8_t px[16] = {};
    dn_image_t gray{4, 4, 1, px};
    dn_image_t no_data{4, 4, 3, nullptr};
    // The cast gives null the same type as the other entries, which the list needs to deduce its
    // element type.
    for (dn_image_t* bad : {&gray, &no_data, (dn_image_t*)nullptr}) {
        dn_clear_last_error();
        EXPECT_EQ(preprocess_id_image(bad), nullptr);
        EXPECT_STRNE(dn_last_error(), "");
    }
}

TEST(ImageFiles, DecodeToRgb) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char dir_tmpl[] = "/tmp/dn_image_XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    auto write = [&](const std::string& name, const std::string& bytes) {
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return dir + "/" + name;
    };
    // 2x1 RGB PPM.
    const std::string ppm = write("a.ppm", std::string("P6\n2 1\n255\n") + std::string("\x01\x02\x03\xfa\xfb\xfc", 6));
    // 16-bit PNGs: each sample keeps its high byte; gray fills R, G and B, alpha is dropped.
    const std::string gray16 = write("b.png", png16(2, 1, 0, 1, {0x1234, 0xabcd}));
    // The gray values match the file without alpha, while the alpha goes from full to zero. Equal
    // results therefore show that alpha is dropped and not multiplied in.
    const std::string ga16   = write("c.png", png16(2, 1, 4, 2, {0x1234, 0xffff, 0xabcd, 0x0000}));
    // One column and two rows. The second pixel has zero alpha and must still keep its colours.
    const std::string rgba16 = write("d.png", png16(1, 2, 6, 4, {0x0102, 0x0304, 0x0506, 0x0708, 0xf1f2, 0xf3f4, 0xf5f6, 0x0000}));
    const std::string junk = write("junk.png", "not an image at all");

    dn_image_t img;
    ASSERT_TRUE(load_image_rgb(ppm, &img));
    ASSERT_EQ(img.width, 2u);
    ASSERT_EQ(img.height, 1u);
    ASSERT_EQ(img.channel, 3u);
    EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + 6), (std::vector<uint8_t>{1, 2, 3, 250, 251, 252}));
    free(img.data);

    for (const std::string& gray : {gray16, ga16}) {
        ASSERT_TRUE(load_image_rgb(gray, &img)) << gray;
        ASSERT_EQ(img.width, 2u);
        ASSERT_EQ(img.channel, 3u);
        EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + 6), (std::vector<uint8_t>{0x12, 0x12, 0x12, 0xab, 0xab, 0xab}));
        free(img.data);
    }
    ASSERT_TRUE(load_image_rgb(rgba16, &img));
    ASSERT_EQ(img.height, 2u);
    EXPECT_EQ(std::vector<uint8_t>(img.data, img.data + 6), (std::vector<uint8_t>{0x01, 0x03, 0x05, 0xf1, 0xf3, 0xf5}));
    free(img.data);

    // The directory itself is among the paths, since on Linux opening one for reading can succeed
    // and only the read then fails.
    for (const std::string& bad : {junk, dir + "/missing.png", dir}) {
        dn_clear_last_error();
        EXPECT_FALSE(load_image_rgb(bad, &img)) << bad;
        // img still holds the pointer freed above, so null here shows that a failed load resets
        // the record and a caller cannot free stale data.
        EXPECT_EQ(img.data, nullptr);
        EXPECT_STRNE(dn_last_error(), "");
    }
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// JPEG Huffman tables of more than 256 codes (which stb_image would build past
// the end of its table) are refused; ordinary JPEG files still decode.
TEST(ImageFiles, OversizedJpegHuffmanTablesAreRefused) {
    char dir_tmpl[] = "/tmp/dn_image_XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    auto write = [&](const std::string& name, const std::string& bytes) {
        FILE* f = fopen((dir + "/" + name).c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
        return dir + "/" + name;
    };
    // A 5x3 baseline JPEG (written by stb_image_write).
    static const char good[] =
        "\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x84\x00"
        "\x03\x02\x02\x03\x02\x02\x03\x03\x03\x03\x04\x03\x03\x04\x05\x08\x05\x05\x04\x04\x05\x0a\x07\x07\x06"
        "\x08\x0c\x0a\x0c\x0c\x0b\x0a\x0b\x0b\x0d\x0e\x12\x10\x0d\x0e\x11\x0e\x0b\x0b\x10\x16\x10\x11\x13\x14"
        "\x15\x15\x15\x0c\x0f\x17\x18\x16\x14\x18\x12\x14\x15\x14\x01\x03\x04\x04\x05\x04\x05\x09\x05\x05\x09"
        "\x14\x0d\x0b\x0d\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\xff\xc0\x00\x11\x08\x00\x03\x00\x05\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xc4"
        "\x01\xa2\x00\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x05"
        "\x06\x07\x08\x09\x0a\x0b\x10\x00\x02\x01\x03\x03\x02\x04\x03\x05\x05\x04\x04\x00\x00\x01\x7d\x01\x02"
        "\x03\x00\x04\x11\x05\x12\x21\x31\x41\x06\x13\x51\x61\x07\x22\x71\x14\x32\x81\x91\xa1\x08\x23\x42\xb1"
        "\xc1\x15\x52\xd1\xf0\x24\x33\x62\x72\x82\x09\x0a\x16\x17\x18\x19\x1a\x25\x26\x27\x28\x29\x2a\x34\x35"
        "\x36\x37\x38\x39\x3a\x43\x44\x45\x46\x47\x48\x49\x4a\x53\x54\x55\x56\x57\x58\x59\x5a\x63\x64\x65\x66"
        "\x67\x68\x69\x6a\x73\x74\x75\x76\x77\x78\x79\x7a\x83\x84\x85\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96"
        "\x97\x98\x99\x9a\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3\xc4"
        "\xc5\xc6\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda\xe1\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea"
        "\xf1\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\x01\x00\x03\x01\x01\x01\x01\x01\x01\x01\x01\x01\x00\x00\x00"
        "\x00\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x11\x00\x02\x01\x02\x04\x04\x03\x04\x07\x05"
        "\x04\x04\x00\x01\x02\x77\x00\x01\x02\x03\x11\x04\x05\x21\x31\x06\x12\x41\x51\x07\x61\x71\x13\x22\x32"
        "\x81\x08\x14\x42\x91\xa1\xb1\xc1\x09\x23\x33\x52\xf0\x15\x62\x72\xd1\x0a\x16\x24\x34\xe1\x25\xf1\x17"
        "\x18\x19\x1a\x26\x27\x28\x29\x2a\x35\x36\x37\x38\x39\x3a\x43\x44\x45\x46\x47\x48\x49\x4a\x53\x54\x55"
        "\x56\x57\x58\x59\x5a\x63\x64\x65\x66\x67\x68\x69\x6a\x73\x74\x75\x76\x77\x78\x79\x7a\x82\x83\x84\x85"
        "\x86\x87\x88\x89\x8a\x92\x93\x94\x95\x96\x97\x98\x99\x9a\xa2\xa3\xa4\xa5\xa6\xa7\xa8\xa9\xaa\xb2\xb3"
        "\xb4\xb5\xb6\xb7\xb8\xb9\xba\xc2\xc3\xc4\xc5\xc6\xc7\xc8\xc9\xca\xd2\xd3\xd4\xd5\xd6\xd7\xd8\xd9\xda"
        "\xe2\xe3\xe4\xe5\xe6\xe7\xe8\xe9\xea\xf2\xf3\xf4\xf5\xf6\xf7\xf8\xf9\xfa\xff\xda\x00\x0c\x03\x01\x00"
        "\x02\x11\x03\x11\x00\x3f\x00\xf3\xcf\x8d\x9a\xe6\xa3\xf0\xbb\x4b\xd0\x47\x84\xb5\x0b\xaf\x0f\x0b\xb6"
        "\x58\xa7\x16\x13\xb4\x62\x45\x8f\x4c\xd3\x3c\xb0\x70\x7a\x29\x92\x42\x3d\xdd\x8f\x73\x5e\x4f\xff\x00"
        "\x0b\xd7\xe2\x1f\xfd\x0e\x9a\xdf\xfe\x06\xbf\xf8\xd7\xa5\x7e\xd5\x3f\xf2\x0c\xf0\xb7\xfd\x76\x7f\xfd"
        "\x36\x69\x35\xf3\xdd\x7b\x38\x2c\xaf\x01\x8d\xc2\x51\xc4\x62\xb0\xf0\x9d\x49\x42\x2d\xca\x51\x8b\x6d"
        "\xf2\xad\x5b\x69\xb7\xf3\x3e\x76\x39\xa6\x3e\x82\xf6\x54\xb1\x13\x8c\x56\xc9\x4a\x49\x2f\x44\x99\xff"
        "\xd9";
    dn_image_t img;
    // The data contains zero bytes, so its length is passed explicitly, less the terminator that
    // the literal adds.
    ASSERT_TRUE(load_image_rgb(write("good.jpg", std::string(good, sizeof(good) - 1)), &img));
    EXPECT_EQ(img.width, 5u);
    EXPECT_EQ(img.height, 3u);
    free(img.data);

    // SOI, then one DHT segment whose sixteen counts add up to 16 * 255
    // codes; the same after fill bytes, and a segment that claims more bytes
    // than the file has (stb reads the missing ones as zeros).
    std::string dht = std::string("\xff\xc4\x00\x13\x00", 5) + std::string(16, '\xff');
    // Declares a 256-byte segment but supplies only eight counts of 64. These already add up to
    // 512 codes, so the table is too large even with the missing counts taken as zero.
    std::string short_dht = std::string("\xff\xc4\x01\x00\x10", 5) + std::string(8, '\x40');
    // Found by fuzzing: fill bytes, APP0, DQT, SOF0, then a truncated DHT.
    static const char fuzzed[] =
        "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xd8\xff\xe0\x00\x10\x4a\x46\x49\x46"
        "\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xdb\x00\x84\x00\x03\x02\x02\x03\x02\x02\x03\x50\x35\x2b"
        "\x34\x20\x32\x20\x36\x35\x35\x33\xf8\x35\x0a\x80\xff\xff\xef\xff\xff\xff\xff\xff\x5f\x40\x00\x00\xc1"
        "\xf9\x50\x2b\xe4\xbf\x9a\xe8\x2e\x09\xc2\x80\x80\x80\x80\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x9d\x78\x31\x0c\x00\x00\x00"
        "\x00\x00\x00\x00\x00\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x80\x09\x14\x0d\x0b\x0d\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14"
        "\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\x14\xff\xc0\x00\x11"
        "\x08\x00\x03\x00\x05\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01\xff\xc4\x01\xa2\x00\xe7\x04\x4a\x25\x00"
        "\xb9\x00\x01\x05\x01\x01\x01\x01\x01\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x02\x03\x04\x94\x6f\x28"
        "\x03\x7e\x97\x72\x4d\x06\xe1\xbc\x05\x06\x07\x08\x09\x0a\x0b\x10\x00\x02\x01\x03\x03\x02\x04\x52\x00"
        "\x00\x00\x05\x00\x00\x47\x48";
    const std::string bad[] = {
        std::string("\xff\xd8", 2) + dht,
        std::string("\xff\xff\xff\xd8", 4) + dht,
        std::string("\xff\xd8", 2) + short_dht,
        std::string(fuzzed, sizeof(fuzzed) - 1),
    };
    // Each input overwrites the same file, so a failed case leaves nothing for the next one to
    // read.
    for (const std::string& bytes : bad) {
        dn_clear_last_error();
        EXPECT_FALSE(load_image_rgb(write("bad.jpg", bytes), &img));
        EXPECT_EQ(img.data, nullptr);
        // The exact message matters: these broken files could also fail for other reasons, which
        // would not show that the table check ran before the decoder.
        EXPECT_NE(std::string(dn_last_error()).find("Huffman table of more than 256 codes"), std::string::npos) << dn_last_error();
    }
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}

// Binary PNM headers with a number past the int range (read into an int by
// stb_image, which overflows) are refused; the largest int still parses and
// is refused by the decoder itself.
TEST(ImageFiles, PnmHeaderNumbersPastTheIntRangeAreRefused) {
    char dir_tmpl[] = "/tmp/dn_image_XXXXXX";
    ASSERT_NE(mkdtemp(dir_tmpl), nullptr);
    const std::string dir = dir_tmpl;
    // The name stays .pgm even for P6 contents, so the format has to be recognised from the bytes.
    const std::string path = dir + "/a.pgm";
    auto write = [&](const std::string& bytes) {
        FILE* f = fopen(path.c_str(), "wb");
        fwrite(bytes.data(), 1, bytes.size(), f);
        fclose(f);
    };
    struct Case {
        std::string bytes;
        // All cases must fail to load; this says whether the range check is the one expected to
        // refuse them.
        bool overflow;
    };
    // The limit is tried on both sides: 2147483648 is one past the largest int, and 2147483647 is
    // that int itself. The numbers stand in different header fields, some behind comments, so each
    // field has to be checked.
    const Case cases[] = {
        // found by fuzzing
        {std::string("P55 2222222222224 25\xc0\xca\x29\x7f\xdf\x05\x7f\x7f\x0a\x46\xff\x80\x80", 33), true},
        {"P6 2 1 2147483648\n......", true},
        {"P5 # comment\n 1 # another\n99999999999 255\n..", true},
        {"P6 2147483647 1 255\n", false},
    };
    for (const Case& c : cases) {
        write(c.bytes);
        // Left uninitialised, so the null expected below has to be written by the failing call.
        dn_image_t img;
        dn_clear_last_error();
        EXPECT_FALSE(load_image_rgb(path, &img)) << c.bytes;
        EXPECT_EQ(img.data, nullptr);
        // Compares two truth values, so the range message must appear when overflow is set and
        // must be absent when it is not.
        EXPECT_EQ(std::string(dn_last_error()).find("PNM header value out of range") != std::string::npos, c.overflow)
            << c.bytes << ": " << dn_last_error();
    }
    // A comment and spaces before each number: still an image.
    write(std::string("P6 # made by hand\n2\t# w\n1\n255\n") + std::string("\x01\x02\x03\x04\x05\x06", 6));
    dn_image_t img;
    // Guards against a header check that is too strict: digits, words and tabs around comments
    // must not upset it. The six bytes are just enough for 2 x 1 RGB.
    ASSERT_TRUE(load_image_rgb(path, &img));
    EXPECT_EQ(img.width, 2u);
    free(img.data);
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!system(cmd.c_str());
}
