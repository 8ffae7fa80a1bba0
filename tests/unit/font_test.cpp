// The generated font table and the glyph lookup.
//
// With KRAVIK_FONT_SHEET set to a folder, the sheet test also writes
// fontsheet.png (every record, enlarged) and fontstrings.png (the player's
// own texts as the screens draw them) there, for people to look at.
#include "draw/font.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <set>
#include <string>
#include <vector>

#include "core/globals.h"
#include "draw/textrender.h"
#include "render/png.h"
#include "tests/support/textread.h"

namespace {

// The supported code units, runs inclusive, written out independently of
// the generator.
const uint32_t runs[][2] = {
    {0x0000, 0x017F}, {0x018F, 0x018F}, {0x0192, 0x0192}, {0x01B7, 0x01B7}, {0x01DE, 0x01EF}, {0x01FA, 0x01FF},
    {0x0218, 0x021B}, {0x021E, 0x021F}, {0x0251, 0x0252}, {0x0254, 0x0254}, {0x0259, 0x0259}, {0x025B, 0x025C},
    {0x0265, 0x0265}, {0x026A, 0x026A}, {0x0272, 0x0272}, {0x0275, 0x0275}, {0x027C, 0x027C}, {0x0280, 0x0280},
    {0x0283, 0x0283}, {0x028A, 0x028A}, {0x028C, 0x028C}, {0x028E, 0x028F}, {0x0292, 0x0292}, {0x02B3, 0x02B3},
    {0x02BB, 0x02BD}, {0x02C6, 0x02C9}, {0x02CC, 0x02CC}, {0x02D0, 0x02D0}, {0x02D6, 0x02D6}, {0x02D8, 0x02DD},
    {0x02DF, 0x02DF}, {0x02EE, 0x02EE}, {0x0374, 0x0375}, {0x037A, 0x037A}, {0x037E, 0x037E}, {0x0384, 0x038A},
    {0x038C, 0x038C}, {0x038E, 0x03A1}, {0x03A3, 0x03CE}, {0x03D1, 0x03D1}, {0x03D5, 0x03D7}, {0x03DA, 0x03E1},
    {0x03F1, 0x03F1}, {0x0400, 0x045F}, {0x0462, 0x0463}, {0x0472, 0x0475}, {0x0490, 0x04C4}, {0x04C7, 0x04C8},
    {0x04CB, 0x04CC}, {0x04D0, 0x04EB}, {0x04EE, 0x04F5}, {0x04F8, 0x04F9}, {0x1E02, 0x1E03}, {0x1E0A, 0x1E0B},
    {0x1E1E, 0x1E1F}, {0x1E40, 0x1E41}, {0x1E56, 0x1E57}, {0x1E60, 0x1E61}, {0x1E6A, 0x1E6B}, {0x1E80, 0x1E85},
    {0x1E9B, 0x1E9B}, {0x1EF2, 0x1EF3}, {0x1F00, 0x1F15}, {0x1F18, 0x1F1D}, {0x1F20, 0x1F45}, {0x1F48, 0x1F4D},
    {0x1F50, 0x1F57}, {0x1F59, 0x1F59}, {0x1F5B, 0x1F5B}, {0x1F5D, 0x1F5D}, {0x1F5F, 0x1F7D}, {0x1F80, 0x1FB4},
    {0x1FB6, 0x1FC4}, {0x1FC6, 0x1FD3}, {0x1FD6, 0x1FDB}, {0x1FDD, 0x1FEF}, {0x1FF2, 0x1FF4}, {0x1FF6, 0x1FFE},
    {0x2013, 0x2015}, {0x2017, 0x201E}, {0x2020, 0x2022}, {0x2026, 0x2026}, {0x2030, 0x2030}, {0x2032, 0x2034},
    {0x2039, 0x203A}, {0x203C, 0x203F}, {0x2044, 0x2044}, {0x204A, 0x204A}, {0x2070, 0x2070}, {0x2074, 0x208E},
    {0x20A3, 0x20A4}, {0x20A7, 0x20A7}, {0x20AC, 0x20AC}, {0x20AF, 0x20AF}, {0x2102, 0x2102}, {0x2105, 0x2105},
    {0x2113, 0x2113}, {0x2115, 0x2117}, {0x211A, 0x211A}, {0x211D, 0x211D}, {0x2122, 0x2122}, {0x2124, 0x2124},
    {0x2126, 0x2126}, {0x212E, 0x212E}, {0x215B, 0x215E}, {0x2190, 0x2195}, {0x21A4, 0x21A8}, {0x21D0, 0x21D5},
    {0x2200, 0x2209}, {0x220B, 0x220C}, {0x220F, 0x220F}, {0x2211, 0x2213}, {0x2215, 0x2215}, {0x2218, 0x221A},
    {0x221D, 0x221F}, {0x2221, 0x2221}, {0x2224, 0x222B}, {0x222E, 0x222E}, {0x223C, 0x223C}, {0x2243, 0x2243},
    {0x2245, 0x2245}, {0x2248, 0x2249}, {0x2259, 0x2259}, {0x225F, 0x2262}, {0x2264, 0x2265}, {0x226A, 0x226B},
    {0x2282, 0x228B}, {0x2295, 0x2295}, {0x2297, 0x2297}, {0x22A4, 0x22A7}, {0x22C2, 0x22C3}, {0x22C5, 0x22C5},
    {0x2300, 0x2300}, {0x2302, 0x2302}, {0x2308, 0x230B}, {0x2310, 0x2310}, {0x2315, 0x2315}, {0x2320, 0x2321},
    {0x2329, 0x232A}, {0x2500, 0x2500}, {0x2502, 0x2502}, {0x250C, 0x250C}, {0x2510, 0x2510}, {0x2514, 0x2514},
    {0x2518, 0x2518}, {0x251C, 0x251C}, {0x2524, 0x2524}, {0x252C, 0x252C}, {0x2534, 0x2534}, {0x253C, 0x253C},
    {0x2550, 0x256C}, {0x2580, 0x2580}, {0x2584, 0x2584}, {0x2588, 0x2588}, {0x258C, 0x258C}, {0x2590, 0x2593},
    {0x25A0, 0x25A1}, {0x25AA, 0x25AC}, {0x25B2, 0x25B3}, {0x25BA, 0x25BA}, {0x25BC, 0x25BC}, {0x25C4, 0x25C4},
    {0x25CA, 0x25CB}, {0x25CF, 0x25CF}, {0x25D8, 0x25D9}, {0x25E6, 0x25E6}, {0x2610, 0x2612}, {0x263A, 0x263C},
    {0x2640, 0x2640}, {0x2642, 0x2642}, {0x2660, 0x2660}, {0x2663, 0x2663}, {0x2665, 0x2666}, {0x266A, 0x266B},
    {0x266D, 0x266F}, {0x2713, 0x2713}, {0x2717, 0x2717}, {0xF001, 0xF002}, {0xFB00, 0xFB04}, {0xFFFD, 0xFFFD},
};

std::vector<uint32_t> supported() {
    std::vector<uint32_t> codes;
    for (const auto& run : runs)
        for (uint32_t c = run[0]; c <= run[1]; ++c) codes.push_back(c);
    return codes;
}

struct words {
    uint32_t w[3];
};

bool samebitmap(const fontrecord& r, words expected) {
    return r.bitmap[0] == expected.w[0] && r.bitmap[1] == expected.w[1] && r.bitmap[2] == expected.w[2];
}

const words fallbackwords{{0x5F7C0000u, 0xF6DF6D76u, 0x0000007Du}};
const words capitalawords{{0x84100000u, 0x145F44A2u, 0x00000001u}};
const words zerowords{{0x51380000u, 0xE4535556u, 0x00000000u}};

const fontrecord& glyphof(uint16_t c) { return rawfont[findglyph(c)]; }

bool pixel(const fontrecord& r, int row, int col) {
    const int b = row * 6 + col;
    return r.bitmap[b / 32] >> (b % 32) & 1u;
}

// The player's own texts, with typical numbers.
const std::vector<std::u16string> owntexts = {
    u"ЗАГРУЗКА (первая фаза)",
    u"65536/1048576 байт загружено",
    u"1234 Примечание События обработаны",
    u"ЗАГРУЗКА (вторая фаза)",
    u"1500/7200 синтезированные кадры",
    u"60 кадров в секунду",
    u"\u2191\u2193 для настройки кадров в секунду, введите для начала",
    u"Ноты: 1234/56789",
    u"Ноты в секунду: 42",
    u"Кадр: \u221260/7200",
    u"Аудио кадров в секунду: 59.94/60",
    u"Изображение кадров в секунду: 60.00/60",
    u"Полифония: 17",
    u"Темп: 480/500000",
    u"Системный тик: 0/123456",
    u"Ударов в минуту: \u221E 85.7143",
    u"вертикальный гамма: 5",
    u"НАЖМИТЕ КЛАВИШУ ПРОБЕЛ, ЧТОБЫ НАЧАТЬ",
};

}  // namespace

