// Reading a file of several long tracks on two threads split in time: one
// thread takes every track's additions to the frames before a split frame,
// the other every track's additions from it on, each front to back.
#pragma once

#include <cstdio>

#include "song/mididecode.h"

// What readsplit returns when the file is not read that way (too small,
// too many tracks, or anything out of the ordinary on the way): nothing of
// the read is kept, and the file is read as usual.
constexpr int notsplit = 1002;

// Reads src split in time into song and finishes it: midiread, or notsplit.
// file is the calling thread's handle on a file source.
int readsplit(const midisource& src, std::FILE* file);
