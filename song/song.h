// The song as a timeline of video frames: every frame holds, for each of
// the 128 MIDI keys, the note energy that falls into it, plus the running
// note count and the MIDI tick and tempo in force.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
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

// Frames in a vector whose growth without a value leaves them as the
// memory has them: the reader sizes a song at once and fills every frame
// itself, on every thread, so that the pages are first touched in parallel
// and written once.
template <class T>
struct frameallocator {
    using value_type = T;
    frameallocator() = default;
    template <class U>
    frameallocator(const frameallocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
    void deallocate(T* p, size_t n) noexcept { std::allocator<T>().deallocate(p, n); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    template <class U>
    bool operator==(const frameallocator<U>&) const noexcept {
        return true;
    }
};
using songframes = std::vector<songframe, frameallocator<songframe>>;

extern songframes song;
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

// A finished note on its way into song, spread over its frames a stretch
// at a time. Until its first frame is added it holds its start; from then
// on start holds the running factor g, carried in double from frame to
// frame, and carried is set.
struct heldnote {
    double start;
    double end;
    float loudness;
    uint8_t key;
    bool carried;
};

inline heldnote holdnote(const NoteEvent& event) {
    return heldnote{event.start, event.end, event.loudness, event.key, false};
}

// The first frame of a held note's additions still to come, given the
// frame where a carried note stopped.
inline int64_t nextframe(const heldnote& note, int64_t stopped) {
    return note.carried ? stopped : floorframe(note.start);
}

// Makes the additions of an accepted note to the frames from .. to - 1, in
// order: add(frame, value, first) for intensity[key], value in double (the
// sum is rounded to a float when stored), first for the frame the note
// begins in, whose notecount it raises. from is the note's next frame
// (nextframe). Returns true when the note's last frame is done. Spreading
// a note in stretches gives exactly the additions of spreading it at once.
template <class Add>
inline bool spreadstretch(heldnote& note, int64_t from, int64_t to, float fade, fadecache& cache, Add&& add) {
    const double e = note.end;
    const float L = note.loudness;
    const int64_t last = ceilframe(e) - 1;
    int64_t i = from;
    double g = note.start;
    if (!note.carried) {
        const double s = note.start;
        const int64_t first = i;
        if (first == last) {
            add(first, (e - s) * L, true);
            return true;
        }
        // The first frame gets its covered fraction without decay.
        add(first, (static_cast<double>(first + 1) - s) * L, true);
        // g starts at fadefactor^(first - s) >= 1: the exponent rounded to a
        // float, the power in double, the result rounded to a float. From
        // there the running factor is carried in double.
        const float exponent = static_cast<float>(static_cast<double>(first) - s);
        g = startfactor(cache, exponent, fade);
        note.carried = true;
        ++i;
    }
    const int64_t stop = last < to ? last : to;
    for (; i < stop; ++i) {
        g = g * fade;
        add(i, g * L, false);
    }
    note.start = g;
    if (last >= to) return false;
    // The last frame uses the factor of the frame before it.
    add(last, (e - static_cast<double>(last)) * g * L, false);
    return true;
}

// The additions an accepted note makes to song, all at once (see
// spreadstretch).
template <class Add>
inline void spreadnote(const NoteEvent& event, float fade, fadecache& cache, Add&& add) {
    heldnote note = holdnote(event);
    spreadstretch(note, floorframe(event.start), INT64_MAX, fade, cache, add);
}

// The pass after reading, in pieces: beginfinish takes a tempo map (its
// last entry's tempo becomes 0) and the division, and finds the song's
// length in ticks; finishframes gives the frames first .. last - 1 at
// frames their tick and tempo and running note counts, piece after piece in
// ascending order, and notes their loudest intensity; endfinish gives the
// song's loudest intensity. finishsong is the three over song and the
// global map, which it releases.
struct songfinish {
    const std::vector<uint64_t>* T = nullptr;
    const std::vector<int32_t>* M = nullptr;
    std::vector<uint64_t> elapsed;  // microsecond-ticks at every tempo change
    uint64_t frameunit = 0;         // division x 1000000
    bool mapped = false;
    uint64_t ticks = 0;  // the tick of the map's last entry
    size_t segment = 0;  // tempo-map entry in force, only ever moves forward
    uint64_t count = 0;  // notes begun before the next frame
    float loudest[16];   // the largest intensity of each lane of 16
};

void beginfinish(songfinish& finish, std::vector<uint64_t>& T, std::vector<int32_t>& M, uint16_t ticksperquarter);
void finishframes(songfinish& finish, songframe* frames, uint64_t first, uint64_t last);
// The same for pieces finished apart (on several threads): finishpiece
// finishes frames first .. last - 1 from the map's entry in force at first,
// the notes begun before first and the lanes' largest values so far, and
// moves the three on; finishsegment moves an entry from segment on to the
// one in force at frame, as finishing frame after frame would.
size_t finishsegment(const songfinish& finish, uint64_t frame, size_t segment);
void finishpiece(const songfinish& finish, songframe* frames, uint64_t first, uint64_t last, size_t& segment,
                 uint64_t& count, float lanes[16]);
float endfinish(songfinish& finish);

// Gives every frame its tick and tempo, finds maxsong and turns the note
// counts into running totals. Releases the tempo map.
void finishsong();
