// The song timeline: accumulating finished notes into song frames, and the
// pass after reading that gives every frame its tick, tempo and running note
// count and finds the loudest intensity.
#include "song/song.h"

#include <cmath>
#include <cstring>
#include <limits>

#include "core/globals.h"
#include "song/midi.h"

// Notes are accumulated first and the timeline is finished once afterwards. Each accepted note
// grows the shared vector to its last frame and adds its energy and a begin count to the frames it
// covers. The finishing pass then walks the frames in ascending order beside the tempo map,
// carrying a map position, a note total and sixteen maxima from one piece to the next. All notes
// must be in before it runs, since it overwrites per-frame counts with running totals.
songframes song;
songframe blanksongframe = {{}, 0, 0, 333333};
float maxsong = -std::numeric_limits<float>::infinity();
uint64_t totalticks = 0;

std::vector<uint64_t> tempoticks = {0};
std::vector<int32_t> tempovalues = {333333};

static fadecache maincache;

bool processNoteEvent(const NoteEvent& event) {
    const double s = event.start;
    const double e = event.end;
    const float L = event.loudness;
    if (s >= e) return false;
    if (event.drum < 0) return false;
    if (L <= 0) return false;
    // Catches what the comparisons above let through: a start or end that is not a number makes
    // each of them false.
    if (!acceptednote(event)) return false;

    // An end exactly on a frame boundary leaves the next frame untouched: end 5.0 gives last frame
    // 4, end 5.2 gives 5.
    const int64_t last = ceilframe(e) - 1;
    if (static_cast<uint64_t>(last) >= song.size()) {
        song.resize(static_cast<size_t>(last) + 1, blanksongframe);
    }
    const uint8_t k = event.key;
    spreadnote(event, fadefactor, maincache, [k](int64_t frame, double value, bool first) {
        songframe& f = song[static_cast<size_t>(frame)];
        f.notecount += first;
        f.intensity[k] += value;
    });
    return true;
}

void beginfinish(songfinish& finish, std::vector<uint64_t>& T, std::vector<int32_t>& M, uint16_t ticksperquarter) {
    const size_t n = T.size();
    // Only pointers are kept, so both vectors must outlive the finish and stay unchanged until its
    // last piece is done.
    finish.T = &T;
    finish.M = &M;
    finish.frameunit = static_cast<uint64_t>(ticksperquarter) * 1000000u;
    finish.mapped = n != 0 && M.size() == n;
    finish.segment = 0;
    finish.count = 0;
    for (float& lane : finish.loudest) lane = -std::numeric_limits<float>::infinity();
    // Elapsed microsecond-ticks at every tempo change.
    finish.elapsed.assign(finish.mapped ? n : 0, 0);
    finish.ticks = 0;
    if (finish.mapped) {
        // Past the last change there is no tempo to divide by; zero makes later frames hold that
        // entry's tick.
        M[n - 1] = 0;
        for (size_t i = 0; i + 1 < n; ++i) {
            finish.elapsed[i + 1] =
                finish.elapsed[i] + (T[i + 1] - T[i]) * static_cast<uint64_t>(static_cast<int64_t>(M[i]));
        }
        finish.ticks = T[n - 1];
    }
}

// The comparison is strict, so a frame starting exactly on a change keeps the earlier entry. With
// division 480, tempo 500000 and a change at tick 480, elapsed is 240000000; at 60 frames per
// second, frame 30 gives 14400000000 on both sides and stays, its tick still coming out as 480.
size_t finishsegment(const songfinish& finish, uint64_t frame, size_t segment) {
    if (!finish.mapped) return segment;
    const size_t n = finish.T->size();
    const uint64_t rate = static_cast<uint64_t>(framerate);
    const uint64_t F = frame * finish.frameunit;
    const uint64_t* const elapsed = finish.elapsed.data();
    while (segment + 1 < n && rate * elapsed[segment + 1] < F) ++segment;
    return segment;
}

void finishpiece(const songfinish& finish, songframe* frames, uint64_t first, uint64_t last, size_t& segment,
                 uint64_t& count, float lanes[16]) {
    const std::vector<uint64_t>& T = *finish.T;
    const std::vector<int32_t>& M = *finish.M;
    const size_t n = T.size();
    const uint64_t rate = static_cast<uint64_t>(framerate);
    const uint64_t frameunit = finish.frameunit;
    const uint64_t* const elapsed = finish.elapsed.data();
    size_t j = segment;
    uint64_t sum = count;
    typedef float vf __attribute__((vector_size(64)));
    vf loudest;
    std::memcpy(&loudest, lanes, sizeof loudest);
    for (uint64_t f = first; f < last; ++f) {
        // The pointer addresses frame first, not frame 0, so a piece may lie in a buffer of its
        // own.
        songframe& frame = frames[f - first];
        if (finish.mapped) {
            // The frame's start in microsecond-ticks, times framerate.
            const uint64_t F = f * frameunit;
            while (j + 1 < n && rate * elapsed[j + 1] < F) ++j;
            const int32_t tempo = M[j];
            frame.tempo = tempo;
            if (tempo != 0) {
                frame.tick = T[j] + (F / rate - elapsed[j]) / static_cast<uint64_t>(static_cast<int64_t>(tempo));
            } else {
                frame.tick = T[j];
            }
        } else {
            // No map at all: nothing is known about ticks or tempo.
            frame.tick = 0;
            frame.tempo = 0;
        }
        // Sixteen lanes of largest values: the largest of them is the
        // song's, whatever the order of comparing (a value that is not a
        // number never replaces one).
        for (int k = 0; k < 128; k += 16) {
            vf x;
            std::memcpy(&x, frame.intensity + k, sizeof x);
            loudest = x > loudest ? x : loudest;
        }
        // Counts are replaced in place, so finishing the same frame twice would add totals to
        // totals.
        sum += frame.notecount;
        frame.notecount = sum;
    }
    segment = j;
    count = sum;
    std::memcpy(lanes, &loudest, sizeof loudest);
}

void finishframes(songfinish& finish, songframe* frames, uint64_t first, uint64_t last) {
    finishpiece(finish, frames, first, last, finish.segment, finish.count, finish.loudest);
}

float endfinish(songfinish& finish) {
    float loudest = -std::numeric_limits<float>::infinity();
    for (float lane : finish.loudest) {
        if (lane > loudest) loudest = lane;
    }
    // Assigning an empty vector frees the table; further pieces need a new beginfinish.
    finish.elapsed = std::vector<uint64_t>();
    return loudest;
}

void finishsong() {
    songfinish finish;
    beginfinish(finish, tempoticks, tempovalues, division);
    finishframes(finish, song.data(), 0, song.size());
    maxsong = endfinish(finish);
    totalticks = finish.ticks;
    // With the map emptied, a second call would find no map and set every tick and tempo to 0.
    tempoticks.clear();
    tempoticks.shrink_to_fit();
    tempovalues.clear();
    tempovalues.shrink_to_fit();
}
