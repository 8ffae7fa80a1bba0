// The reference MIDI reader of the tests: the file read from the first byte
// to the last, a byte at a time through a stream with one read buffer, every
// note handed to processNoteEvent as it ends and the song finished by
// finishsong, on one thread, as plainly as the format is read. The reader's
// every way of reading must give what it gives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform.h"

// Reads the bytes into song (and the globals division, maxsong, totalticks)
// as the reader does on threads threads, refusing a song whose frames and
// work would need more than the room's bytes (0: no limit), the refusal
// naming the room. Returns midiread or the exit status; the
// counters notes and loaded are what notes_ and loadedbytes must show, line
// the failure's line for 4 and 5 (name as the file's name).
int referenceread(const uint8_t* data, size_t size, const memoryroom& room, int32_t threads, const char* name,
                  uint64_t& notes, uint64_t& loaded, std::string& line);
