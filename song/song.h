// The song as a timeline of video frames: every frame holds, for each of
// the 128 MIDI keys, the note energy that falls into it, plus the running
// note count and the MIDI tick and tempo in force.
#pragma once

#include <cmath>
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

// Whether processNoteEvent accepts the note.
inline bool acceptednote(const NoteEvent& event) {
    // A note must lie at or after the song's start, at a finite time, on one
    // of the 128 keys; the reader never hands anything else, and anything
    // else could not be placed in song.
    return event.start < event.end && event.drum >= 0 && event.loudness > 0 && event.start >= 0 &&
           std::isfinite(event.end) && event.key <= 127;
}

// floor and ceil of a time in frames, s >= 0: a plain conversion below 2^62,
// the library beyond (where no song can reach anyway).
inline int64_t floorframe(double s) {
    if (s < 4.6e18) return static_cast<int64_t>(s);
    return static_cast<int64_t>(std::floor(s));
}

inline int64_t ceilframe(double e) {
    if (e < 4.6e18) {
        const int64_t whole = static_cast<int64_t>(e);
        return static_cast<double>(whole) < e ? whole + 1 : whole;
    }
    return static_cast<int64_t>(std::ceil(e));
}

// fadefactor^exponent rounded to a float, kept for the next call: the notes
// of a chord share their start. One per thread that spreads notes.
struct fadecache {
    float fade = 0;
    float exponent = 1;
    float factor = 1;
};

inline float startfactor(fadecache& c, float exponent, float fade) {
    if (exponent != c.exponent || fade != c.fade) {
        c.fade = fade;
        c.exponent = exponent;
        c.factor = static_cast<float>(std::pow(static_cast<double>(fade), static_cast<double>(exponent)));
    }
    return c.factor;
}

// The additions an accepted note makes to song, in order: add(frame, value,
// first) for intensity[key] of each frame it covers, value in double (the
// sum is rounded to a float when stored), first for the frame it begins in,
// whose notecount it raises. processNoteEvent adds them at once; the
// reader's decoders record them on other threads and song receives them in
// the same order, so every sum rounds the same.
template <class Add>
inline void spreadnote(const NoteEvent& event, float fade, fadecache& cache, Add&& add) {
    const double s = event.start;
    const double e = event.end;
    const float L = event.loudness;
    const int64_t first = floorframe(s);
    const int64_t last = ceilframe(e) - 1;
    if (first == last) {
        add(first, (e - s) * L, true);
        return;
    }
    // The first frame gets its covered fraction without decay.
    add(first, (static_cast<double>(first + 1) - s) * L, true);
    // g starts at fadefactor^(first - s) >= 1: the exponent rounded to a
    // float, the power in double, the result rounded to a float. From there
    // the running factor is carried in double.
    const float exponent = static_cast<float>(static_cast<double>(first) - s);
    double g = startfactor(cache, exponent, fade);
    for (int64_t i = first + 1; i <= last - 1; ++i) {
        g = g * fade;
        add(i, g * L, false);
    }
    // The last frame uses the factor of the frame before it.
    add(last, (e - static_cast<double>(last)) * g * L, false);
}

// One recorded addition: intensity[key] of frame += value, and notecount
// += 1 when first. where packs frame << 8 | key << 1 | first.
struct songaddition {
    uint64_t where;
    double value;
};

// Adds n recorded additions to song, whose frames must all exist.
inline void applyadditions(const songaddition* additions, size_t n, songframe* frames) {
    for (size_t i = 0; i < n; ++i) {
        const uint64_t where = additions[i].where;
        songframe& frame = frames[where >> 8];
        const unsigned key = static_cast<unsigned>(where >> 1) & 127;
        frame.notecount += where & 1;
        frame.intensity[key] = static_cast<float>(static_cast<double>(frame.intensity[key]) + additions[i].value);
    }
}

// Gives every frame its tick and tempo, finds maxsong and turns the note
// counts into running totals. Releases the tempo map.
void finishsong();
