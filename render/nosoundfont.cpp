// kravik-render built without FluidSynth's library (the Windows build): no
// --soundfont.
#include "render/soundfont.h"

// Turns each request for SoundFont sound away with a message and offers no samples; setsoundfont
// reads this flag while the command line is parsed, so the refusal comes before a song is read.
const bool soundfontsupported = false;
const char* defaultfonts[2] = {"", ""};

std::string opensoundfont(const std::string&, std::string& path) {
    path.clear();
    return "--soundfont is not available: this kravik-render was built without FluidSynth's library";
}

bool beginfontsound(const char*, std::string& error) {
    error = "--soundfont is not available: this kravik-render was built without FluidSynth's library";
    return false;
}

uint64_t fontsamplecount() { return 0; }
void fontsamples16le(size_t, uint8_t*) {}
void endfontsound() {}

bool writefontwav(const char* midipath, const char*, bool, std::string& error) {
    // Fails through beginfontsound, so both give the same words.
    return beginfontsound(midipath, error);
}
