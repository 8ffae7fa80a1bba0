/*
 * Prepares the shared tables, then takes a song through reading and the peak search, timing each
 * step and publishing progress through loading.
 */
#include "load/load.h"

#include <chrono>

#include "core/globals.h"
#include "draw/colour.h"
#include "song/midi.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"

using loadclock = std::chrono::steady_clock;

static double secondsbetween(loadclock::time_point from, loadclock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void startuptables() {
    initperiods();
    kvl_initlineartosRGBlookup();
    for (float& v : blanksongframe.intensity) v = 0.0f;
    song.clear();
}

int loadsong(const char* path, loadfigures& figures) {
    // Clears an earlier song's figures, so a refused file reports a peak of 0.
    figures = loadfigures{};
    const loadclock::time_point readstart = loadclock::now();
    const int result = loadmidifile(path);
    const loadclock::time_point readend = loadclock::now();
    figures.readseconds = secondsbetween(readstart, readend);
    if (result != midiread) return result;

    loading = 2;
    // One second before frame 0: -60 at 60 frames per second.
    pos = -framerate;
    figures.peak = soundrender();
    figures.peakseconds = secondsbetween(readend, loadclock::now());
    paused = 1;
    // Stored after paused, so a thread that sees 0 here cannot still see the value paused had
    // before.
    loading = 0;
    return midiread;
}
