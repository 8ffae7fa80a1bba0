// Drawing lines of text into the back buffer.
#include "draw/textrender.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/globals.h"
#include "draw/font.h"
#include "tests/support/textread.h"

namespace {

// A picture with no white pixel, different at every position.
uint32_t backdrop(size_t i) { return uint32_t(i * 2654435761u) & 0x00FEFEFEu; }

class TextRender : public ::testing::Test {
protected:
    void SetUp() override {
        width = 640;
        height = 480;
        resizebackbuffer();
        for (size_t i = 0; i < bitmapdata.size(); ++i) bitmapdata[i] = backdrop(i);
    }
    void TearDown() override {
        width = 640;
        height = 480;
        resizebackbuffer();
    }
    uint32_t at(int x, int y) const { return bitmapdata[size_t(y) * size_t(width) + size_t(x)]; }
    bool untouched(int x, int y) const { return at(x, y) == backdrop(size_t(y) * size_t(width) + size_t(x)); }
};

bool inkbit(const fontrecord& g, int row, int col) {
    const int b = row * 6 + col;
    return g.bitmap[b / 32] >> (b % 32) & 1u;
}

// The pixel that the drawing rule gives for a cell pixel over `before`.
uint32_t expected(const fontrecord& g, int row, int col, uint32_t before, textbackground mode) {
    if (inkbit(g, row, col)) return 0x00FFFFFFu;
    return mode == opaque ? 0u : (before >> 1) & 0x007F7F7Fu;
}

}  // namespace

TEST_F(TextRender, EmptyListAndEmptyLinesDrawNothing) {
    textrender({}, opaque);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) ASSERT_TRUE(untouched(x, y));

    // An empty line keeps its 14 rows and the lines after it their place.
    textrender({u"A", u"", u"A"}, opaque);
    for (int y = 30; y < 44; ++y)
        for (int x = 0; x < width; ++x) ASSERT_TRUE(untouched(x, y)) << x << "," << y;
    EXPECT_EQ(at(2, 16 + 3), 0x00FFFFFFu);  // the apex of the A of line 0
    EXPECT_EQ(at(2, 44 + 3), 0x00FFFFFFu);  // and of line 2
    EXPECT_EQ(at(2, 44 + 2), 0u);
}

TEST_F(TextRender, SingleCapitalA) {
    textrender({u"A"}, opaque);
    EXPECT_EQ(at(2, 19), 0x00FFFFFFu);
    EXPECT_EQ(at(0, 16), 0x00000000u);
    EXPECT_TRUE(untouched(6, 16));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            if (y < 16 || y >= 30 || x >= 6) {
                ASSERT_TRUE(untouched(x, y)) << x << "," << y;
            }
    const fontrecord& a = rawfont[findglyph(u'A')];
    for (int r = 0; r < 14; ++r)
        for (int k = 0; k < 6; ++k) EXPECT_EQ(at(k, 16 + r), inkbit(a, r, k) ? 0x00FFFFFFu : 0u);
}

TEST_F(TextRender, CellPositions) {
    // Character 10 starts at column 60, line 2 at row 44.
    textrender({u"", u"", std::u16string(10, u' ') + u"A"}, opaque);
    EXPECT_EQ(at(60 + 2, 44 + 3), 0x00FFFFFFu);
    EXPECT_EQ(at(60, 44), 0u);
    EXPECT_EQ(at(59, 44), 0u);  // the blank of character 9
    EXPECT_TRUE(untouched(60, 43));
    EXPECT_TRUE(untouched(66, 44));
}

