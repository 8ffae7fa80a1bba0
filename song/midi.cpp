// The MIDI file reader. (Being written: for now the shared globals.)
#include "song/midi.h"

#include "song/song.h"

std::atomic<uint64_t> maxbytes{0};
std::atomic<uint64_t> loadedbytes{0};
std::atomic<uint64_t> notes_{0};
uint16_t division = 0;

char midipath[256] = {};
bool midipathgiven = false;

uint64_t memorylimit = 0;

int loadmidifile(const char*) { return 0; }
int loadmidimemory(const uint8_t*, size_t) { return 0; }
int loadmidi() { return 0; }
