// The built-in 6x14 bitmap font.
#pragma once

#include <cstdint>

struct fontrecord {
    uint32_t code;       // UTF-16 code unit; 0xFFFFFFFF in record 0
    uint32_t bitmap[3];  // 84 pixel bits, bit b = row b / 6, column b % 6
};

constexpr int fontrecords = 1260;
extern const fontrecord rawfont[fontrecords];

// Index of the record that draws c, or 0 (the fallback glyph).
int findglyph(uint16_t c);
