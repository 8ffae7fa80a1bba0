// Planning a read: the chunk headers walked as the stream reader would walk
// them, given that every track ends where its length says, one track chunk
// at a time, as far as the decoders need.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "song/mididecode.h"

// One track chunk of the file.
struct plannedtrack {
    uint64_t D = 0;  // file offset of its data
    uint64_t L = 0;  // its length, cut at the end of the file
    uint16_t ticksperquarter = 0;
    bool first = false;          // the file's first track
    uint64_t number = 0;         // track chunks before it
    std::vector<uint8_t> bytes;  // a small track of a file, read with the headers
};

// Tracks of a file up to this size are read with the headers.
constexpr uint64_t smalltrack = 65536;
// The planner's window on a file: just large enough to hold a small track
// whole, so that its pages cost little and, freed, it leaves the
// allocator's threshold for blocks mapped on their own as it was (a larger
// one would keep the reader's later blocks in the heap).
constexpr uint64_t planwindow = smalltrack;

// Points c at a planned track's bytes from offset from on: the bytes in
// memory (the source's, or those read with the headers), else a window of
// at most window bytes on the file (c.file is set by the decoding thread).
void opentrack(trackcursor& c, const midisource& src, const plannedtrack& plan, uint64_t from, uint64_t window);

struct planner {
    const midisource* src = nullptr;
    uint64_t loaded = 0;           // loadedbytes as the stream reader would have it
    uint16_t ticksperquarter = 0;  // division so far
    uint64_t tracks = 0;           // track chunks found
    bool done = false;             // no more chunks
    bool failed = false;           // a read failed
    int result = midiread;         // a track before the header: 4
    std::string line;              // and its message
    std::vector<uint8_t> window;   // a stretch of the file, for a file (planwindow)
    uint64_t windowbase = 0;
    uint64_t windowlength = 0;

    // The next track chunk into out; false when the chunks are done (or a
    // read failed). file is the calling thread's handle on a file.
    bool next(std::FILE* file, plannedtrack& out);

private:
    bool fetch(std::FILE* file, uint64_t offset, uint8_t* out, size_t n);
};
