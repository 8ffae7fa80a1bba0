// The program's MIDI reading: the counters the first loading screen shows,
// the memory limit, and the entry points that read a file with the
// program's settings (the reader itself: song/midiread.h).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "song/midiread.h"
#include "song/midistatus.h"

extern std::atomic<uint64_t> maxbytes;     // size of the file in bytes
extern std::atomic<uint64_t> loadedbytes;  // bytes read; frames synthesised later
extern std::atomic<uint64_t> notes_;       // notes accepted into song
extern uint16_t division;                  // ticks per quarter note

// Largest number of bytes that a song and everything its loading holds
// beside it (the reader's work, or the working memory of its synthesis) may
// take; a file that would need more is refused. 0 for the room the system
// leaves (songroom, song/memory.h), which it only ever lowers.
extern uint64_t memorylimit;

// The program's entry points: read with memorylimit and jobthreads(),
// showing the counters and pumping messages; then set song, maxsong,
// totalticks, division, notes_ and loadedbytes from the result (song empty
// after a failure), print the failure's line on standard error and return
// the result.
int loadmidifile(const char* path);
int loadmidimemory(const uint8_t* data, size_t size);
