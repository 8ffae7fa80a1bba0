// The video picture: zoom and pad geometry, and the conversion to BT.709
// limited-range 4:2:0 against the defining formulas evaluated in double
// precision, for every colour and for the whole frame at every kind of
// geometry.
#include "render/picture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "core/globals.h"

namespace {

// The defining formulas: E' = value / 255, Y' = Kr R + Kg G + Kb B, then
// the 8-bit limited-range codes, rounded to nearest.
double exactluma(uint32_t p) {
    const double r = (p >> 16 & 0xFF) / 255.0, g = (p >> 8 & 0xFF) / 255.0, b = (p & 0xFF) / 255.0;
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}
double exactcb(uint32_t p) { return ((p & 0xFF) / 255.0 - exactluma(p)) / 1.8556; }
double exactcr(uint32_t p) { return ((p >> 16 & 0xFF) / 255.0 - exactluma(p)) / 1.5748; }
int code(double v) { return static_cast<int>(std::floor(v + 0.5)); }

TEST(PictureColour, EveryColourMatchesTheFormulas) {
    // Values within 1e-9 of a half are true halves (the exact fractions
    // have denominators below 2e7); they round up.
    auto rounded = [](double v) { return static_cast<int>(std::floor(v + 0.5 + 1e-9)); };
    int wrong = 0;
    for (uint32_t p = 0; p < (1u << 24); ++p) {
        const int y = rounded(16 + 219 * exactluma(p));
        const int cb = rounded(128 + 224 * exactcb(p));
        const int cr = rounded(128 + 224 * exactcr(p));
        if (lumaof(p) != y || cbof(p, p, p, p) != cb || crof(p, p, p, p) != cr) {
            if (++wrong <= 5) {
                ADD_FAILURE() << std::hex << p << std::dec << ": " << int(lumaof(p)) << "," << int(cbof(p, p, p, p))
                              << "," << int(crof(p, p, p, p)) << " instead of " << y << "," << cb << "," << cr;
            }
        }
    }
    EXPECT_EQ(wrong, 0);
    // The corners of the range.
    EXPECT_EQ(lumaof(0x000000), 16);
    EXPECT_EQ(lumaof(0xFFFFFF), 235);
    EXPECT_EQ(cbof(0x0000FF, 0x0000FF, 0x0000FF, 0x0000FF), 240);
    EXPECT_EQ(crof(0xFF0000, 0xFF0000, 0xFF0000, 0xFF0000), 240);
    EXPECT_EQ(cbof(0xFFFF00, 0xFFFF00, 0xFFFF00, 0xFFFF00), 16);
    EXPECT_EQ(crof(0x00FFFF, 0x00FFFF, 0x00FFFF, 0x00FFFF), 16);
    EXPECT_EQ(cbof(0x808080, 0x808080, 0x808080, 0x808080), 128);
}

TEST(PictureColour, ChromaIsTheMeanOfFourPixels) {
    std::mt19937 random(12345);
    for (int i = 0; i < 200000; ++i) {
        uint32_t q[4];
        for (uint32_t& v : q) v = random() & 0xFFFFFF;
        const double cb = (exactcb(q[0]) + exactcb(q[1]) + exactcb(q[2]) + exactcb(q[3])) / 4;
        const double cr = (exactcr(q[0]) + exactcr(q[1]) + exactcr(q[2]) + exactcr(q[3])) / 4;
        const double ecb = 128 + 224 * cb, ecr = 128 + 224 * cr;
        // Far enough from a half that double rounding cannot matter.
        if (std::fabs(ecb - std::floor(ecb) - 0.5) > 1e-6) {
            ASSERT_EQ(cbof(q[0], q[1], q[2], q[3]), code(ecb)) << i;
        }
        if (std::fabs(ecr - std::floor(ecr) - 0.5) > 1e-6) {
            ASSERT_EQ(crof(q[0], q[1], q[2], q[3]), code(ecr)) << i;
        }
    }
    // Black and white side by side: the mean, not either one.
    EXPECT_EQ(cbof(0x0000FF, 0, 0, 0), code(128 + 224 * exactcb(0x0000FF) / 4));
}

class PictureGeometry : public ::testing::Test {
protected:
    std::vector<uint32_t> src;
    void SetUp() override {
        resizebackbuffer();
        // Every pixel different in a pattern that changes along both axes,
        // with runs and repeated rows as in a real frame.
        src.resize(static_cast<size_t>(width) * height);
        std::mt19937 random(7);
        for (int32_t r = 0; r < height; ++r) {
            for (int32_t c = 0; c < width; ++c) {
                uint32_t v = random() & 0xFFFFFF;
                if (c % 7 != 0) v = src[static_cast<size_t>(r) * width + c - 1];
                if (r % 5 != 0 && r > 0) v = src[static_cast<size_t>(r - 1) * width + c];
                src[static_cast<size_t>(r) * width + c] = v;
            }
        }
    }
};

struct geometrycase {
    int32_t zoom, padwidth, padheight;
    int32_t framewidth, frameheight, left, top;
};

const geometrycase geometrycases[] = {
    {1, 0, 0, 640, 480, 0, 0},           {2, 0, 0, 1280, 960, 0, 0},
    {3, 0, 0, 1920, 1440, 0, 0},         {2, 1920, 1080, 1920, 1080, 320, 60},
    {1, 1281, 721, 1281, 721, 320, 120}, {2, 1282, 962, 1282, 962, 1, 1},
    {3, 1922, 1444, 1922, 1444, 1, 2},   {4, 2560, 1920, 2560, 1920, 0, 0},
    {1, 642, 482, 642, 482, 1, 1},
};

TEST_F(PictureGeometry, ZoomAndPadPlaceThePicture) {
    for (const geometrycase& c : geometrycases) {
        const picturegeometry g = makegeometry(c.zoom, c.padwidth, c.padheight);
        EXPECT_EQ(g.framewidth, c.framewidth);
        EXPECT_EQ(g.frameheight, c.frameheight);
        EXPECT_EQ(g.left, c.left) << c.zoom << " " << c.padwidth;
        EXPECT_EQ(g.top, c.top) << c.zoom << " " << c.padheight;
        const ptrdiff_t stride = g.framewidth + 3;  // rows apart by more than a row
        std::vector<uint32_t> out(static_cast<size_t>(stride) * g.frameheight, 0xDEADBEEF);
        composepicture(src.data(), g, out.data(), stride);
        int wrong = 0;
        for (int32_t y = 0; y < g.frameheight; ++y) {
            for (int32_t x = 0; x < g.framewidth; ++x) {
                const int32_t sx = x - g.left, sy = y - g.top;
                const bool inside = sx >= 0 && sy >= 0 && sx < width * g.zoom && sy < height * g.zoom;
                const uint32_t expected =
                    inside ? src[static_cast<size_t>(sy / g.zoom) * width + static_cast<size_t>(sx / g.zoom)] : 0;
                if (out[static_cast<size_t>(y) * stride + x] != expected && ++wrong < 5) {
                    ADD_FAILURE() << "zoom " << c.zoom << " frame " << g.framewidth << "x" << g.frameheight << " pixel "
                                  << x << "," << y;
                }
            }
            // Nothing written past the frame's width.
            for (ptrdiff_t x = g.framewidth; x < stride; ++x) {
                EXPECT_EQ(out[static_cast<size_t>(y) * stride + x], 0xDEADBEEFu);
            }
        }
        EXPECT_EQ(wrong, 0);
    }
}

TEST_F(PictureGeometry, YuvEqualsThePixelFormulasOfTheComposedFrame) {
    yuvscratch scratch;
    for (const geometrycase& c : geometrycases) {
        const picturegeometry g = makegeometry(c.zoom, c.padwidth, c.padheight);
        if (g.framewidth % 2 != 0 || g.frameheight % 2 != 0) continue;
        std::vector<uint32_t> rgb(static_cast<size_t>(g.framewidth) * g.frameheight);
        composepicture(src.data(), g, rgb.data(), g.framewidth);
        const ptrdiff_t ys = g.framewidth + 16, cs = g.framewidth / 2 + 8;
        std::vector<uint8_t> y(static_cast<size_t>(ys) * g.frameheight, 0xAA);
        std::vector<uint8_t> cb(static_cast<size_t>(cs) * g.frameheight / 2, 0xAA);
        std::vector<uint8_t> cr(static_cast<size_t>(cs) * g.frameheight / 2, 0xAA);
        // Twice: the second frame reuses what the first left in scratch.
        for (int pass = 0; pass < 2; ++pass) {
            picturetoyuv420(src.data(), g, scratch, y.data(), ys, cb.data(), cs, cr.data(), cs);
            int wrong = 0;
            for (int32_t row = 0; row < g.frameheight; ++row) {
                for (int32_t x = 0; x < g.framewidth; ++x) {
                    const uint32_t p = rgb[static_cast<size_t>(row) * g.framewidth + x];
                    if (y[static_cast<size_t>(row) * ys + x] != lumaof(p)) ++wrong;
                }
            }
            for (int32_t row = 0; row < g.frameheight / 2; ++row) {
                for (int32_t x = 0; x < g.framewidth / 2; ++x) {
                    const uint32_t* a = &rgb[static_cast<size_t>(2 * row) * g.framewidth + 2 * x];
                    const uint32_t* b = a + g.framewidth;
                    if (cb[static_cast<size_t>(row) * cs + x] != cbof(a[0], a[1], b[0], b[1])) ++wrong;
                    if (cr[static_cast<size_t>(row) * cs + x] != crof(a[0], a[1], b[0], b[1])) ++wrong;
                }
            }
            EXPECT_EQ(wrong, 0) << "zoom " << c.zoom << " frame " << g.framewidth << "x" << g.frameheight;
            // The padding between rows is left alone.
            EXPECT_EQ(y[static_cast<size_t>(g.framewidth)], 0xAA);
            EXPECT_EQ(cb[static_cast<size_t>(g.framewidth / 2)], 0xAA);
        }
        // A different frame through the same scratch.
        for (uint32_t& v : src) v ^= 0x00FF00;
    }
}

}  // namespace
