// The MIDI file reader: reads a Standard MIDI File into song frames on every
// core, and keeps the counters that the first loading screen shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "song/song.h"

extern std::atomic<uint64_t> maxbytes;     // size of the file in bytes
extern std::atomic<uint64_t> loadedbytes;  // bytes read; frames synthesised later
extern std::atomic<uint64_t> notes_;       // notes accepted into song
extern uint16_t division;                  // ticks per quarter note

// Largest number of bytes that a song and everything its loading holds
// beside it (the reader's work, or the working memory of its synthesis) may
// take; a file that would need more is refused. 0 for physical memory.
extern uint64_t memorylimit;

// What the reader returns: midiread when the song was read, otherwise the
// exit status the process must end with:
//   3          the path cannot be opened or read
//   4          not a playable MIDI file: an event begins with a data byte
//              and no running status, or a track comes before a header
//              chunk that gives the time division
//   5          the song would need more memory than the limit, or the
//              memory could not be had
//   0xF1-0xFE  that status byte began an event
// The failures 3, 4 and 5 come with a line naming the file and the cause.
constexpr int midiread = 256;
constexpr int exitcantread = 3;
constexpr int exitnotplayable = 4;
constexpr int exittoolong = 5;

// How to read. Every field has a default at 0.
struct midioptions {
    int32_t threads = 0;     // threads to read on; 0 for jobthreads()
    uint64_t memory = 0;     // bytes the song may take; 0 for physical memory
    uint64_t partbytes = 0;  // bytes of a track read as one part; 0 for 256 KiB
    uint64_t heldbytes = 0;  // bytes of notes decoded ahead of the frames; 0 for
                             // a thirty-second of the memory, at most 32 MiB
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
    std::vector<songframe> frames;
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

// The program's entry points: read with memorylimit and jobthreads(),
// showing the counters and pumping messages; then set song, maxsong,
// totalticks, division, notes_ and loadedbytes from the result (song empty
// after a failure), print the failure's line on standard error and return
// the result.
int loadmidifile(const char* path);
int loadmidimemory(const uint8_t* data, size_t size);

// Wakes the thread reading, so that it handles a window message: the audio
// callback calls it when it sets newframe. Never waits.
void wakereader();

// The memory rule: bytes a song of count frames takes with what its
// loading holds beside it, and the most frames that fit in limit bytes.
uint64_t songbytes(uint64_t count, uint64_t limit);
uint64_t mostframes(uint64_t limit);
