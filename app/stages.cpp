#include "app/stages.h"

#include <cstring>

#include "app/audio.h"
#include "app/clock.h"
#include "app/fpsselect.h"
#include "app/globals.h"
#include "app/platform.h"
#include "app/playback.h"
#include "song/midi.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "view/colour.h"

void takecommandline(int argc, char** argv) {
    std::memset(midipath, 0, sizeof midipath);
    midipathgiven = argc == 2;
    if (midipathgiven) std::strncpy(midipath, argv[1], 255);
}

int kravikmain(int argc, char** argv) {
    resizebackbuffer();
    if (platformstart() != 0) return -1;
    initscreen();
    initperiods();
    kvl_initlineartosRGBlookup();
    for (float& v : blanksongframe.intensity) v = 0.0f;
    song.clear();

    fpsselectstage();

    int audio = audiostart();
    if (audio != 0) return audio;

    // From here on the audio thread runs: every way out goes through
    // endprocess, which stops it before the process releases its data.
    takecommandline(argc, argv);
    int result = loadmidi();
    if (result != midiread) endprocess(result);

    loading = 2;
    pos = -framerate;
    soundrender();
    normalisewaveform();
    paused = 1;
    loading = 0;

    playbackloop();
}
