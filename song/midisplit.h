// Reading a file of several long tracks split in time: every track read in
// parts, one for each slab of frames, on every core, each slab's frames
// receiving their additions front to back.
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
