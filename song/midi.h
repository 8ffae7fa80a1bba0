// The MIDI file reader: reads a file into song and keeps the counters that
// the first loading screen shows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern std::atomic<uint64_t> maxbytes;     // size of the file in bytes
extern std::atomic<uint64_t> loadedbytes;  // bytes read; frames synthesised later
extern std::atomic<uint64_t> notes_;       // notes accepted into song
extern uint16_t division;                  // ticks per quarter note

// Largest number of bytes that a song and everything its loading holds
// beside it (the reader's work, or the working memory of its synthesis) may
// take; a file that would need more is refused. Defaults to physical
// memory.
extern uint64_t memorylimit;

// Times a file went through the stream reader, which reads front to back
// on one thread: files whose tracks do not end where their lengths say.
extern std::atomic<uint64_t> streamreads;

// Every file through the stream reader: the reading of one core, front to
// back, for tests and benchmarks that compare it with the others.
extern bool streamreader;

// Bytes of decoded notes held back before song is sized (24 bytes a note),
// and bytes of frames added to before song is sized; 0 for the defaults,
// which follow the memory limit (at most 32 MiB and 256 MiB). A file whose
// notes do not fit the first is added to as it is decoded; one whose
// frames do not fit the second is measured first, then read into song.
extern uint64_t readholding;
extern uint64_t readstaging;

// Bytes of track data from which a file of several tracks is read split
// in time, in slabs of frames read on every core (song/midisplit.h); 0 for
// the default (8 MiB). splitreads counts the files so read.
extern uint64_t readsplitbytes;
extern std::atomic<uint64_t> splitreads;

// Times song was given its memory: once for every song read that has frames,
// never grown.
extern std::atomic<uint64_t> songreservations;

// What the reader returns: midiread when the song was read, otherwise the
// exit status the process must end with:
//   3          the path cannot be opened or read
//   4          not a playable MIDI file: an event begins with a data byte
//              and no running status, or a track comes before a header
//              chunk that gives the time division
//   5          the song would need more memory than memorylimit, or the
//              memory could not be had
//   0xF1-0xFE  that status byte began an event
// The failures 3, 4 and 5 print one line on standard error naming the file
// and the cause. Nothing here ends the process: main does, with the status.
constexpr int midiread = 256;

// Reads the named file / the bytes in memory, then finishes song (see
// finishsong). Both empty song first and reset the counters, the division
// and the tempo map. Tracks are decoded on jobthreads() threads
// (song/parallel.h), the song and every counter and failure the same as on
// one. After a failure song is empty.
int loadmidifile(const char* path);
int loadmidimemory(const uint8_t* data, size_t size);
