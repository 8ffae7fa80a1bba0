/*
 * Picks a whole-number zoom from the screen's usable height and enlarges a picture by such a
 * factor, widening each source row once and then copying it downwards.
 */
#include "core/zoom.h"

#include <cstring>

#include "core/globals.h"

int32_t zoom = 0;

int32_t autozoom(int64_t usableheight) {
    // With height 480 and 2160 usable rows, 2 passes (1920) and 3 fails (2880), so the result is
    // 2.
    int32_t n = 1;
    while (n < maxzoom && int64_t(height) * (n + 1) * 2 <= usableheight) ++n;
    return n;
}

void zoompicture(const uint32_t* source, int32_t w, int32_t h, int32_t n, uint8_t* target, ptrdiff_t targetpitch) {
    const size_t rowbytes = static_cast<size_t>(w) * static_cast<size_t>(n) * 4;
    for (int32_t y = 0; y < h; ++y) {
        const uint32_t* in = source + static_cast<size_t>(y) * static_cast<size_t>(w);
        uint8_t* first = target + static_cast<ptrdiff_t>(y) * n * targetpitch;
        // The first of the n rows pixel by pixel; the others are copies of it.
        uint32_t* out = reinterpret_cast<uint32_t*>(first);
        if (n == 1) {
            std::memcpy(out, in, rowbytes);
        } else if (n == 2) {
            for (int32_t x = 0; x < w; ++x) out[2 * x] = out[2 * x + 1] = in[x];
        } else {
            for (int32_t x = 0; x < w; ++x) {
                for (int32_t k = 0; k < n; ++k) out[x * n + k] = in[x];
            }
        }
        // Copies rowbytes rather than the whole pitch, so padding after a row stays untouched.
        for (int32_t k = 1; k < n; ++k) std::memcpy(first + k * targetpitch, first, rowbytes);
    }
}