TEST_F(TextRender, WhichRecordEachCodeUnitDraws) {
    // Each code unit draws the record that findglyph names: its own, or the
    // fallback block when the table lacks it; surrogates are not combined.
    const char16_t units[] = {0x0000, 0xFFFD, 0xFFFE, 0xD800, 0x0085, 0xD83D, 0xDE00, 0x00A0, u'Ж'};
    const std::u16string text(units, 9);
    const int records[] = {1, fontrecords - 2, 0, 0, findglyph(0x85), 0, 0, findglyph(0xA0), findglyph(u'Ж')};
    EXPECT_NE(records[4], 0);
    EXPECT_NE(records[8], 0);
    textrender({text}, opaque);
    for (size_t j = 0; j < text.size(); ++j) {
        const fontrecord& g = rawfont[records[j]];
        for (int r = 0; r < 14; ++r)
            for (int k = 0; k < 6; ++k)
                ASSERT_EQ(at(int(6 * j) + k, 16 + r), inkbit(g, r, k) ? 0x00FFFFFFu : 0u) << "char " << j;
    }
    // U+0000 is a blank cell, not the fallback block.
    for (int r = 0; r < 14; ++r)
        for (int k = 0; k < 6; ++k) EXPECT_EQ(at(k, 16 + r), 0u);
}

TEST_F(TextRender, LineFeedIsAPictureAndDoesNotBreak) {
    textrender({u"1\n2"}, opaque);
    // The inverted ring of U+25D9, in the same row between the digits.
    EXPECT_EQ(readtextline(0, opaque, 4), u"1\u25D92");
    for (int x = 0; x < 18; ++x) EXPECT_TRUE(untouched(x, 30));  // nothing moved to line 1
}

TEST_F(TextRender, ShadedHalvesTheBackground) {
    const uint32_t picture[] = {0x00FF8040u, 0x00010101u, 0x00FFFFFFu, 0x00000000u, 0x00808080u};
    for (uint32_t p : picture) {
        std::fill(bitmapdata.begin(), bitmapdata.end(), p);
        textrender({u"A"}, shaded);
        const fontrecord& a = rawfont[findglyph(u'A')];
        for (int r = 0; r < 14; ++r)
            for (int k = 0; k < 6; ++k) ASSERT_EQ(at(k, 16 + r), expected(a, r, k, p, shaded)) << std::hex << p;
        EXPECT_EQ(at(6, 16), p);
    }
    std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00FF8040u);
    textrender({u"A"}, shaded);
    EXPECT_EQ(at(0, 16), 0x007F4020u);
    std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00010101u);
    textrender({u"A"}, shaded);
    EXPECT_EQ(at(0, 16), 0u);
    EXPECT_EQ(at(2, 19), 0x00FFFFFFu);
}

TEST_F(TextRender, TextPastTheEdgesIsClipped) {
    // 120 characters on each of 40 lines: the 107th character and line 33
    // are cut at the frame's edge, everything inside is drawn by the rule,
    // and nothing is written outside the buffer (the sanitizers watch).
    std::vector<std::u16string> lines;
    for (int i = 0; i < 40; ++i) {
        std::u16string line;
        for (int j = 0; j < 120; ++j) line += char16_t(0x0410 + (i * 7 + j) % 64);
        lines.push_back(line);
    }
    for (textbackground mode : {opaque, shaded}) {
        SetUp();
        textrender(lines, mode);
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const uint32_t before = backdrop(size_t(y) * size_t(width) + size_t(x));
                if (y < 16) {
                    ASSERT_EQ(at(x, y), before);
                    continue;
                }
                const int i = (y - 16) / 14, j = x / 6;
                const fontrecord& g = rawfont[findglyph(lines[size_t(i)][size_t(j)])];
                ASSERT_EQ(at(x, y), expected(g, (y - 16) % 14, x % 6, before, mode)) << x << "," << y;
            }
    }

    // A frame smaller than one cell.
    width = 4;
    height = 20;
    resizebackbuffer();
    textrender({u"ЖЖ", u"Ж"}, opaque);
    const fontrecord& zhe = rawfont[findglyph(u'Ж')];
    for (int y = 16; y < 20; ++y)
        for (int x = 0; x < 4; ++x) EXPECT_EQ(at(x, y), inkbit(zhe, y - 16, x) ? 0x00FFFFFFu : 0u);
}
