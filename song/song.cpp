// The song timeline: accumulating finished notes into song frames, and the
// pass after reading that gives every frame its tick, tempo and running note
// count and finds the loudest intensity.
#include "song/song.h"

#include <cmath>
#include <limits>

#include "core/globals.h"
#include "song/midi.h"

std::vector<songframe> song;
songframe blanksongframe = {{}, 0, 0, 333333};
float maxsong = -std::numeric_limits<float>::infinity();
uint64_t totalticks = 0;

std::vector<uint64_t> tempoticks = {0};
std::vector<int32_t> tempovalues = {333333};

namespace {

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

// fadefactor^exponent rounded to a float. The notes of a chord share their
// start, so the last result is kept for the next call.
float lastfade = 0;
float lastexponent = 1;
float lastfactor = 1;

inline float startfactor(float exponent) {
    if (exponent != lastexponent || fadefactor != lastfade) {
        lastfade = fadefactor;
        lastexponent = exponent;
        lastfactor = static_cast<float>(std::pow(static_cast<double>(fadefactor), static_cast<double>(exponent)));
    }
    return lastfactor;
}

}  // namespace

bool processNoteEvent(const NoteEvent& event) {
    const double s = event.start;
    const double e = event.end;
    const float L = event.loudness;
    const uint8_t k = event.key;
    if (s >= e) return false;
    if (event.drum < 0) return false;
    if (L <= 0) return false;
    // A note must lie at or after the song's start, at a finite time, on one
    // of the 128 keys; the reader never hands anything else, and anything
    // else could not be placed in song.
    if (!(s >= 0) || !std::isfinite(e) || k > 127) return false;

    const int64_t first = floorframe(s);
    const int64_t last = ceilframe(e) - 1;
    if (static_cast<uint64_t>(last) >= song.size()) {
        song.resize(static_cast<size_t>(last) + 1, blanksongframe);
    }

    song[first].notecount += 1;
    if (first == last) {
        song[first].intensity[k] += (e - s) * L;
        return true;
    }

    // The first frame gets its covered fraction without decay.
    song[first].intensity[k] += (static_cast<double>(first + 1) - s) * L;
    // g starts at fadefactor^(first - s) >= 1: the exponent rounded to a
    // float, the power in double, the result rounded to a float. From there
    // the running factor is carried in double.
    const float exponent = static_cast<float>(static_cast<double>(first) - s);
    double g = startfactor(exponent);
    for (int64_t i = first + 1; i <= last - 1; ++i) {
        g = g * fadefactor;
        song[i].intensity[k] += g * L;
    }
    // The last frame uses the factor of the frame before it.
    song[last].intensity[k] += (e - static_cast<double>(last)) * g * L;
    return true;
}

void finishsong() {
    const size_t n = tempoticks.size();
    const uint64_t rate = static_cast<uint64_t>(framerate);

    if (n == 0 || tempovalues.size() != n) {
        // No map at all: nothing is known about ticks or tempo.
        for (songframe& frame : song) {
            frame.tick = 0;
            frame.tempo = 0;
        }
        totalticks = 0;
    } else {
        tempovalues[n - 1] = 0;
        // Elapsed microsecond-ticks at every tempo change.
        std::vector<uint64_t> elapsed(n);
        elapsed[0] = 0;
        for (size_t i = 0; i + 1 < n; ++i) {
            elapsed[i + 1] = elapsed[i] + (tempoticks[i + 1] - tempoticks[i]) *
                                              static_cast<uint64_t>(static_cast<int64_t>(tempovalues[i]));
        }
        size_t j = 0;
        const uint64_t frameunit = static_cast<uint64_t>(division) * 1000000u;
        for (size_t f = 0; f < song.size(); ++f) {
            // The frame's start in microsecond-ticks, times framerate.
            const uint64_t F = static_cast<uint64_t>(f) * frameunit;
            while (j + 1 < n && rate * elapsed[j + 1] < F) ++j;
            const int32_t M = tempovalues[j];
            song[f].tempo = M;
            if (M != 0) {
                song[f].tick = tempoticks[j] + (F / rate - elapsed[j]) / static_cast<uint64_t>(static_cast<int64_t>(M));
            } else {
                song[f].tick = tempoticks[j];
            }
        }
        totalticks = tempoticks[n - 1];
    }
    tempoticks.clear();
    tempoticks.shrink_to_fit();
    tempovalues.clear();
    tempovalues.shrink_to_fit();

    maxsong = -std::numeric_limits<float>::infinity();
    for (const songframe& frame : song) {
        for (int key = 0; key < 128; ++key) {
            if (frame.intensity[key] > maxsong) maxsong = frame.intensity[key];
        }
    }

    uint64_t sum = 0;
    for (songframe& frame : song) {
        sum += frame.notecount;
        frame.notecount = sum;
    }
}
