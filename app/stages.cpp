#include "app/stages.h"

#include "app/audio.h"
#include "app/files.h"
#include "app/fpsselect.h"
#include "app/playback.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/platform.h"
#include "load/load.h"
#include "song/midi.h"

int kravikmain(int argc, char** argv) {
    // --help, --version and a bad command line end here, before any window.
    const int early = takecommandline(argc, argv);
    if (early >= 0) return early;

    resizebackbuffer();
    if (platformstart() != 0) return -1;
    initscreen();
    startuptables();

    fpsselectstage();

    int audio = audiostart(SoundCallback);
    if (audio != 0) return audio;

    // From here on the audio thread runs: every way out goes through
    // endprocess, which stops it before the process releases its data.
    int result = loadmidi();
    if (result != midiread) endprocess(result);

    playbackloop();
}