TEST(FontTable, RecordsAndCodes) {
    EXPECT_EQ(sizeof rawfont, 20160u);
    EXPECT_EQ(rawfont[0].code, 0xFFFFFFFFu);
    EXPECT_TRUE(samebitmap(rawfont[0], fallbackwords));
    EXPECT_EQ(rawfont[fontrecords - 1].code, 0u);
    EXPECT_TRUE(samebitmap(rawfont[fontrecords - 1], words{{0, 0, 0}}));

    // Records 1 to 1258 are exactly the supported list, in ascending order.
    const std::vector<uint32_t> codes = supported();
    ASSERT_EQ(codes.size(), 1258u);
    for (size_t i = 0; i < codes.size(); ++i) ASSERT_EQ(rawfont[i + 1].code, codes[i]) << "record " << i + 1;
    for (int i = 2; i < fontrecords - 1; ++i) ASSERT_LT(rawfont[i - 1].code, rawfont[i].code);

    for (int i = 0; i < fontrecords; ++i) EXPECT_EQ(rawfont[i].bitmap[2] >> 20, 0u) << "record " << i;
}

TEST(FontTable, FixedGlyphs) {
    EXPECT_TRUE(samebitmap(glyphof(u'A'), capitalawords));
    EXPECT_TRUE(samebitmap(glyphof(u'\u0410'), capitalawords));  // Cyrillic А
    EXPECT_TRUE(samebitmap(glyphof(u'\u0391'), capitalawords));  // Greek Α
    EXPECT_TRUE(samebitmap(glyphof(u'0'), zerowords));
    for (char16_t c = 0x80; c <= 0x9F; ++c) EXPECT_TRUE(samebitmap(glyphof(c), fallbackwords)) << int(c);
    for (char16_t c : {u'\u0000', u' ', u'\u00A0'}) EXPECT_TRUE(samebitmap(glyphof(c), words{{0, 0, 0}})) << int(c);

    // The A of the record words, pixel by pixel: rows 3 and 8.
    const fontrecord& a = glyphof(u'A');
    for (int col = 0; col < 6; ++col) {
        EXPECT_EQ(pixel(a, 3, col), col == 2);
        EXPECT_EQ(pixel(a, 8, col), col < 5);
    }
}

