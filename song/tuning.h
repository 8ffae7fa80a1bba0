// The tuning table and the square-wave oscillator.
#pragma once

#include <cstdint>

extern float periods[128];  // period of each key in samples

float getperiod(uint8_t key);
float gettonesample(int32_t t, float p);
// Fills periods with getperiod of every key, ascending.
void initperiods();
