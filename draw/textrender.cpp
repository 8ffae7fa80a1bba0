#include "draw/textrender.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "core/globals.h"
#include "draw/font.h"

namespace {

// The six pixel bits of row r of a glyph, column 0 in bit 0.
inline uint32_t glyphrow(uint64_t low, uint32_t high, int r) {
    int shift = 6 * r;
    if (shift + 6 <= 64) return uint32_t(low >> shift) & 63u;
    if (shift >= 64) return (high >> (shift - 64)) & 63u;
    return uint32_t((low >> shift) | (uint64_t(high) << (64 - shift))) & 63u;
}

}  // namespace

// Draws every pixel of every cell: ink white, the rest black (opaque) or
// halved (shaded). Pixels that fall outside the frame are skipped, so a
// line longer than 106 characters or a list of more than 33 lines never
// writes outside the back buffer.
void textrender(const std::vector<std::u16string>& lines, textbackground mode) {
    if (width <= 0) return;
    const int rowsavailable =
        static_cast<int>(std::min<size_t>(size_t(std::max(height, 0)), bitmapdata.size() / size_t(width)));
    uint32_t* frame = bitmapdata.data();
    for (size_t i = 0; i < lines.size(); ++i) {
        const long top = texttop + glyphheight * static_cast<long>(i);
        if (top >= rowsavailable) break;
        const int rows = static_cast<int>(std::min<long>(glyphheight, rowsavailable - top));
        const std::u16string& line = lines[i];
        for (size_t j = 0; j < line.size(); ++j) {
            const long left = glyphwidth * static_cast<long>(j);
            if (left >= width) break;
            const int cols = static_cast<int>(std::min<long>(glyphwidth, width - left));
            const fontrecord& g = rawfont[findglyph(line[j])];
            const uint64_t low = uint64_t(g.bitmap[0]) | uint64_t(g.bitmap[1]) << 32;
            uint32_t* p = frame + top * width + left;
            for (int r = 0; r < rows; ++r, p += width) {
                const uint32_t bits = glyphrow(low, g.bitmap[2], r);
                if (mode == opaque) {
                    for (int k = 0; k < cols; ++k) p[k] = (bits >> k & 1u) ? 0x00FFFFFFu : 0x00000000u;
                } else {
                    for (int k = 0; k < cols; ++k) p[k] = (bits >> k & 1u) ? 0x00FFFFFFu : (p[k] >> 1) & 0x007F7F7Fu;
                }
            }
        }
    }
}
