// Scheduling a read on every core: which thread decodes which track, when
// decoded notes are added to song, and when song is sized.
#pragma once

#include <cstdio>

#include "song/mididecode.h"

// What readparallel returns when the file must be read as a stream instead:
// a track whose meta data runs past its end (the stream then moves for
// everything after it), or a read that failed.
constexpr int readasstream = 1001;

// Reads src on jobthreads() threads into song, then finishes it; returns
// midiread or an exit status, having printed the failure's line, and sets
// the counters as reading front to back would. file is the calling
// thread's handle on a file source.
int readparallel(const midisource& src, std::FILE* file);

// Sizes song for count frames, blank, in one reservation; pumps window
// messages on the way. False when the memory cannot be had.
bool buildsong(uint64_t count);

// Empties song and gives its memory back.
void dropsong();

// The line and status of a read that could not have the memory it needed:
// for a song of so many frames, or (0) for its work.
int nomemory(uint64_t frames);
