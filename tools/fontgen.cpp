// Builds the player's 6x14 font table from two bitmap fonts installed on
// the build machine and writes it as a C++ source file.
//
//   fontgen TERMINUS12.pcf.gz FIXED6x13.pcf.gz OUTPUT.cpp
//
// The primary source is Terminus 12 px (6x12): its rows map one to one onto
// rows 1 to 12 of our 14-row cell, capitals on rows 3 to 10 and the
// baseline under row 10. The secondary source is misc-fixed 6x13, used for
// what Terminus lacks; its capitals are one row taller, so one repeated row
// of the upper zone is dropped. Accented letters that Terminus lacks are
// composed from its base letter and an accent it draws elsewhere. A few glyphs follow fixed rules
// (blanks, the fallback block, the control pictures) and three carry exact
// bitmaps that the player's tests check.
//
// The fonts are read directly: gzip through zlib, then the PCF tables for
// metrics, bitmaps and encodings.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int cellrows = 14;
constexpr int cellcols = 6;

// One glyph of our font: row 0 at the top, bit k of a row is column k.
struct cell {
    std::array<uint8_t, cellrows> rows{};
};

// ---------------------------------------------------------------------
// Reading a PCF font

// One glyph of a source font: rows from the glyph's own top, bit k of a
// row is column k of the font's box (the left bearing already applied).
struct pcfglyph {
    int ascent = 0;   // rows above the baseline
    int descent = 0;  // rows below it
    std::vector<uint32_t> rows;
};

struct pcffont {
    std::string path;
    int ascent = 0;
    int descent = 0;
    std::map<uint32_t, pcfglyph> glyphs;
};

constexpr uint32_t pcfaccelerators = 1u << 1;
constexpr uint32_t pcfmetrics = 1u << 2;
constexpr uint32_t pcfbitmaps = 1u << 3;
constexpr uint32_t pcfencodings = 1u << 5;
constexpr uint32_t pcfbdfaccelerators = 1u << 8;
constexpr uint32_t pcfcompressedmetrics = 0x100;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "fontgen: %s\n", what.c_str());
    std::exit(1);
}

std::vector<uint8_t> readgzip(const std::string& path) {
    std::FILE* probe = std::fopen(path.c_str(), "rb");
    if (!probe)
        fail("font file " + path +
             " not found; install the Debian packages xfonts-terminus and xfonts-base "
             "(or point KRAVIK_FONT_TERMINUS / KRAVIK_FONT_FIXED at the files)");
    std::fclose(probe);
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) fail("cannot open " + path);
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    for (;;) {
        int n = gzread(f, buf, sizeof buf);
        if (n < 0) {
            gzclose(f);
            fail("cannot decompress " + path);
        }
        if (n == 0) break;
        data.insert(data.end(), buf, buf + n);
    }
    gzclose(f);
    return data;
}

// A reader over one PCF table; every table states its own byte order.
struct pcfreader {
    const std::vector<uint8_t>* data;
    size_t at;
    size_t end;
    bool bigendian;
    const std::string* path;
};

void need(const pcfreader& r, size_t n) {
    if (r.at + n > r.end) fail("truncated PCF table in " + *r.path);
}

uint32_t getle32(const std::vector<uint8_t>& d, size_t at) {
    return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}

uint32_t get32(pcfreader& r) {
    need(r, 4);
    const auto& d = *r.data;
    uint32_t v =
        r.bigendian ? (uint32_t(d[r.at]) << 24 | uint32_t(d[r.at + 1]) << 16 | uint32_t(d[r.at + 2]) << 8 | d[r.at + 3])
                    : getle32(d, r.at);
    r.at += 4;
    return v;
}

uint16_t get16(pcfreader& r) {
    need(r, 2);
    const auto& d = *r.data;
    uint16_t v = r.bigendian ? uint16_t(d[r.at] << 8 | d[r.at + 1]) : uint16_t(d[r.at] | d[r.at + 1] << 8);
    r.at += 2;
    return v;
}

uint8_t get8(pcfreader& r) {
    need(r, 1);
    return (*r.data)[r.at++];
}

struct pcftable {
    uint32_t format = 0;
    size_t offset = 0;
    size_t size = 0;
    bool present = false;
};

