// The window's zoom: the automatic choice from the screen's usable height,
// and the enlarging of the picture into blocks of N x N pixels.
#include "core/zoom.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/globals.h"

TEST(Zoom, AutoTakesTheLargestThatFitsInHalfTheUsableHeight) {
    struct zoomcase {
        int64_t usableheight;
        int32_t zoom;
    };
    const zoomcase cases[] = {
        {0, 1},       // unknown
        {-1, 1},      //
        {768, 1},     // less than 480 in half: never below 1
        {1040, 1},    // 1080p with a panel
        {1080, 1},    //
        {1400, 1},    // 1440p with a panel
        {1440, 1},    //
        {1919, 1},    // 959.5 in half
        {1920, 2},    // exactly 960 in half
        {2120, 2},    // 2160p with a panel
        {2160, 2},    //
        {2879, 2},    //
        {2880, 3},    //
        {4320, 4},    //
        {7679, 7},    //
        {7680, 8},    //
        {100000, 8},  // never more than maxzoom
    };
    for (const zoomcase& c : cases) EXPECT_EQ(autozoom(c.usableheight), c.zoom) << c.usableheight;
}

TEST(Zoom, EveryPixelBecomesABlockAndThePaddingIsLeftAlone) {
    // An odd size, distinct pixels, and rows of the target with padding.
    const int32_t w = 7, h = 5;
    std::vector<uint32_t> source(w * h);
    for (size_t i = 0; i < source.size(); ++i) source[i] = 0x00010203u * static_cast<uint32_t>(i + 1);
    for (int32_t n = 1; n <= maxzoom; ++n) {
        SCOPED_TRACE(n);
        const int32_t pad = 3;
        const int32_t pitch = (w * n + pad) * 4;
        std::vector<uint32_t> target(static_cast<size_t>(h * n) * (w * n + pad) + 1, 0xDEADBEEFu);
        zoompicture(source.data(), w, h, n, reinterpret_cast<uint8_t*>(target.data()), pitch);
        for (int32_t y = 0; y < h * n; ++y) {
            const uint32_t* row = target.data() + static_cast<size_t>(y) * (w * n + pad);
            for (int32_t x = 0; x < w * n; ++x) ASSERT_EQ(row[x], source[(y / n) * w + x / n]) << x << "," << y;
            for (int32_t x = w * n; x < w * n + pad; ++x) ASSERT_EQ(row[x], 0xDEADBEEFu) << x << "," << y;
        }
        EXPECT_EQ(target.back(), 0xDEADBEEFu);
    }
}

TEST(Zoom, TheWholeBackBufferAtTwoScalesBackDownToItself) {
    resizebackbuffer();
    for (size_t i = 0; i < bitmapdata.size(); ++i) bitmapdata[i] = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFFu;
    const int32_t n = 2;
    std::vector<uint32_t> target(static_cast<size_t>(width * n) * static_cast<size_t>(height * n));
    zoompicture(bitmapdata.data(), width, height, n, reinterpret_cast<uint8_t*>(target.data()), width * n * 4);
    for (int32_t y = 0; y < height; ++y) {
        for (int32_t x = 0; x < width; ++x) {
            const uint32_t p = bitmapdata[static_cast<size_t>(y) * width + x];
            for (int32_t k = 0; k < n * n; ++k) {
                ASSERT_EQ(target[static_cast<size_t>(y * n + k / n) * (width * n) + x * n + k % n], p);
            }
        }
    }
}
