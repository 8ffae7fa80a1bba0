// The playback frame: the keyboard band lit by the current song frame, the
// roll of coming song frames falling toward it, and the statistics lines.
#include "screens/imagerender.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/globals.h"
#include "draw/colour.h"
#include "draw/numbers.h"
#include "draw/textrender.h"
#include "song/midi.h"
#include "song/song.h"

namespace {

constexpr int keycount = 128;
constexpr int keycolumns = 5;  // columns per key in the roll and the upper band
constexpr int bandrows = 40;   // the keyboard band at the bottom of the frame
constexpr int halfrows = bandrows / 2;

// Copies row `first` of the frame over the rows after it, up to `end`.
void repeatrow(uint32_t* frame, int first, int end) {
    const uint32_t* source = frame + static_cast<size_t>(first) * width;
    for (int r = first + 1; r < end; ++r) {
        std::memcpy(frame + static_cast<size_t>(r) * width, source, static_cast<size_t>(width) * sizeof(uint32_t));
    }
}

// Paints key k's five columns of one row.
inline void paintkey(uint32_t* row, int k, uint32_t pixel) {
    uint32_t* p = row + k * keycolumns;
    p[0] = pixel;
    p[1] = pixel;
    p[2] = pixel;
    p[3] = pixel;
    p[4] = pixel;
}

// The white key under column j of the lower half of the band: seven equal
// white keys in every 60 columns, centred under the 5-column keys above.
int lowerkey(int j) {
    // Position in white-key widths, rounded to the nearest white key (ties
    // to even), then back to the MIDI key of that white key.
    const float t = ((static_cast<float>(j) + 0.5f) / 5.0f - 2.5f) * 7.0f / 12.0f;
    const float w = std::nearbyint(t);
    const float k = w * 12.0f / 7.0f + 2.0f;
    return static_cast<int>(std::lrintf(k));
}

// The notes begun up to frame e: none before the song, all after it.
uint64_t notesupto(int64_t e) {
    if (e < 0) return 0;
    if (e < static_cast<int64_t>(song.size())) return song[static_cast<size_t>(e)].notecount;
    return notes_.load(std::memory_order_relaxed);
}

// The MIDI tick at frame e: 0 before the song, its length after it.
uint64_t tickat(int64_t e) {
    if (e < 0) return 0;
    if (e < static_cast<int64_t>(song.size())) return song[static_cast<size_t>(e)].tick;
    return totalticks;
}

}  // namespace

void imagerender(int32_t d) {
    uint32_t* const frame = bitmapdata.data();
    const int64_t frames = static_cast<int64_t>(song.size());
    const bool current = d >= 0 && d < frames;
    const float* const now = current ? song[static_cast<size_t>(d)].intensity : nullptr;
    const float loudest = maxsong;

    // Keyboard band, upper half: all 128 keys, 5 columns each.
    const int upper = height - bandrows;
    uint32_t* row = frame + static_cast<size_t>(upper) * width;
    for (int k = 0; k < keycount; ++k) {
        const uint8_t key = static_cast<uint8_t>(k);
        uint32_t pixel;
        if (current) {
            pixel = getkeycolour(key, now[k] / loudest);
        } else {
            pixel = getnotecolour(key) ? 0x000000u : 0xFFFFFFu;
        }
        paintkey(row, k, pixel);
    }
    repeatrow(frame, upper, upper + halfrows);

    // Keyboard band, lower half: the white keys only, about 60/7 columns
    // each. The colour is recomputed only where the key changes.
    const int lower = height - halfrows;
    row = frame + static_cast<size_t>(lower) * width;
    if (current) {
        int last = -1;
        uint32_t pixel = 0;
        for (int j = 0; j < width; ++j) {
            const int k = lowerkey(j);
            if (k != last) {
                pixel = getkeycolour(static_cast<uint8_t>(k), now[k] / loudest);
                last = k;
            }
            row[j] = pixel;
        }
    } else {
        std::fill_n(row, width, 0xFFFFFFu);
    }
    repeatrow(frame, lower, height);

    // Roll area: one block of `scale` rows per song frame, the frame d in
    // the block touching the band and later frames above it. The last
    // block is cut short at the band when `scale` does not divide the area.
    const int area = height - bandrows;
    const int blockrows = scale;
    for (int r = 0; r < area; r += blockrows) {
        const int64_t e = static_cast<int64_t>(d) + (area - 1 - r) / blockrows;
        const int end = std::min(r + blockrows, area);
        row = frame + static_cast<size_t>(r) * width;
        if (e >= 0 && e < frames) {
            const float* intensity = song[static_cast<size_t>(e)].intensity;
            for (int k = 0; k < keycount; ++k) {
                paintkey(row, k, static_cast<uint32_t>(intensitytosRGB(intensity[k] / loudest)) * 0x010101u);
            }
        } else {
            std::fill_n(row, width, 0x000000u);
        }
        repeatrow(frame, r, end);
    }

    // Statistics. Outside the song the running values read as before its
    // first frame (0) or after its last (the totals).
    const uint64_t notetotal = notes_.load(std::memory_order_relaxed);
    const int32_t tempo = current ? song[static_cast<size_t>(d)].tempo : 0;
    int32_t polyphony = 0;
    if (current) {
        // Any value but exact zero counts, NaN and the faintest included.
        for (int k = 0; k < keycount; ++k) polyphony += now[k] != 0.0f;
    }
    const uint64_t notesnow = notesupto(d);
    const uint64_t notesbefore = notesupto(static_cast<int64_t>(d) - framerate);
    const std::u16string rate = stringify(framerate);

    std::vector<std::u16string> lines;
    lines.reserve(11);
    lines.push_back(u"Ноты: " + stringify(notesnow) + u"/" + stringify(notetotal));
    lines.push_back(u"Ноты в секунду: " + stringify(static_cast<uint64_t>(notesnow - notesbefore)));
    lines.push_back(u"Кадр: " + stringify(d) + u"/" + stringify(static_cast<uint32_t>(frames)));
    lines.push_back(u"Аудио кадров в секунду: " + fpsstring(fps.load(std::memory_order_relaxed)) + u"/" + rate);
    lines.push_back(u"Изображение кадров в секунду: " + fpsstring(fps2.load(std::memory_order_relaxed)) + u"/" + rate);
    lines.push_back(u"Полифония: " + stringify(polyphony));
    lines.push_back(u"Темп: " + stringify(static_cast<int32_t>(division)) + u"/" +
                    stringify(static_cast<uint32_t>(tempo)));
    lines.push_back(u"Системный тик: " + stringify(tickat(d)) + u"/" + stringify(totalticks));
    lines.push_back(u"Ударов в минуту: " + bpmstring(static_cast<uint32_t>(tempo)));
    lines.push_back(u"вертикальный гамма: " + stringify(scale));
    if (paused.load(std::memory_order_relaxed) != 0) lines.push_back(u"НАЖМИТЕ КЛАВИШУ ПРОБЕЛ, ЧТОБЫ НАЧАТЬ");
    textrender(lines, shaded);
}
