#include "render/picture.h"

#include <cstring>

#include "core/globals.h"

namespace {

// With weights Kr = 0.2126, Kg = 0.7152, Kb = 0.0722 (in ten-thousandths
// 2126, 7152, 722) and E'R, E'G, E'B = R, G, B / 255:
//   Y' = 16 + 219 (Kr R + Kg G + Kb B) / 255
//      = 16 + 219 m / 2550000,            m  = 2126 R + 7152 G + 722 B
//   Cb = 128 + 224 (B - Y) / (2 (1 - Kb)) / 255
//      = 128 + 224 nb / (18556 x 255),    nb = 9278 B - 2126 R - 7152 G
//   Cr = 128 + 224 (R - Y) / (2 (1 - Kr)) / 255
//      = 128 + 224 nr / (15748 x 255),    nr = 7874 R - 7152 G - 722 B
// A chroma sample is the mean of four pixels: the sum of their numerators
// over four times the denominator. Each value is floor(exact + 1/2),
// computed on positive integers.
constexpr int64_t lumadenominator = 2550000;
constexpr int64_t cbdenominator = 4 * 18556 * 255;
constexpr int64_t crdenominator = 4 * 15748 * 255;

inline int32_t red(uint32_t p) { return static_cast<int32_t>(p >> 16 & 0xFF); }
inline int32_t green(uint32_t p) { return static_cast<int32_t>(p >> 8 & 0xFF); }
inline int32_t blue(uint32_t p) { return static_cast<int32_t>(p & 0xFF); }

inline int32_t cbnumerator(uint32_t p) { return 9278 * blue(p) - 2126 * red(p) - 7152 * green(p); }
inline int32_t crnumerator(uint32_t p) { return 7874 * red(p) - 7152 * green(p) - 722 * blue(p); }

inline uint8_t luma(uint32_t p) {
    const int64_t m = 2126 * red(p) + 7152 * green(p) + 722 * blue(p);
    return static_cast<uint8_t>((16 * lumadenominator + lumadenominator / 2 + 219 * m) / lumadenominator);
}

// From the sum of four numerators.
inline uint8_t cbfromsum(int64_t sum) {
    return static_cast<uint8_t>((128 * cbdenominator + cbdenominator / 2 + 224 * sum) / cbdenominator);
}
inline uint8_t crfromsum(int64_t sum) {
    return static_cast<uint8_t>((128 * crdenominator + crdenominator / 2 + 224 * sum) / crdenominator);
}

// The three values of one pixel packed as Y' | Cb << 8 | Cr << 16.
uint32_t convertpixel(uint32_t p) {
    const int64_t n4 = 4;
    return uint32_t(luma(p)) | uint32_t(cbfromsum(n4 * cbnumerator(p))) << 8 |
           uint32_t(crfromsum(n4 * crnumerator(p))) << 16;
}

// A frame has few distinct colours, mostly in runs: the last pixel's
// values are reused while the colour repeats, and other colours are looked
// up in a small direct-mapped table of those seen (key: the pixel + 1, so
// that 0 marks an empty entry).
constexpr int32_t cachebits = 12;

void convertrow(const uint32_t* from, int32_t count, std::vector<uint64_t>& cache, uint8_t* l, uint8_t* b, uint8_t* c) {
    if (cache.size() != size_t(1) << cachebits) cache.assign(size_t(1) << cachebits, 0);
    uint64_t* table = cache.data();
    uint32_t last = ~from[0] & 0xFFFFFF;
    uint32_t value = convertpixel(last);
    for (int32_t x = 0; x < count; ++x) {
        const uint32_t p = from[x] & 0xFFFFFF;
        if (p != last) {
            last = p;
            uint64_t& entry = table[(p * 2654435761u) >> (32 - cachebits)];
            if (entry >> 32 == p + 1) {
                value = static_cast<uint32_t>(entry);
            } else {
                value = convertpixel(p);
                entry = uint64_t(p + 1) << 32 | value;
            }
        }
        l[x] = static_cast<uint8_t>(value);
        b[x] = static_cast<uint8_t>(value >> 8);
        c[x] = static_cast<uint8_t>(value >> 16);
    }
}

constexpr uint8_t blackluma = 16;
constexpr uint8_t blackchroma = 128;

// The picture's rows and columns in the frame: [left, right) x [top, bottom).
struct placement {
    int32_t left, right, top, bottom;
};

placement placeof(const picturegeometry& g) {
    return {g.left, g.left + width * g.zoom, g.top, g.top + height * g.zoom};
}

// Fills the per-pixel values of the whole source frame, reusing the last
// pixel's while the colour repeats (most of the frame is runs of one
// colour). One extra entry per row, at column width, holds black for the
// border.
void preparepixels(const uint32_t* src, yuvscratch& s) {
    const size_t rowsize = static_cast<size_t>(width) + 1;
    const size_t count = rowsize * static_cast<size_t>(height);
    if (s.luma.size() != count) {
        s.luma.assign(count, blackluma);
        s.cb.assign(count, 0);
        s.cr.assign(count, 0);
    }
    for (int32_t r = 0; r < height; ++r) {
        const uint32_t* row = src + static_cast<size_t>(r) * width;
        const size_t base = static_cast<size_t>(r) * rowsize;
        if (r > 0 && std::memcmp(row, row - width, static_cast<size_t>(width) * sizeof(uint32_t)) == 0) {
            std::memcpy(&s.luma[base], &s.luma[base - rowsize], static_cast<size_t>(width));
            std::memcpy(&s.cb[base], &s.cb[base - rowsize], static_cast<size_t>(width) * sizeof(int32_t));
            std::memcpy(&s.cr[base], &s.cr[base - rowsize], static_cast<size_t>(width) * sizeof(int32_t));
            continue;
        }
        uint32_t last = ~row[0];
        uint8_t l = 0;
        int32_t cbn = 0, crn = 0;
        for (int32_t c = 0; c < width; ++c) {
            const uint32_t p = row[c] & 0xFFFFFF;
            if (p != last) {
                last = p;
                l = luma(p);
                cbn = cbnumerator(p);
                crn = crnumerator(p);
            }
            s.luma[base + c] = l;
            s.cb[base + c] = cbn;
            s.cr[base + c] = crn;
        }
    }
}

// Writes each of the width values n times.
template <int32_t n>
void expand(const uint8_t* __restrict values, uint8_t* __restrict out) {
    if constexpr (n == 1) {
        std::memcpy(out, values, static_cast<size_t>(width));
    } else {
        for (int32_t x = 0; x < width; ++x) {
            for (int32_t k = 0; k < n; ++k) out[n * x + k] = values[x];
        }
    }
}

// Even zoom and an even corner: every 2x2 block of the frame lies within
// one source pixel or within the border, so its chroma is that pixel's.
// Each source row is converted straight into the first frame row it
// covers (and the first chroma row), the other rows are copies.
template <int32_t zoom>
void fastyuv(const uint32_t* src, const picturegeometry& g, yuvscratch& s, uint8_t* y, ptrdiff_t ystride, uint8_t* cb,
             ptrdiff_t cbstride, uint8_t* cr, ptrdiff_t crstride) {
    constexpr int32_t half = zoom / 2;
    s.luma.resize(static_cast<size_t>(width));
    s.cbbytes.resize(static_cast<size_t>(width));
    s.crbytes.resize(static_cast<size_t>(width));
    uint8_t* l = s.luma.data();
    uint8_t* b = s.cbbytes.data();
    uint8_t* c = s.crbytes.data();
    const placement p = placeof(g);
    const size_t fw = static_cast<size_t>(g.framewidth);
    const size_t cw = fw / 2;
    const int32_t cleft = p.left / 2;
    for (int32_t row = 0; row < p.top; ++row) std::memset(y + row * ystride, blackluma, fw);
    for (int32_t row = p.bottom; row < g.frameheight; ++row) std::memset(y + row * ystride, blackluma, fw);
    for (int32_t row = 0; row < p.top / 2; ++row) {
        std::memset(cb + row * cbstride, blackchroma, cw);
        std::memset(cr + row * crstride, blackchroma, cw);
    }
    for (int32_t row = p.bottom / 2; row < g.frameheight / 2; ++row) {
        std::memset(cb + row * cbstride, blackchroma, cw);
        std::memset(cr + row * crstride, blackchroma, cw);
    }
    for (int32_t r = 0; r < height; ++r) {
        const uint32_t* from = src + static_cast<size_t>(r) * width;
        const int32_t first = p.top + r * zoom;
        uint8_t* yrow = y + first * ystride;
        uint8_t* cbrow = cb + first / 2 * cbstride;
        uint8_t* crrow = cr + first / 2 * crstride;
        std::memset(yrow, blackluma, static_cast<size_t>(p.left));
        std::memset(yrow + p.right, blackluma, fw - static_cast<size_t>(p.right));
        std::memset(cbrow, blackchroma, static_cast<size_t>(cleft));
        std::memset(cbrow + p.right / 2, blackchroma, cw - static_cast<size_t>(p.right / 2));
        std::memset(crrow, blackchroma, static_cast<size_t>(cleft));
        std::memset(crrow + p.right / 2, blackchroma, cw - static_cast<size_t>(p.right / 2));
        // A row like the one above (most rows of the roll and of the
        // keyboard are) gives the same values: copied, not converted.
        if (r > 0 && std::memcmp(from, from - width, static_cast<size_t>(width) * sizeof(uint32_t)) == 0) {
            std::memcpy(yrow + p.left, yrow + p.left - zoom * ystride, static_cast<size_t>(width * zoom));
            std::memcpy(cbrow + cleft, cbrow + cleft - half * cbstride, static_cast<size_t>(width * half));
            std::memcpy(crrow + cleft, crrow + cleft - half * crstride, static_cast<size_t>(width * half));
        } else {
            convertrow(from, width, s.cache, l, b, c);
            expand<zoom>(l, yrow + p.left);
            expand<half>(b, cbrow + cleft);
            expand<half>(c, crrow + cleft);
        }
        for (int32_t k = 1; k < zoom; ++k) std::memcpy(yrow + k * ystride, yrow, fw);
        for (int32_t k = 1; k < half; ++k) {
            std::memcpy(cbrow + k * cbstride, cbrow, cw);
            std::memcpy(crrow + k * crstride, crrow, cw);
        }
    }
}

// Any zoom and corner: each frame column maps to a source column (or to
// the black entry at column width), each 2x2 block sums the numerators
// of its four pixels.
void generalyuv(const uint32_t* src, const picturegeometry& g, yuvscratch& s, uint8_t* y, ptrdiff_t ystride,
                uint8_t* cb, ptrdiff_t cbstride, uint8_t* cr, ptrdiff_t crstride) {
    preparepixels(src, s);
    const size_t rowsize = static_cast<size_t>(width) + 1;
    const placement p = placeof(g);
    s.columns.resize(static_cast<size_t>(g.framewidth));
    for (int32_t x = 0; x < g.framewidth; ++x) {
        s.columns[x] = x >= p.left && x < p.right ? (x - p.left) / g.zoom : width;
    }
    // A source row's offset, or -1 for a border row.
    auto rowof = [&](int32_t row) -> ptrdiff_t {
        if (row < p.top || row >= p.bottom) return -1;
        return static_cast<ptrdiff_t>((row - p.top) / g.zoom) * static_cast<ptrdiff_t>(rowsize);
    };
    // The border row: black at every column.
    const ptrdiff_t borderrow = static_cast<ptrdiff_t>(width);
    const int32_t* columns = s.columns.data();
    for (int32_t row = 0; row < g.frameheight; ++row) {
        uint8_t* out = y + row * ystride;
        const ptrdiff_t base = rowof(row);
        if (base < 0) {
            std::memset(out, blackluma, static_cast<size_t>(g.framewidth));
            continue;
        }
        const uint8_t* values = s.luma.data() + base;
        for (int32_t x = 0; x < g.framewidth; ++x) out[x] = values[columns[x]];
    }
    for (int32_t row = 0; row < g.frameheight / 2; ++row) {
        const ptrdiff_t b0 = rowof(2 * row), b1 = rowof(2 * row + 1);
        // A border row reads the black entry of row 0 at every column.
        const bool border0 = b0 < 0, border1 = b1 < 0;
        const int32_t* cb0 = s.cb.data() + (border0 ? 0 : b0);
        const int32_t* cb1 = s.cb.data() + (border1 ? 0 : b1);
        const int32_t* cr0 = s.cr.data() + (border0 ? 0 : b0);
        const int32_t* cr1 = s.cr.data() + (border1 ? 0 : b1);
        uint8_t* outb = cb + row * cbstride;
        uint8_t* outr = cr + row * crstride;
        for (int32_t x = 0; x < g.framewidth / 2; ++x) {
            const int32_t c0 = columns[2 * x], c1 = columns[2 * x + 1];
            const int32_t a0 = border0 ? borderrow : c0, a1 = border0 ? borderrow : c1;
            const int32_t d0 = border1 ? borderrow : c0, d1 = border1 ? borderrow : c1;
            outb[x] = cbfromsum(int64_t(cb0[a0]) + cb0[a1] + cb1[d0] + cb1[d1]);
            outr[x] = crfromsum(int64_t(cr0[a0]) + cr0[a1] + cr1[d0] + cr1[d1]);
        }
    }
}

}  // namespace

