/*
 * Turns keys into wave periods and periods into samples; until initperiods runs, periods holds
 * zeros, which gettonesample renders as silence.
 */
#include "song/tuning.h"

#include <cmath>

float periods[128];

// Height of each pitch class above the C of its octave, in 1/171 octave.
static const int32_t octavesteps[12] = {0, 13, 28, 42, 55, 71, 84, 100, 113, 127, 142, 155};

float getperiod(uint8_t key) {
    const int32_t octave = key / 12;
    const int32_t pitchclass = key % 12;
    const float a = static_cast<float>(std::pow(2.0, octave));
    const float b = static_cast<float>(std::pow(2.0, octavesteps[pitchclass] / 171.0));
    return static_cast<float>(48000.0 / (8.25 * a * b));
}

float gettonesample(int64_t t, float p) {
    // Below 2, half a period would be shorter than the one-sample ramp.
    if (p < 2) return -0.0f;
    const float m = std::fmod(static_cast<float>(t), p);
    const float h = p * 0.5f;
    if (m < h) {
        if (m <= h - 1) return -1.0f;
        return 2 * (m - h) + 1;
    }
    if (m <= p - 1) return 1.0f;
    // Falls back to -1 for the next period: p = 10, m = 9.5 gives 0.
    return 2 * (p - m) - 1;
}

void initperiods() {
    for (int32_t k = 0; k < 128; ++k) periods[k] = getperiod(static_cast<uint8_t>(k));
}
