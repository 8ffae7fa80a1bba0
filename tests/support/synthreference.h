// The synthesis written out literally, one sample at a time with fmodf,
// kept as the reference that the fast synthesiser must match bit for bit.
// Test-only; slow on purpose.
#pragma once

#include <cmath>
#include <cstdint>
#include <vector>

#include "song/song.h"

// One sample of the square wave: low for the first half of each period,
// high for the second, each jump spread over the sample interval before it.
inline float referencetone(int64_t t, float p) {
    if (p < 2) return -0.0f;
    float m = fmodf(static_cast<float>(t), p);
    float h = p * 0.5f;
    if (m < h) {
        if (m <= h - 1) return -1.0f;
        return 2 * (m - h) + 1;
    }
    if (m <= p - 1) return 1.0f;
    return 2 * (p - m) - 1;
}

// The ramp tables: up[j] = j / S and down[j] = (S - j) / S.
inline void referenceramps(int32_t S, std::vector<float>& up, std::vector<float>& down) {
    up.resize(static_cast<size_t>(S));
    down.resize(static_cast<size_t>(S));
    for (int32_t j = 0; j < S; ++j) {
        up[static_cast<size_t>(j)] = static_cast<float>(j) / static_cast<float>(S);
        down[static_cast<size_t>(j)] = static_cast<float>(S - j) / static_cast<float>(S);
    }
}

// The whole song: (N + 1) x S samples, the opening frame ramping in, every
// later frame moving from the previous frame's intensity to its own, the
// closing frame ramping out. Keys are added in ascending order per sample.
inline std::vector<float> referencesoundrender(const songframes& frames, const float* P, int32_t S) {
    const int64_t N = static_cast<int64_t>(frames.size());
    std::vector<float> w(static_cast<size_t>((N + 1) * S), 0.0f);
    std::vector<float> up, down;
    referenceramps(S, up, down);
    if (N == 0) return w;
    for (int k = 0; k < 128; ++k) {
        if (frames[0].intensity[k] != 0) {
            for (int32_t j = 0; j < S; ++j) {
                w[static_cast<size_t>(j)] +=
                    referencetone(j, P[k]) * (frames[0].intensity[k] * up[static_cast<size_t>(j)]);
            }
        }
    }
    for (int64_t f = 1; f < N; ++f) {
        const float* cur = frames[static_cast<size_t>(f)].intensity;
        const float* prev = frames[static_cast<size_t>(f - 1)].intensity;
        for (int k = 0; k < 128; ++k) {
            if (cur[k] != 0 || prev[k] != 0) {
                for (int32_t j = 0; j < S; ++j) {
                    int64_t t = f * S + j;
                    w[static_cast<size_t>(t)] += referencetone(t, P[k]) * (cur[k] * up[static_cast<size_t>(j)] +
                                                                           prev[k] * down[static_cast<size_t>(j)]);
                }
            }
        }
    }
    const float* last = frames[static_cast<size_t>(N - 1)].intensity;
    for (int k = 0; k < 128; ++k) {
        if (last[k] != 0) {
            for (int32_t j = 0; j < S; ++j) {
                int64_t t = N * S + j;
                w[static_cast<size_t>(t)] += referencetone(t, P[k]) * (last[k] * down[static_cast<size_t>(j)]);
            }
        }
    }
    return w;
}

// Frame f (0 to N) of the same waveform alone, into out[0..S), for checks
// far into songs whose whole waveform would not fit in a test.
inline void referenceframe(const songframes& frames, const float* P, int32_t S, int64_t f, float* out) {
    const int64_t N = static_cast<int64_t>(frames.size());
    std::vector<float> up, down;
    referenceramps(S, up, down);
    for (int32_t j = 0; j < S; ++j) out[j] = 0.0f;
    for (int k = 0; k < 128; ++k) {
        float cur = f < N ? frames[static_cast<size_t>(f)].intensity[k] : 0.0f;
        float prev = f >= 1 ? frames[static_cast<size_t>(f - 1)].intensity[k] : 0.0f;
        if (cur == 0 && prev == 0) continue;
        for (int32_t j = 0; j < S; ++j) {
            int64_t t = f * S + j;
            float amplitude;
            if (f == 0) {
                amplitude = cur * up[static_cast<size_t>(j)];
            } else if (f == N) {
                amplitude = prev * down[static_cast<size_t>(j)];
            } else {
                amplitude = cur * up[static_cast<size_t>(j)] + prev * down[static_cast<size_t>(j)];
            }
            out[j] += referencetone(t, P[k]) * amplitude;
        }
    }
}

// Divides every sample by the largest magnitude (which must be positive).
inline void referencenormalise(std::vector<float>& w) {
    float peak = 0;
    for (float x : w) {
        if (std::fabs(x) > peak) peak = std::fabs(x);
    }
    for (float& x : w) x = x / peak;
}
