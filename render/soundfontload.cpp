// kravik-render on Linux: the SoundFont's sound lives in the module
// kravik-soundfont.so (render/modules.h), opened the first time a font is
// asked for, so that a run without --soundfont never maps FluidSynth's
// library. Until it is open there is no sound begun: no samples, and
// nothing to end. It is opened on the run's one thread, before any other
// thread starts.
#include <cstring>
#include <string>

#include "core/platform.h"
#include "render/modules.h"
#include "render/soundfont.h"

namespace {

const soundfontfunctions* font = nullptr;
std::string fonterror;  // why the module could not be opened, once tried

// "" once the module is open, or the line saying why --soundfont cannot be
// had.
std::string loadsoundfont() {
    if (font) return "";
    if (fonterror.empty()) font = moduletable<soundfontfunctions>(soundfontmodulefile, soundfontmoduleentry, fonterror);
    return font ? std::string() : "--soundfont is not available: " + fonterror;
}

}  // namespace

std::string opensoundfont(const std::string& asked, std::string& path) {
    std::string error = loadsoundfont();
    if (!error.empty()) {
        path.clear();
        return error;
    }
    return font->opensoundfont(asked, path);
}

bool beginfontsound(const char* midipath, std::string& error) {
    error = loadsoundfont();
    return error.empty() && font->beginfontsound(midipath, error);
}

uint64_t fontsamplecount() { return font ? font->fontsamplecount() : 0; }

void fontsamples16le(size_t count, uint8_t* out) {
    if (font) {
        font->fontsamples16le(count, out);
    } else {
        std::memset(out, 0, 4 * count);
    }
}

void endfontsound() {
    if (font) font->endfontsound();
}

bool writefontwav(const char* midipath, const char* path, bool progress, std::string& error) {
    error = loadsoundfont();
    return error.empty() && font->writefontwav(midipath, path, progress, error);
}
