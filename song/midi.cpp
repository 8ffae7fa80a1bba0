// The program's entry points to the reader: the program's settings in, the
// song globals out.
#include "song/midi.h"

#include <cstdio>

#include "core/globals.h"
#include "core/message.h"
#include "song/parallel.h"

// The counters are stored with relaxed order, so a value read from them says nothing about whether
// song is ready.
std::atomic<uint64_t> maxbytes{0};
std::atomic<uint64_t> loadedbytes{0};
std::atomic<uint64_t> notes_{0};
uint16_t division = 0;
uint64_t memorylimit = 0;

namespace {

midioptions programoptions() {
    midioptions options;
    options.threads = jobthreads();
    options.memory = memorylimit;
    options.shownsize = &maxbytes;
    options.shownbytes = &loadedbytes;
    options.shownnotes = &notes_;
    // Window messages are pumped while reading, so both entry points belong on the main thread.
    options.pumping = true;
    return options;
}

// Moves the frames out of read into the globals; on failure maxsong becomes minus infinity, below
// every finite loudness, and totalticks 0.
int takesong(midisong& read) {
    song = std::move(read.frames);
    read.frames = songframes();
    maxsong = read.result == midiread ? read.loudest : -std::numeric_limits<float>::infinity();
    totalticks = read.result == midiread ? read.ticks : 0;
    division = read.division;
    notes_.store(read.notes, std::memory_order_relaxed);
    loadedbytes.store(read.loaded, std::memory_order_relaxed);
    if (!read.line.empty()) printerror(programline(read.line));
    return read.result;
}

// Replaces the previous song before the reader starts; maxsong and totalticks keep their old
// values until takesong.
void startreading(uint64_t size) {
    song = songframes();
    maxbytes.store(size, std::memory_order_relaxed);
    loadedbytes.store(0, std::memory_order_relaxed);
    notes_.store(0, std::memory_order_relaxed);
    division = 0;
}

}  // namespace

int loadmidifile(const char* path) {
    // The size is not known yet, so maxbytes starts at 0; the reader holds its address through
    // shownsize.
    startreading(0);
    midisong read;
    readmidifile(path, programoptions(), read);
    return takesong(read);
}

int loadmidimemory(const uint8_t* data, size_t size) {
    startreading(size);
    midisong read;
    readmidi(data, size, "(memory)", programoptions(), read);
    return takesong(read);
}
