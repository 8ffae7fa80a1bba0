/*
 * Blanks the shared frame, then draws the given rate and a line of key hints over it.
 */
#include <algorithm>
#include <string>
#include <vector>

#include "core/globals.h"
#include "draw/numbers.h"
#include "draw/textrender.h"
#include "screens/screens.h"

void fpsselectrender(int32_t rate) {
    // Clears the whole frame before the text, so nothing of the previous picture stays around the
    // lines.
    std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00000000u);
    std::vector<std::u16string> lines;
    lines.push_back(stringify(rate) + u" кадров в секунду");
    lines.push_back(u"\u2191\u2193 для настройки кадров в секунду, введите для начала");
    textrender(lines, opaque);
}
