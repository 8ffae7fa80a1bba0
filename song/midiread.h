// The MIDI reader: a file's bytes and options in, the finished song or
// its failure out, the same on any number of threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/midistatus.h"
#include "song/song.h"

// How to read. Every field has a default at 0.
struct midioptions {
    int32_t threads = 0;     // threads to read on; 0 for jobthreads()
    uint64_t memory = 0;     // bytes the song may take (--memory); 0 for the room the system leaves
    uint64_t partbytes = 0;  // bytes of a track read as one part; 0 for 256 KiB
    uint64_t heldbytes = 0;  // bytes of notes' chunks decoded ahead of the frames; 0
                             // for a thirty-second of the memory, at most 18 MiB
    // Where the loading screen's counters go while reading (none when null),
    // and whether the calling thread pumps window messages meanwhile.
    std::atomic<uint64_t>* shownsize = nullptr;
    std::atomic<uint64_t>* shownbytes = nullptr;
    std::atomic<uint64_t>* shownnotes = nullptr;
    bool pumping = false;
};

// What a read gives: the finished song, or the failure.
struct midisong {
    int result = midiread;
    std::string line;  // the failure's line, for 3, 4 and 5
    songframes frames;
    float loudest = 0;   // maxsong
    uint64_t ticks = 0;  // totalticks
    uint16_t division = 0;
    uint64_t loaded = 0;  // bytes of the file read, as far as the failure
    uint64_t notes = 0;   // notes accepted, as far as the failure
};

// Reads the bytes in memory / the file at path (named in the failure lines
// as name). The song and every counter are the same on any thread count.
void readmidi(const uint8_t* data, size_t size, const char* name, const midioptions& options, midisong& out);
void readmidifile(const char* path, const midioptions& options, midisong& out);

// Wakes the thread reading, so that it handles a window message: the audio
// callback calls it when it sets newframe. Never waits.
void wakereader();

// The memory rule: bytes a song of count frames takes with what its
// loading holds beside it on threads threads, and the most frames that fit
// in limit bytes.
uint64_t songbytes(uint64_t count, uint64_t limit, int32_t threads);
uint64_t mostframes(uint64_t limit, int32_t threads);
