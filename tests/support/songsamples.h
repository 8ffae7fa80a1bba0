// Songs for the tests of what makes and reads the song's samples (the
// synthesis, the sound device's callback, the WAV export, the video
// writer), and the 16-bit samples the literal reference gives for them.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "song/wav.h"
#include "tests/support/synthreference.h"

inline songframe blankframe() {
    songframe s{};
    s.tempo = 333333;
    return s;
}

// A song of n frames in which keys come and go: each key is silent or holds
// a decaying note, with onsets, releases, very quiet tails and loud chords,
// so that frames start and stop keys in every combination.
inline songframes randomsong(size_t n, uint32_t seed, double density) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    songframes s(n, blankframe());
    for (int k = 0; k < 128; ++k) {
        if (unit(rng) > density) continue;
        float level = 0.0f;
        for (size_t f = 0; f < n; ++f) {
            double u = unit(rng);
            if (u < 0.08) {
                level = static_cast<float>(unit(rng) * 1.6);
            } else if (u < 0.16) {
                level = 0.0f;
            } else if (u < 0.17) {
                level = static_cast<float>(std::ldexp(unit(rng), -60));
            }
            s[f].intensity[k] = level;
            level *= 0.9375f;
        }
    }
    return s;
}

// The reference's peak: the largest magnitude, replaced only when strictly
// greater, never by a value that is not a number.
inline float referencepeak(const std::vector<float>& reference) {
    float peak = 0.0f;
    for (float x : reference) {
        if (std::fabs(x) > peak) peak = std::fabs(x);
    }
    return peak;
}

// What every reader must get for float samples of the given peak: each
// divided by the peak and converted, or silence when the peak is 0.
inline std::vector<int16_t> referencepcm(const std::vector<float>& reference, float peak) {
    std::vector<int16_t> out(reference.size());
    for (size_t i = 0; i < reference.size(); ++i) out[i] = peak > 0 ? tosample16(reference[i] / peak) : 0;
    return out;
}

inline std::vector<int16_t> referencepcm(const std::vector<float>& reference) {
    return referencepcm(reference, referencepeak(reference));
}

// Makes frames the song and finds its peak, as loading does (periods and
// sampleframe must be set); returns the literal reference's 16-bit samples
// of the whole song.
inline std::vector<int16_t> loadsongframes(const songframes& frames) {
    song = frames;
    soundrender();
    return referencepcm(referencesoundrender(song, periods, sampleframe));
}

// The reference's 16-bit samples of frame f alone, for a song of the given
// peak: for checks far into songs too long to render whole.
inline std::vector<int16_t> referenceframepcm(int64_t f, float peak) {
    std::vector<float> frame(static_cast<size_t>(sampleframe));
    referenceframe(song, periods, sampleframe, f, frame.data());
    return referencepcm(frame, peak);
}

// Samples first .. first + count - 1 of the song as songsamples16le gives
// them on the main thread.
inline std::vector<int16_t> songpcm16(uint64_t first, size_t count) {
    std::vector<uint8_t> bytes(2 * count);
    songsamples16le(first, count, bytes.data());
    std::vector<int16_t> out(count);
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<int16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    return out;
}