// Opens table `type`: returns a reader positioned after the format word.
pcfreader opentable(const std::vector<uint8_t>& d, const pcftable& t, const std::string& path, uint32_t& format) {
    if (!t.present) fail("missing PCF table in " + path);
    if (t.offset + 4 > d.size() || t.size < 4) fail("bad PCF table bounds in " + path);
    format = getle32(d, t.offset);
    // Some fonts state a table size that runs past the end of the file;
    // reading stops at whichever end comes first.
    size_t end = std::min(t.offset + t.size, d.size());
    return pcfreader{&d, t.offset + 4, end, (format & 4) != 0, &path};
}

struct pcfmetric {
    int lsb, rsb, width, ascent, descent;
};

pcffont readpcf(const std::string& path) {
    std::vector<uint8_t> d = readgzip(path);
    if (d.size() < 8 || std::memcmp(d.data(), "\1fcp", 4) != 0) fail(path + " is not a PCF font");
    uint32_t count = getle32(d, 4);
    if (count > 64 || 8 + 16 * size_t(count) > d.size()) fail("bad PCF table directory in " + path);
    std::map<uint32_t, pcftable> tables;
    for (uint32_t i = 0; i < count; ++i) {
        size_t at = 8 + 16 * size_t(i);
        pcftable t;
        uint32_t type = getle32(d, at);
        t.format = getle32(d, at + 4);
        t.size = getle32(d, at + 8);
        t.offset = getle32(d, at + 12);
        t.present = true;
        tables[type] = t;
    }

    pcffont font;
    font.path = path;
    uint32_t format = 0;

    // Font ascent and descent from the accelerators.
    {
        const pcftable& t = tables.count(pcfbdfaccelerators) ? tables[pcfbdfaccelerators] : tables[pcfaccelerators];
        pcfreader r = opentable(d, t, path, format);
        for (int i = 0; i < 8; ++i) get8(r);
        font.ascent = int32_t(get32(r));
        font.descent = int32_t(get32(r));
    }

    // Metrics.
    std::vector<pcfmetric> metrics;
    {
        pcfreader r = opentable(d, tables[pcfmetrics], path, format);
        if (format & pcfcompressedmetrics) {
            uint32_t n = get16(r);
            for (uint32_t i = 0; i < n; ++i) {
                pcfmetric m;
                m.lsb = get8(r) - 0x80;
                m.rsb = get8(r) - 0x80;
                m.width = get8(r) - 0x80;
                m.ascent = get8(r) - 0x80;
                m.descent = get8(r) - 0x80;
                metrics.push_back(m);
            }
        } else {
            uint32_t n = get32(r);
            if (n > 1000000) fail("bad metrics count in " + path);
            for (uint32_t i = 0; i < n; ++i) {
                pcfmetric m;
                m.lsb = int16_t(get16(r));
                m.rsb = int16_t(get16(r));
                m.width = int16_t(get16(r));
                m.ascent = int16_t(get16(r));
                m.descent = int16_t(get16(r));
                get16(r);
                metrics.push_back(m);
            }
        }
    }

    // Bitmaps.
    std::vector<pcfglyph> glyphs(metrics.size());
    {
        pcfreader r = opentable(d, tables[pcfbitmaps], path, format);
        uint32_t n = get32(r);
        if (n != metrics.size()) fail("bitmap and metrics counts differ in " + path);
        std::vector<uint32_t> offsets(n);
        for (auto& o : offsets) o = get32(r);
        uint32_t sizes[4];
        for (auto& s : sizes) s = get32(r);
        int padbytes = 1 << (format & 3);
        int scanunit = 1 << ((format >> 4) & 3);
        bool msbbits = (format & 8) != 0;
        bool msbbytes = (format & 4) != 0;
        size_t base = r.at;
        size_t total = sizes[format & 3];
        if (base + total > r.end) fail("truncated bitmaps in " + path);
        for (uint32_t g = 0; g < n; ++g) {
            const pcfmetric& m = metrics[g];
            int w = m.rsb - m.lsb;
            int h = m.ascent + m.descent;
            if (w < 0 || h < 0 || w > 32) fail("glyph too wide in " + path);
            int rowbytes = (w + 7) / 8;
            rowbytes = (rowbytes + padbytes - 1) / padbytes * padbytes;
            pcfglyph& out = glyphs[g];
            out.ascent = m.ascent;
            out.descent = m.descent;
            for (int y = 0; y < h; ++y) {
                size_t rowstart = base + offsets[g] + size_t(y) * rowbytes;
                if (rowstart + rowbytes > base + total) fail("glyph outside the bitmap table in " + path);
                std::vector<uint8_t> row(d.begin() + rowstart, d.begin() + rowstart + rowbytes);
                // Bring the row to most-significant-bit-first, bytes in order.
                if (!msbbits)
                    for (auto& b : row) {
                        uint8_t v = 0;
                        for (int k = 0; k < 8; ++k)
                            if (b & (1 << k)) v |= uint8_t(0x80 >> k);
                        b = v;
                    }
                if (msbbits != msbbytes && scanunit > 1)
                    for (size_t s = 0; s + scanunit <= row.size(); s += scanunit)
                        for (int a = 0, z = scanunit - 1; a < z; ++a, --z) std::swap(row[s + a], row[s + z]);
                uint32_t bits = 0;
                for (int x = 0; x < w; ++x)
                    if (row[x / 8] & (0x80 >> (x % 8))) {
                        int col = m.lsb + x;
                        if (col < 0 || col >= 32) fail("glyph ink outside the box in " + path);
                        bits |= 1u << col;
                    }
                out.rows.push_back(bits);
            }
        }
    }

    // Encodings: code point to glyph index.
    {
        pcfreader r = opentable(d, tables[pcfencodings], path, format);
        int minb2 = int16_t(get16(r));
        int maxb2 = int16_t(get16(r));
        int minb1 = int16_t(get16(r));
        int maxb1 = int16_t(get16(r));
        get16(r);  // default character
        for (int b1 = minb1; b1 <= maxb1; ++b1)
            for (int b2 = minb2; b2 <= maxb2; ++b2) {
                uint16_t index = get16(r);
                if (index == 0xFFFF) continue;
                if (index >= glyphs.size()) fail("bad encoding entry in " + path);
                font.glyphs[uint32_t(b1 << 8 | b2)] = glyphs[index];
            }
    }
    return font;
}