TEST(FontTable, ControlCodesCarryTheirPictures) {
    // Controls draw the pictures of their Unicode twins, not blanks or the
    // fallback block.
    const struct {
        char16_t control, twin;
    } pairs[] = {
        {0x01, 0x263A}, {0x03, 0x2665}, {0x07, 0x2022}, {0x0A, 0x25D9}, {0x0F, 0x263C},
        {0x12, 0x2195}, {0x18, 0x2191}, {0x19, 0x2193}, {0x1E, 0x25B2}, {0x7F, 0x2302},
    };
    for (const auto& p : pairs) {
        const fontrecord& g = glyphof(p.control);
        const fontrecord& twin = glyphof(p.twin);
        EXPECT_TRUE(samebitmap(g, words{{twin.bitmap[0], twin.bitmap[1], twin.bitmap[2]}})) << int(p.control);
        EXPECT_FALSE(samebitmap(g, words{{0, 0, 0}})) << int(p.control);
    }
}

TEST(FontTable, GlyphConventions) {
    // Every listed code unit outside U+0080..U+009F has its own drawing:
    // no other record carries the fallback block.
    for (int i = 1; i < fontrecords - 1; ++i) {
        const uint32_t c = rawfont[i].code;
        if (c >= 0x80 && c <= 0x9F) continue;
        EXPECT_FALSE(samebitmap(rawfont[i], fallbackwords)) << std::hex << c;
    }

    // No letter touches row 0, and every letter has ink.
    ASSERT_NE(std::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
    ASSERT_TRUE(std::iswalpha(L'\u0416') && std::iswalpha(L'\u1F00'));
    int letters = 0;
    for (int i = 1; i < fontrecords - 1; ++i) {
        const uint32_t c = rawfont[i].code;
        if (!std::iswalpha(wint_t(c))) continue;
        ++letters;
        EXPECT_EQ(rawfont[i].bitmap[0] & 0x3Fu, 0u) << "U+" << std::hex << c;
        EXPECT_FALSE(samebitmap(rawfont[i], words{{0, 0, 0}})) << "U+" << std::hex << c;
    }
    EXPECT_GT(letters, 800);

    // Digits and basic capitals stand on rows 3 to 10, columns 0 to 4.
    for (char16_t c : std::u16string(u"0123456789ABCDEFHIKLMNRTUVWXZАБВГЕЖЗИКЛМНПРТХЭЯ")) {
        const fontrecord& g = glyphof(c);
        bool top = false, bottom = false;
        for (int row = 0; row < 14; ++row)
            for (int col = 0; col < 6; ++col)
                if (pixel(g, row, col)) {
                    EXPECT_TRUE(row >= 3 && row <= 10 && col <= 4)
                        << "U+" << std::hex << int(c) << std::dec << " row " << row << " col " << col;
                    top |= row == 3;
                    bottom |= row == 10;
                }
        EXPECT_TRUE(top && bottom) << int(c);
    }
}

TEST(FontTable, ColumnFiveJoinsOrStaysBlank) {
    auto column5 = [](char16_t c) {
        const fontrecord& g = glyphof(c);
        for (int row = 0; row < 14; ++row)
            if (pixel(g, row, 5)) return true;
        return false;
    };
    // Letters and digits keep a blank column before their neighbour, apart
    // from the tails of Д, Ц and Щ.
    std::u16string letters = u"0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyzЁё";
    for (char16_t c = 0x0410; c <= 0x044F; ++c) letters += c;
    const std::u16string tails = u"ДЦЩдцщ";
    for (char16_t c : letters) EXPECT_EQ(column5(c), tails.find(c) != std::u16string::npos) << std::hex << int(c);
    // The low line, the long dashes, the horizontal lines and the block
    // run on into the next cell.
    for (char16_t c : std::u16string(u"_\u2014\u2015\u2500\u2550\u2588\u2192"))
        EXPECT_TRUE(column5(c)) << std::hex << int(c);
}

TEST(FontLookup, PresentAbsentAndBoundaries) {
    for (int i = 1; i < fontrecords - 1; ++i) ASSERT_EQ(findglyph(uint16_t(rawfont[i].code)), i);
    EXPECT_EQ(findglyph(0x0000), 1);
    EXPECT_EQ(findglyph(0xFFFD), fontrecords - 2);
    for (uint16_t c : {0xFFFE, 0xFFFF, 0xD800, 0xDFFF, 0x0180, 0x0190, 0x2501, 0xF000, 0xF003, 0xFAFF, 0xFB05})
        EXPECT_EQ(findglyph(c), 0) << std::hex << c;
    // Every code unit outside the list falls back; the list's own are found.
    const std::vector<uint32_t> codes = supported();
    const std::set<uint32_t> present(codes.begin(), codes.end());
    int found = 0;
    for (uint32_t c = 0; c <= 0xFFFF; ++c) {
        const int g = findglyph(uint16_t(c));
        if (present.count(c)) {
            ++found;
        } else {
            ASSERT_EQ(g, 0) << std::hex << c;
        }
    }
    EXPECT_EQ(found, 1258);
}

TEST(FontSheet, OwnTextsReadBackAndSheet) {
    // Every character of the player's texts is drawn by its own glyph and
    // none shares its bitmap with another of them, so each text reads back
    // from the pixels exactly as written.
    resizebackbuffer();
    textrender(owntexts, opaque);
    for (size_t i = 0; i < owntexts.size(); ++i) EXPECT_EQ(readtextline(int(i), opaque, 106), owntexts[i]) << i;
    for (const auto& text : owntexts)
        for (char16_t c : text) EXPECT_NE(findglyph(c), 0) << int(c);

    const char* folder = std::getenv("KRAVIK_FONT_SHEET");
    if (!folder) return;

    // The texts, enlarged twice.
    std::vector<uint32_t> big(size_t(width) * height * 4);
    for (int y = 0; y < 2 * height; ++y)
        for (int x = 0; x < 2 * width; ++x) big[size_t(y) * 2 * width + x] = bitmapdata[size_t(y / 2) * width + x / 2];
    EXPECT_TRUE(writepng((std::string(folder) + "/fontstrings.png").c_str(), big.data(), 2 * width, 2 * height));

    // Every record, 32 to a row and 10 rows to a page, each cell framed in
    // grey and enlarged four times; the code of the row's first record at
    // the left.
    const int perrow = 32, perpage = 320, zoom = 4, labelcols = 5;
    const int cw = 7 * zoom, ch = 15 * zoom;
    const int w = (labelcols * 6) * zoom + perrow * cw, h = (perpage / perrow) * ch;
    for (int page = 0; page * perpage < fontrecords; ++page) {
        std::vector<uint32_t> sheet(size_t(w) * h, 0x00404040u);
        auto put = [&](const fontrecord& g, int x0, int y0, uint32_t ink, uint32_t back) {
            for (int r = 0; r < 14; ++r)
                for (int k = 0; k < 6; ++k)
                    for (int dy = 0; dy < zoom; ++dy)
                        for (int dx = 0; dx < zoom; ++dx)
                            sheet[size_t(y0 + r * zoom + dy) * w + x0 + k * zoom + dx] = pixel(g, r, k) ? ink : back;
        };
        for (int i = page * perpage; i < fontrecords && i < (page + 1) * perpage; ++i) {
            const int row = (i % perpage) / perrow, col = i % perrow;
            if (col == 0) {
                char label[8];
                std::snprintf(label, sizeof label, "%04X", i == 0 ? 0xFFFFu : unsigned(rawfont[i].code));
                for (int k = 0; label[k]; ++k)
                    put(glyphof(uint16_t(label[k])), k * 6 * zoom, row * ch, 0x00FFFF80u, 0x00404040u);
            }
            put(rawfont[i], labelcols * 6 * zoom + col * cw, row * ch, 0x00FFFFFFu, 0x00000000u);
        }
        const std::string name = std::string(folder) + "/fontsheet" + std::to_string(page + 1) + ".png";
        EXPECT_TRUE(writepng(name.c_str(), sheet.data(), w, h));
    }
}
