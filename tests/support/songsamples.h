// Gives the song samples directly, for tests of what reads them (the sound
// device's callback, the WAV export): the 16-bit samples that synthesis
// leaves for float samples already scaled to full range.
#pragma once

#include <cstdint>
#include <vector>

#include "song/synth.h"
#include "song/wav.h"

inline void setsongsamples(const std::vector<float>& scaled) {
    int16_t* pcm = newsongsamples(scaled.size());
    for (size_t i = 0; i < scaled.size(); ++i) pcm[i] = tosample16(scaled[i]);
}
