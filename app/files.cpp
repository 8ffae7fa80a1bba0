#include "app/files.h"

#include <cstring>

#include "core/platform.h"
#include "load/load.h"
#include "song/midi.h"
#include "song/wav.h"

char midipath[256] = {};
bool midipathgiven = false;

void takecommandline(int argc, char** argv) {
    std::memset(midipath, 0, sizeof midipath);
    midipathgiven = argc == 2;
    if (midipathgiven) std::strncpy(midipath, argv[1], 255);
}

int loadmidi() {
    char path[256] = {};
    if (midipathgiven) {
        std::memcpy(path, midipath, sizeof path - 1);
    } else if (!filedialog(false, "MIDI files", "*.mid", "mid", path)) {
        return 0;
    }
    path[sizeof path - 1] = 0;
    loadfigures figures;
    return loadsong(path, figures);
}

void savewav() {
    char path[256] = {};
    if (!filedialog(true, "WAV files", "*.wav", "wav", path)) return;
    writewav(path);
}
