#include <algorithm>
#include <string>
#include <vector>

#include "core/globals.h"
#include "draw/numbers.h"
#include "draw/textrender.h"
#include "screens/screens.h"
#include "song/midi.h"
#include "song/song.h"

// Both loading screens run on the audio callback thread while the main
// thread reads or synthesises; they only read the shared counters.

void loadrender() {
    std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00000000u);
    std::vector<std::u16string> lines;
    lines.push_back(u"ЗАГРУЗКА (первая фаза)");
    lines.push_back(stringify(uint64_t(loadedbytes)) + u"/" + stringify(uint64_t(maxbytes)) + u" байт загружено");
    lines.push_back(stringify(uint64_t(notes_)) + u" Примечание События обработаны");
    textrender(lines, opaque);
}

void load2render() {
    std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00000000u);
    std::vector<std::u16string> lines;
    lines.push_back(u"ЗАГРУЗКА (вторая фаза)");
    lines.push_back(stringify(uint64_t(loadedbytes)) + u"/" + stringify(static_cast<uint32_t>(song.size())) +
                    u" синтезированные кадры");
    textrender(lines, opaque);
}