picturegeometry makegeometry(int32_t zoom, int32_t padwidth, int32_t padheight) {
    picturegeometry g;
    g.zoom = zoom;
    g.framewidth = padwidth > 0 ? padwidth : width * zoom;
    g.frameheight = padheight > 0 ? padheight : height * zoom;
    g.left = (g.framewidth - width * zoom) / 2;
    g.top = (g.frameheight - height * zoom) / 2;
    return g;
}

void composepicture(const uint32_t* src, const picturegeometry& g, uint32_t* out, ptrdiff_t stride) {
    const placement p = placeof(g);
    const size_t fw = static_cast<size_t>(g.framewidth);
    for (int32_t row = 0; row < g.frameheight; ++row) {
        uint32_t* line = out + row * stride;
        if (row < p.top || row >= p.bottom) {
            std::memset(line, 0, fw * sizeof(uint32_t));
            continue;
        }
        if ((row - p.top) % g.zoom != 0) {
            std::memcpy(line, line - stride, fw * sizeof(uint32_t));
            continue;
        }
        const uint32_t* from = src + static_cast<size_t>((row - p.top) / g.zoom) * width;
        std::memset(line, 0, static_cast<size_t>(p.left) * sizeof(uint32_t));
        uint32_t* at = line + p.left;
        if (g.zoom == 1) {
            std::memcpy(at, from, static_cast<size_t>(width) * sizeof(uint32_t));
            at += width;
        } else {
            for (int32_t c = 0; c < width; ++c) {
                for (int32_t k = 0; k < g.zoom; ++k) *at++ = from[c];
            }
        }
        std::memset(at, 0, static_cast<size_t>(line + fw - at) * sizeof(uint32_t));
    }
}

