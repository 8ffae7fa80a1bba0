// The two loading screens and the frame-rate selection screen, read back
// from the pixels of the frame.
#include "screens/screens.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "core/globals.h"
#include "song/midi.h"
#include "song/song.h"
#include "tests/support/textread.h"

namespace {

class Screens : public ::testing::Test {
protected:
    void SetUp() override {
        width = 640;
        height = 480;
        resizebackbuffer();
        // Leftovers of an earlier screen: every pixel lit.
        std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00FFFFFFu);
        loadedbytes = 0;
        maxbytes = 0;
        notes_ = 0;
        song.clear();
    }
    void TearDown() override { song.clear(); }

    // Every pixel outside the cells of the first `lines` lines, and every
    // cell past the end of each line's text, is black.
    void expectblackbeyond(const std::u16string* texts, int lines) const {
        for (int y = 0; y < height; ++y) {
            const int i = y >= texttop ? (y - texttop) / glyphheight : -1;
            const int cells = (i >= 0 && i < lines) ? int(texts[i].size()) : 0;
            for (int x = glyphwidth * cells; x < width; ++x)
                ASSERT_EQ(bitmapdata[size_t(y) * size_t(width) + size_t(x)], 0u) << x << "," << y;
        }
    }
};

}  // namespace

TEST_F(Screens, FirstLoadingPhase) {
    const struct {
        uint64_t loaded, max, notes;
        std::u16string line1, line2;
    } cases[] = {
        {0, 0, 0, u"0/0 байт загружено", u"0 Примечание События обработаны"},
        {524288, 1048576, 0, u"524288/1048576 байт загружено", u"0 Примечание События обработаны"},
        {65536, 1048576, 1234, u"65536/1048576 байт загружено", u"1234 Примечание События обработаны"},
        {18446744073709551615u, 18446744073709551615u, 4294967296u,
         u"18446744073709551615/18446744073709551615 байт загружено", u"4294967296 Примечание События обработаны"},
    };
    for (const auto& c : cases) {
        SetUp();
        loadedbytes = c.loaded;
        maxbytes = c.max;
        notes_ = c.notes;
        loadrender();
        const std::u16string lines[] = {u"ЗАГРУЗКА (первая фаза)", c.line1, c.line2};
        for (int i = 0; i < 3; ++i) EXPECT_EQ(readtextline(i, opaque, 106), lines[i]) << i;
        expectblackbeyond(lines, 3);
    }
}

TEST_F(Screens, SecondLoadingPhase) {
    song.assign(7200, songframe{});
    const struct {
        uint64_t loaded;
        std::u16string line1;
    } cases[] = {
        {0, u"0/7200 синтезированные кадры"},
        {1500, u"1500/7200 синтезированные кадры"},
        {7200, u"7200/7200 синтезированные кадры"},
    };
    for (const auto& c : cases) {
        std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00FFFFFFu);
        loadedbytes = c.loaded;
        notes_ = 99;  // not shown in this phase
        load2render();
        const std::u16string lines[] = {u"ЗАГРУЗКА (вторая фаза)", c.line1};
        for (int i = 0; i < 2; ++i) EXPECT_EQ(readtextline(i, opaque, 106), lines[i]) << i;
        expectblackbeyond(lines, 2);
    }
}

TEST_F(Screens, FrameRateSelection) {
    const std::u16string hint = u"\u2191\u2193 для настройки кадров в секунду, введите для начала";
    ASSERT_EQ(hint.size(), 53u);
    // From 100 down to 96 repaints the whole frame: no trace of the longer
    // number. The word does not change with the number.
    for (int32_t rate : {100, 96, 60, 1, 48000}) {
        std::u16string line0;
        for (char c : std::to_string(rate)) line0 += char16_t(c);
        line0 += u" кадров в секунду";
        fpsselectrender(rate);
        EXPECT_EQ(readtextline(0, opaque, 106), line0) << rate;
        EXPECT_EQ(readtextline(1, opaque, 106), hint) << rate;
        const std::u16string lines[] = {line0, hint};
        expectblackbeyond(lines, 2);
    }
    // The hint's last character has ink in its cell, columns 312 to 317,
    // and nothing lies right of it (checked above).
    bool ink = false;
    for (int y = 30; y < 44; ++y)
        for (int x = 312; x < 318; ++x) ink |= bitmapdata[size_t(y) * 640 + size_t(x)] == 0x00FFFFFFu;
    EXPECT_TRUE(ink);
}
