// The song as a timeline of video frames: every frame holds, for each of
// the 128 MIDI keys, the note energy that falls into it, plus the running
// note count and the MIDI tick and tempo in force.
#pragma once

#include <cstdint>
#include <vector>

// One finished note, times in video frames from the start of the song.
struct NoteEvent {
    double start;
    double end;
    float loudness;  // note-on velocity / 128
    uint8_t key;     // MIDI key 0..127
    int8_t drum;     // negative for percussion (MIDI channel 10)
};

// One video frame of the song.
struct songframe {
    float intensity[128];
    uint64_t notecount;  // notes begun in this frame; after finishsong, up to it
    uint64_t tick;       // MIDI tick at the frame's start
    int32_t tempo;       // microseconds per quarter note in force, 0 past the map
};

extern std::vector<songframe> song;
extern songframe blanksongframe;
extern float maxsong;        // largest intensity of the song; -inf when empty
extern uint64_t totalticks;  // tick of the tempo map's last entry

// The tempo map the reader builds: change ticks and tempos, n >= 1 entries.
extern std::vector<uint64_t> tempoticks;
extern std::vector<int32_t> tempovalues;

// Adds one finished note to song; returns false when it is rejected. The
// note is only read (taken by reference so that the reader can hand over
// the note in its slot without building a copy on every call).
bool processNoteEvent(const NoteEvent& event);

// Gives every frame its tick and tempo, finds maxsong and turns the note
// counts into running totals. Releases the tempo map.
void finishsong();