uint8_t lumaof(uint32_t rgb) { return luma(rgb); }

uint8_t cbof(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return cbfromsum(int64_t(cbnumerator(a)) + cbnumerator(b) + cbnumerator(c) + cbnumerator(d));
}

uint8_t crof(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
    return crfromsum(int64_t(crnumerator(a)) + crnumerator(b) + crnumerator(c) + crnumerator(d));
}

void picturetoyuv420(const uint32_t* src, const picturegeometry& g, yuvscratch& s, uint8_t* y, ptrdiff_t ystride,
                     uint8_t* cb, ptrdiff_t cbstride, uint8_t* cr, ptrdiff_t crstride) {
    if (g.left % 2 == 0 && g.top % 2 == 0) {
        switch (g.zoom) {
            case 2: return fastyuv<2>(src, g, s, y, ystride, cb, cbstride, cr, crstride);
            case 4: return fastyuv<4>(src, g, s, y, ystride, cb, cbstride, cr, crstride);
            case 6: return fastyuv<6>(src, g, s, y, ystride, cb, cbstride, cr, crstride);
            case 8: return fastyuv<8>(src, g, s, y, ystride, cb, cbstride, cr, crstride);
            default: break;
        }
    }
    generalyuv(src, g, s, y, ystride, cb, cbstride, cr, crstride);
}
