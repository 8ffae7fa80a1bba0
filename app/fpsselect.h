// The frame-rate selection stage.
#pragma once

#include <cstdint>
#include <vector>

// Every divisor of 48000, ascending.
std::vector<int32_t> buildratelist();

// Reads the keys of one frame: Down and Up move index (with auto-repeat),
// Enter accepts. Returns true when the rate at index is accepted.
bool fpsselectkeys(const std::vector<int32_t>& rates, int& index);

// Runs the stage until a rate is accepted, then sets framerate,
// sampleframe and fadefactor.
void fpsselectstage();