// ---------------------------------------------------------------------
// The code units of the table

// Runs of supported code units, inclusive.
constexpr uint32_t supportedruns[][2] = {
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

constexpr int glyphcount = 1258;

// ---------------------------------------------------------------------
// Fixed glyphs, given as the three bitmap words of a record.

cell fromwords(uint32_t w0, uint32_t w1, uint32_t w2) {
    cell g;
    uint32_t words[3] = {w0, w1, w2};
    for (int b = 0; b < cellrows * cellcols; ++b)
        if (words[b / 32] >> (b % 32) & 1) g.rows[b / 6] |= uint8_t(1 << (b % 6));
    return g;
}

// The fallback glyph: a solid block in rows 3 to 11 with a question mark
// left clear inside it; and the two glyphs whose bitmaps are fixed.
const cell fallbackglyph = fromwords(0x5F7C0000u, 0xF6DF6D76u, 0x0000007Du);
const cell capitala = fromwords(0x84100000u, 0x145F44A2u, 0x00000001u);
const cell digitzero = fromwords(0x51380000u, 0xE4535556u, 0x00000000u);

// ---------------------------------------------------------------------
// Taking glyphs from the sources

const pcffont* terminus = nullptr;
const pcffont* fixed = nullptr;

// Column bits of a source row that fall outside our 6 columns.
bool widerthancell(const pcfglyph& g) {
    for (uint32_t r : g.rows)
        if (r >> cellcols) return true;
    return false;
}

// Terminus: 12 rows, baseline under its row 9, so its row y is our row y+1.
bool fromterminus(uint32_t c, cell& out) {
    auto it = terminus->glyphs.find(c);
    if (it == terminus->glyphs.end()) return false;
    const pcfglyph& g = it->second;
    if (widerthancell(g)) return false;
    cell result;
    for (size_t i = 0; i < g.rows.size(); ++i) {
        int row = 11 - g.ascent + int(i);
        if (!g.rows[i]) continue;
        if (row < 0 || row >= cellrows) return false;
        result.rows[row] = uint8_t(g.rows[i]);
    }
    out = result;
    return true;
}

// misc-fixed 6x13 in its own 13-row box, baseline under its row 10.
bool fixedbox(uint32_t c, std::array<uint8_t, 13>& box) {
    auto it = fixed->glyphs.find(c);
    if (it == fixed->glyphs.end()) return false;
    const pcfglyph& g = it->second;
    if (widerthancell(g)) return false;
    box.fill(0);
    for (size_t i = 0; i < g.rows.size(); ++i) {
        int row = 11 - g.ascent + int(i);
        if (!g.rows[i]) continue;
        if (row < 0 || row >= 13) return false;
        box[row] = uint8_t(g.rows[i]);
    }
    return true;
}

// Chooses the row of a 6x13 glyph to drop so that its upper zone (rows 2
// to 10, nine rows for a capital) fits our eight rows 3 to 10: a row that
// repeats its neighbour, at the top of the glyph if possible, so that the
// x-height zone (rows 5 to 10) keeps its shape.
int fixeddroprow(const std::array<uint8_t, 13>& box) {
    for (int y = 2; y <= 4; ++y)
        if (box[y] && box[y] == box[y + 1]) return y;
    bool tall = box[2] || box[3] || box[4];
    if (tall)
        for (int y = 5; y <= 9; ++y)
            if (box[y] && box[y] == box[y + 1]) return y;
    for (int y = 2; y <= 4; ++y)
        if (!box[y]) return y;
    for (int y = 2; y <= 9; ++y)
        if (box[y] == box[y + 1]) return y;
    return 2;
}

bool fromfixed(uint32_t c, cell& out) {
    std::array<uint8_t, 13> box;
    if (!fixedbox(c, box)) return false;
    int drop = fixeddroprow(box);
    cell result;
    for (int y = 0; y < 13; ++y) {
        if (y == drop) continue;
        result.rows[y < drop ? y + 1 : y] |= box[y];
    }
    out = result;
    return true;
}

// ---------------------------------------------------------------------
// Rules

// The pictures that code page 437 shows for the control bytes 0x01 to 0x1F
// and 0x7F, by the Unicode characters that carry the same pictures.
constexpr uint32_t controlpictures[32] = {
    0x0000, 0x263A, 0x263B, 0x2665, 0x2666, 0x2663, 0x2660, 0x2022, 0x25D8, 0x25CB, 0x25D9,
    0x2642, 0x2640, 0x266A, 0x266B, 0x263C, 0x25BA, 0x25C4, 0x2195, 0x203C, 0x00B6, 0x00A7,
    0x25AC, 0x21A8, 0x2191, 0x2193, 0x2192, 0x2190, 0x221F, 0x2194, 0x25B2, 0x25BC,
};
constexpr uint32_t deletepicture = 0x2302;

uint8_t lightshaderow(int r) { return r % 2 ? 0x00 : (r % 4 ? 0x2A : 0x15); }

// Block elements, drawn on the whole cell so that they join in all four
// directions.
bool blockelement(uint32_t c, cell& out) {
    cell g;
    auto fill = [&](int r0, int r1, uint8_t cols) {
        for (int r = r0; r <= r1; ++r) g.rows[r] = cols;
    };
    switch (c) {
        case 0x2580: fill(0, 6, 0x3F); break;   // upper half
        case 0x2584: fill(7, 13, 0x3F); break;  // lower half
        case 0x2588: fill(0, 13, 0x3F); break;  // full block
        case 0x258C: fill(0, 13, 0x07); break;  // left half
        case 0x2590: fill(0, 13, 0x38); break;  // right half
        case 0x2591:                            // light shade: one pixel in four
            for (int r = 0; r < cellrows; ++r) g.rows[r] = lightshaderow(r);
            break;
        case 0x2592:  // medium shade: a checkerboard
            for (int r = 0; r < cellrows; ++r) g.rows[r] = r % 2 ? 0x2A : 0x15;
            break;
        case 0x2593:  // dark shade: the light shade inverted
            for (int r = 0; r < cellrows; ++r) g.rows[r] = uint8_t(~lightshaderow(r) & 0x3F);
            break;
        default: return false;
    }
    out = g;
    return true;
}

// Box drawing: the source draws a 12-row cell; the top and bottom rows are
// repeated so that vertical strokes run from edge to edge of our 14 rows.
bool boxdrawing(uint32_t c, cell& out) {
    if (c < 0x2500 || c > 0x257F) return false;
    cell g;
    if (!fromterminus(c, g) && !fromfixed(c, g)) return false;
    g.rows[0] = g.rows[1];
    g.rows[13] = g.rows[12];
    out = g;
    return true;
}

// Accented letters that Terminus lacks, composed from its own base letter
// and the accent of a letter it has: the accent is what the donor draws
// above its base letter's top row. (Lower-case letters with an ascender
// have no room above and keep the 6x13 drawing, which sets the accent
// beside the stem.)
struct composition {
    uint32_t code;
    uint32_t base;
    uint32_t donor;
    uint32_t donorbase;
};

constexpr composition compositions[] = {
    {0x1E02, 'B', 0x017B, 'Z'}, {0x1E0A, 'D', 0x017B, 'Z'}, {0x1E1E, 'F', 0x017B, 'Z'}, {0x1E56, 'P', 0x017B, 'Z'},
    {0x1E60, 'S', 0x017B, 'Z'}, {0x1E6A, 'T', 0x017B, 'Z'}, {0x1E57, 'p', 0x017C, 'z'}, {0x1E61, 's', 0x017C, 'z'},
    {0x021E, 'H', 0x010C, 'C'}, {0x1E80, 'W', 0x00C0, 'A'}, {0x1E82, 'W', 0x00C1, 'A'}, {0x1E84, 'W', 0x00C4, 'A'},
    {0x1E81, 'w', 0x00E0, 'a'}, {0x1E83, 'w', 0x00E1, 'a'}, {0x1E85, 'w', 0x00E4, 'a'}, {0x1EF2, 'Y', 0x00C0, 'A'},
    {0x1EF3, 'y', 0x00E0, 'a'},
};

int toprow(const cell& g) {
    for (int r = 0; r < cellrows; ++r)
        if (g.rows[r]) return r;
    return cellrows;
}

bool composed(uint32_t c, cell& out) {
    for (const composition& m : compositions) {
        if (m.code != c) continue;
        cell base, donor, donorbase;
        if (!fromterminus(m.base, base) || !fromterminus(m.donor, donor) || !fromterminus(m.donorbase, donorbase))
            return false;
        const int limit = std::min(toprow(donorbase), toprow(base));
        for (int r = 0; r < limit; ++r) base.rows[r] |= uint8_t(donor.rows[r] & ~donorbase.rows[r]);
        if (toprow(base) < 1) return false;
        out = base;
        return true;
    }
    return false;
}

// The low line and the long dashes join their right-hand neighbour: a
// stroke that spans columns 0 to 4 is carried on into column 5.
bool joinsright(uint32_t c) { return c == 0x005F || c == 0x2014 || c == 0x2015 || c == 0x2017; }

void extendright(cell& g) {
    for (uint8_t& row : g.rows)
        if ((row & 0x1F) == 0x1F) row |= 0x20;
}

// ---------------------------------------------------------------------

std::map<uint32_t, cell> table;
std::map<std::string, int> origins;

cell makeglyph(uint32_t c);

cell pictureof(uint32_t twin) {
    cell g;
    if (!fromterminus(twin, g) && !fromfixed(twin, g)) fail("no picture for a control code");
    return g;
}

cell makeglyph(uint32_t c) {
    cell g;
    if (c == 0x0000 || c == 0x0020 || c == 0x00A0) {
        ++origins["blank"];
        return g;
    }
    if (c == 0x0041 || c == 0x0410 || c == 0x0391) {
        ++origins["fixed"];
        return capitala;
    }
    if (c == 0x0030) {
        ++origins["fixed"];
        return digitzero;
    }
    if (c >= 0x0080 && c <= 0x009F) {
        ++origins["fallback"];
        return fallbackglyph;
    }
    if (c < 0x0020) {
        ++origins["control picture"];
        return pictureof(controlpictures[c]);
    }
    if (c == 0x007F) {
        ++origins["control picture"];
        return pictureof(deletepicture);
    }
    if (blockelement(c, g)) {
        ++origins["block rule"];
        return g;
    }
    if (boxdrawing(c, g)) {
        ++origins["box drawing"];
        return g;
    }
    if (c == 0xF001 || c == 0xF002) {
        // Private-use fi and fl ligatures.
        ++origins["ligature copy"];
        uint32_t twin = c == 0xF001 ? 0xFB01 : 0xFB02;
        if (fromterminus(twin, g) || fromfixed(twin, g)) return g;
        fail("no fi/fl ligature in the sources");
    }
    if (c == 0x2329 || c == 0x232A) {
        ++origins["angle bracket copy"];
        uint32_t twin = c == 0x2329 ? 0x27E8 : 0x27E9;
        if (fromterminus(twin, g) || fromfixed(twin, g)) return g;
        fail("no angle brackets in the sources");
    }
    if (fromterminus(c, g)) {
        ++origins["terminus"];
        return g;
    }
    if (composed(c, g)) {
        ++origins["composed"];
        return g;
    }
    if (fromfixed(c, g)) {
        ++origins["fixed6x13"];
        return g;
    }
    ++origins["missing"];
    std::fprintf(stderr, "fontgen: no glyph for U+%04X\n", unsigned(c));
    return fallbackglyph;
}

void bitmapwords(const cell& g, uint32_t words[3]) {
    words[0] = words[1] = words[2] = 0;
    for (int r = 0; r < cellrows; ++r)
        for (int k = 0; k < cellcols; ++k)
            if (g.rows[r] >> k & 1) {
                int b = r * 6 + k;
                words[b / 32] |= 1u << (b % 32);
            }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: fontgen TERMINUS12.pcf.gz FIXED6x13.pcf.gz OUTPUT.cpp\n");
        return 2;
    }
    pcffont primary = readpcf(argv[1]);
    pcffont secondary = readpcf(argv[2]);
    if (primary.ascent + primary.descent != 12 || primary.ascent != 10)
        fail(std::string(argv[1]) + " is not a 12-pixel Terminus font (ascent 10, descent 2)");
    if (secondary.ascent + secondary.descent != 13 || secondary.ascent != 11)
        fail(std::string(argv[2]) + " is not the 6x13 fixed font (ascent 11, descent 2)");
    terminus = &primary;
    fixed = &secondary;

    for (const auto& run : supportedruns)
        for (uint32_t c = run[0]; c <= run[1]; ++c) {
            cell g = makeglyph(c);
            if (joinsright(c)) extendright(g);
            table[c] = g;
        }
    if (int(table.size()) != glyphcount) fail("the list of code units does not hold 1258 entries");

    std::string text;
    text += "// Generated by tools/fontgen.cpp from Terminus 12 px (SIL Open Font License 1.1)\n";
    text += "// and misc-fixed 6x13 (public domain). Do not edit.\n";
    text += "#include \"draw/font.h\"\n\n";
    text += "const fontrecord rawfont[fontrecords] = {\n";
    char line[128];
    uint32_t words[3];
    bitmapwords(fallbackglyph, words);
    std::snprintf(line, sizeof line, "    {0xFFFFFFFFu, {0x%08Xu, 0x%08Xu, 0x%08Xu}},\n", words[0], words[1], words[2]);
    text += line;
    for (const auto& [c, g] : table) {
        bitmapwords(g, words);
        std::snprintf(line, sizeof line, "    {0x%04Xu, {0x%08Xu, 0x%08Xu, 0x%08Xu}},\n", unsigned(c), words[0],
                      words[1], words[2]);
        text += line;
    }
    text += "    {0x0000u, {0x00000000u, 0x00000000u, 0x00000000u}},\n";
    text += "};\n";

    std::string temp = std::string(argv[3]) + ".tmp";
    std::FILE* f = std::fopen(temp.c_str(), "wb");
    if (!f) fail("cannot write " + temp);
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    if (!ok || std::rename(temp.c_str(), argv[3]) != 0) fail("cannot write " + std::string(argv[3]));

    if (std::getenv("KRAVIK_FONTGEN_REPORT"))
        for (const auto& [origin, n] : origins)
            std::fprintf(stderr, "fontgen: %4d glyphs from %s\n", n, origin.c_str());
    return origins.count("missing") ? 1 : 0;
}
