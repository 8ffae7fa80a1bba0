// The frame-rate selection stage.
#pragma once

#include <cstdint>
#include <vector>

// Every divisor of 48000, ascending.
std::vector<int32_t> buildratelist();

// Reads the keys of one frame: Down and Up move index (with auto-repeat),
// Enter accepts as it goes down (its latch is slot 0, as Space and Enter's
// in playback). Returns true when the rate at index is accepted.
bool fpsselectkeys(const std::vector<int32_t>& rates, int& index);

// The index of the largest rate not above 60.
int initialrateindex(const std::vector<int32_t>& rates);

// One frame of the stage: keys (when the window has the focus), one
// message, the screen, the pacer. Returns true when a rate is accepted,
// before the rest of that frame.
bool fpsselectframe(const std::vector<int32_t>& rates, int& index);

// Runs the stage until a rate is accepted, then sets framerate,
// sampleframe and fadefactor.
void fpsselectstage();
