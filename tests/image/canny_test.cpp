#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "denoro.h"

namespace {

uint8_t* make_image(int w, int h, int square_lo, int square_hi, uint8_t inside, uint8_t outside) {
    uint8_t* img = (uint8_t*)malloc((size_t)w * h * 3);
    for (int y = 0; y < h; y++) {
        for (int x = 0; x < w; x++) {
            bool in = x >= square_lo && x < square_hi && y >= square_lo && y < square_hi;
            memset(img + ((size_t)y * w + x) * 3, in ? inside : outside, 3);
        }
    }
    return img;
}

}  // namespace

TEST(Canny, SquareGivesEdgesOnItsBoundaryOnly) {
    const int n  = 32;
    uint8_t* img = make_image(n, n, 10, 22, 255, 0);
    uint8_t* out = preprocess_canny(img, n, n, 0.08f, 0.08f, 0.8f, 1.0f, false);
    ASSERT_NE(out, nullptr);
    int edges = 0;
    for (int y = 0; y < n; y++) {
        for (int x = 0; x < n; x++) {
            uint8_t v = out[(y * n + x) * 3];
            EXPECT_EQ(out[(y * n + x) * 3 + 1], v);
            EXPECT_EQ(out[(y * n + x) * 3 + 2], v);
            if (v == 255) {
                edges++;
                // Strong pixels lie within the smoothing and Sobel reach (3 pixels) of the boundary.
                bool near_x = (x >= 6 && x <= 13) || (x >= 18 && x <= 25);
                bool near_y = (y >= 6 && y <= 13) || (y >= 18 && y <= 25);
                EXPECT_TRUE(near_x || near_y) << x << "," << y;
            }
            if (x <= 2 || y <= 2 || x >= n - 2 || y >= n - 2) {
                EXPECT_EQ(v, 0) << "border band " << x << "," << y;
            }
        }
    }
    EXPECT_GT(edges, 40);
    EXPECT_EQ(out[(16 * n + 16) * 3], 0);  // the square's inside is no edge
    free(out);
}

TEST(Canny, InverseUniformAndTinyImages) {
    // A black image has no gradient at all (not even against the zero padding):
    // an empty map, 255 everywhere when inverted.
    for (uint8_t level : {0}) {
        uint8_t* img = make_image(16, 12, 0, 0, 0, level);
        uint8_t* out = preprocess_canny(img, 16, 12, 0.08f, 0.08f, 0.8f, 1.0f, true);
        ASSERT_NE(out, nullptr);
        for (int i = 0; i < 16 * 12 * 3; i++) {
            ASSERT_EQ(out[i], 255) << "level " << (int)level << " byte " << i;
        }
        free(out);
    }
    // Five pixels or fewer on a side: every pixel is in the border band.
    uint8_t* img = make_image(5, 5, 1, 3, 255, 0);
    uint8_t* out = preprocess_canny(img, 5, 5, 0.08f, 0.08f, 0.8f, 1.0f, false);
    ASSERT_NE(out, nullptr);
    for (int i = 0; i < 5 * 5 * 3; i++) {
        EXPECT_EQ(out[i], 0);
    }
    free(out);
}

TEST(Canny, BadInputIsRefusedAndStaysTheCallers) {
    EXPECT_EQ(preprocess_canny(nullptr, 8, 8, 0.1f, 0.1f, 0.8f, 1.0f, false), nullptr);
    uint8_t* img = make_image(8, 8, 0, 0, 0, 0);
    EXPECT_EQ(preprocess_canny(img, 0, 8, 0.1f, 0.1f, 0.8f, 1.0f, false), nullptr);
    EXPECT_EQ(preprocess_canny(img, 8, -1, 0.1f, 0.1f, 0.8f, 1.0f, false), nullptr);
    img[0] = 7;  // still ours to use and free
    free(img);
}

TEST(Canny, LargeImagesFitTheirOwnWorkMemory) {
    // Larger than a fixed 10 MiB work area would hold (about 327,500 pixels).
    const int w = 640, h = 640;
    uint8_t* img = make_image(w, h, 200, 400, 255, 0);
    uint8_t* out = preprocess_canny(img, w, h, 0.08f, 0.08f, 0.8f, 1.0f, false);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out[(300 * w + 300) * 3], 0);
    free(out);
}
