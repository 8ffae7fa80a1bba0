// Reading text back out of the back buffer, for tests: every 6x14 cell of a
// line is matched against the bitmaps of the font table.
//
// A pixel 0x00FFFFFF is ink, anything else background. In opaque mode the
// background must be exactly black; a cell with any other pixel, or whose
// pattern is no glyph of the table, reads as U+FFFF.
//
// Several code units share one bitmap (Latin, Cyrillic and Greek capital A;
// the digit 3 and Cyrillic З; the minus sign and the hyphen; the arrows and
// their control-code twins; the three blanks; U+0080..U+009F and the
// fallback glyph). A cell reads as the preferred one: Cyrillic
// U+0400..U+045F and the minus sign U+2212 first, then printable ASCII, then
// other code units, control codes last; within a class the lowest. A cell
// that may be a digit or a letter reads as the letter only beside a letter.
// So Russian text, numbers, punctuation and the space read back as
// written; the fallback glyph reads as U+0080.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/globals.h"
#include "draw/font.h"
#include "draw/textrender.h"

namespace textread {

using glyphkey = std::pair<uint64_t, uint32_t>;  // the 84 bits of a glyph

inline glyphkey keyof(const fontrecord& r) {
    return {uint64_t(r.bitmap[0]) | uint64_t(r.bitmap[1]) << 32, r.bitmap[2]};
}

inline int preference(uint32_t c) {
    if ((c >= 0x0400 && c <= 0x045F) || c == 0x2212) return 0;
    if (c >= 0x0020 && c <= 0x007E) return 1;
    if (c < 0x0020 || (c >= 0x007F && c <= 0x009F)) return 3;
    return 2;
}

inline bool isdigit(char16_t c) { return c >= u'0' && c <= u'9'; }
inline bool isletter(char16_t c) {
    return (c >= 0x0400 && c <= 0x045F) || (c >= u'A' && c <= u'Z') || (c >= u'a' && c <= u'z');
}

// Bitmap to the code units that carry it, the preferred one first.
inline const std::map<glyphkey, std::u16string>& readtable() {
    static const std::map<glyphkey, std::u16string> table = [] {
        std::map<glyphkey, std::u16string> t;
        for (int i = 1; i < fontrecords - 1; ++i) {
            const char16_t c = char16_t(rawfont[i].code);
            std::u16string& codes = t[keyof(rawfont[i])];
            size_t at = 0;
            while (at < codes.size() && preference(codes[at]) <= preference(c)) ++at;
            codes.insert(at, 1, c);
        }
        return t;
    }();
    return table;
}

// The code units that cell (line, column) may hold, the preferred first;
// empty when the cell holds no glyph or lies outside the frame.
inline std::u16string cellcandidates(int line, int column, textbackground mode) {
    const int top = texttop + glyphheight * line;
    const int left = glyphwidth * column;
    if (line < 0 || column < 0 || top + glyphheight > height || left + glyphwidth > width) return u"";
    uint32_t words[3] = {0, 0, 0};
    for (int b = 0; b < glyphwidth * glyphheight; ++b) {
        const uint32_t p = bitmapdata[size_t(top + b / glyphwidth) * size_t(width) + size_t(left + b % glyphwidth)];
        if (p == 0x00FFFFFFu)
            words[b / 32] |= 1u << (b % 32);
        else if (mode == opaque && p != 0)
            return u"";
    }
    const auto& table = readtable();
    auto it = table.find({uint64_t(words[0]) | uint64_t(words[1]) << 32, words[2]});
    return it == table.end() ? u"" : it->second;
}

// The preferred reading of one cell, U+FFFF when it holds no glyph.
inline char16_t readcell(int line, int column, textbackground mode) {
    const std::u16string c = cellcandidates(line, column, mode);
    return c.empty() ? u'\uFFFF' : c[0];
}

// The text of a line, at most maxchars cells from the left edge, with the
// trailing blanks and unreadable cells removed.
inline std::u16string readtextline(int line, textbackground mode, int maxchars) {
    std::vector<std::u16string> cells;
    for (int j = 0; j < maxchars && glyphwidth * (j + 1) <= width; ++j) cells.push_back(cellcandidates(line, j, mode));
    std::u16string s;
    for (size_t j = 0; j < cells.size(); ++j) {
        if (cells[j].empty()) {
            s += u'\uFFFF';
            continue;
        }
        char16_t c = cells[j][0];
        size_t digit = 0;
        while (digit < cells[j].size() && !isdigit(cells[j][digit])) ++digit;
        if (digit < cells[j].size()) {
            const bool left = j > 0 && !cells[j - 1].empty() && isletter(cells[j - 1][0]);
            const bool right = j + 1 < cells.size() && !cells[j + 1].empty() && isletter(cells[j + 1][0]);
            if (!left && !right) c = cells[j][digit];
        }
        s += c;
    }
    while (!s.empty() && (s.back() == u' ' || s.back() == u'\uFFFF')) s.pop_back();
    return s;
}

}  // namespace textread

using textread::readcell;
using textread::readtextline;
