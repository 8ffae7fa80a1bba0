// The tuning table and the square-wave oscillator.
//
// Each octave is divided into twelve unequal steps out of 171 equal parts
// of the octave; key 0 sounds at 8.25 Hz, key 60 at 264 Hz.
#pragma once

#include <cstdint>

extern float periods[128];  // period of each key in samples at 48000 Hz

// Period of key in samples: 48000 / (8.25 x 2^octave x 2^(step / 171)).
float getperiod(uint8_t key);

// One sample of the square wave of period p at sample index t: -1 for the
// first half of each period, +1 for the second, each jump spread over the
// one-sample interval before it; silent (negative zero) for p < 2. t is
// converted to a single-precision float and the remainder taken in single
// precision, so far into a long song the phase moves in coarser steps.
// t is 64-bit so that sample indices of very long songs do not wrap.
float gettonesample(int64_t t, float p);

// Fills periods with getperiod of every key, ascending.
void initperiods();
