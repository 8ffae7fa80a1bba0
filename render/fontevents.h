// The song's channel events for the SoundFont synthesis: every note,
// program, controller, pressure and pitch bend of the MIDI file, in the
// order of their sample times, each time computed with the reader's own
// tempo map and arithmetic (the event's time in video frames is its
// microsecond-ticks times framerate / (division x 1000000)), so that a note
// begins in the frame whose key it lights.
//
// The file is read again from its tracks, one cursor each with a small
// buffer, and the tracks merged as they go: memory grows with the number
// of tracks and the tempo map, never with the song's length.
//
// What the reader does with a file is followed: the tempo map comes from
// the first track only, a header chunk after some tracks changes the
// division of the tracks after it, an end of track ends the notes still
// sounding in its track. A track whose bytes run out ends its sounding
// notes there (the reader drops them; a synthesiser would hold them for
// ever), and system-exclusive messages are not passed on.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One channel message at its sample: status 0x80..0xEF, one or two data
// bytes (data2 0 for the one-byte kinds). A note-on of velocity 0 is given
// as a note-off.
struct fontevent {
    uint64_t sample;
    uint8_t status;
    uint8_t data1;
    uint8_t data2;
};

// One track being read: where it lies, its clock and its sounding notes.
struct eventtrack {
    uint64_t D = 0;     // file offset of the track's data
    uint64_t L = 0;     // its length, cut at the end of the file
    double factor = 0;  // frames per microsecond-tick, as the reader has it
    uint64_t unit = 0;  // division x 1000000: microsecond-ticks a second
    uint64_t pos = 0;
    uint64_t tick = 0;
    uint64_t elapsed = 0;  // microsecond-ticks
    size_t segment = 0;
    uint8_t running = 0;
    bool ended = false;
    uint64_t sounding[32] = {};  // 16 channels x 128 keys
    int32_t flush = -1;          // ending its notes: the next slot to look at
    bool endflushed = false;     // its notes were ended where it ends
    uint64_t flushsample = 0;
    uint64_t lastsample = 0;  // the latest sample handed on, times never go back
    uint64_t bufstart = 0;    // file offset of buf[0]
    size_t buflen = 0;
    std::vector<uint8_t> buf;
    fontevent next{};
    bool hasnext = false;
};

struct fontsong {
    std::FILE* file = nullptr;
    uint64_t size = 0;
    int32_t samplesperframe = 800;
    std::vector<uint64_t> T;  // the tempo map, as the reader builds it
    std::vector<int32_t> M;
    std::vector<eventtrack> tracks;
    std::vector<uint32_t> heap;  // tracks with a next event, earliest first
    uint64_t events = 0;         // channel events in the file
    uint64_t notes = 0;          // note-ons among them, drums too
    uint64_t lastsample = 0;     // the sample of the last of them
};

// Opens path and finds its tracks and tempo map (a first pass over the
// file), with framerate and samplesperframe giving the sample of a time.
// False, with a line in error, when the file cannot be read.
bool openfontsong(const char* path, int32_t framerate, int32_t samplesperframe, fontsong& s, std::string& error);
// The next event in sample order (ties: the earlier track first, then
// file order); false after the last.
bool nextfontevent(fontsong& s, fontevent& e);
void closefontsong(fontsong& s);

// The sample of a time of elapsed microsecond-ticks, unit of them a
// second: exact (rounded down), but always in the frame where the reader
// puts the time, floor(elapsed x factor).
uint64_t eventsample(uint64_t elapsed, uint64_t unit, double factor, int32_t samplesperframe);
