// Polled key state shared by the frame-rate selection and playback stages:
// eight slots, each with a held flag and the two auto-repeat counters.
#pragma once

#include <cstdint>

extern uint8_t keys[8];      // 1 while the slot's key is held (slot 0: start/pause latch)
extern int32_t daskeys[8];   // frames held, 1..8, for auto-repeating slots
extern int32_t arrkeys[8];   // frames since the last repeat (always 0: repeat every frame)

// One frame of auto-repeat for slot s whose key is or is not held: returns
// true when the key acts this frame (its first frame, then every frame from
// the ninth on).
bool autorepeat(int s, bool held);
