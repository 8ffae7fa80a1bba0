// Polled key state shared by the frame-rate selection and playback stages:
// eight slots, each with a held flag and the two auto-repeat counters.
#pragma once

#include <cstdint>

// The slots. The selection and the playback stage never run at once, so
// they share slots 0, 2 and 3.
constexpr int slotstart = 0;      // Space or Enter: the start/pause latch (selection: Enter's)
constexpr int slotcontrol = 1;    // Ctrl, held
constexpr int slotrateless = 2;   // selection: Down, a lower rate
constexpr int slotratemore = 3;   // selection: Up, a higher rate
constexpr int slotseekback = 2;   // playback: Left
constexpr int slotseekahead = 3;  // playback: Right
constexpr int slotshift = 4;      // Shift, held
constexpr int slotscaledown = 6;  // O or Page Down
constexpr int slotscaleup = 7;    // P or Page Up

extern uint8_t keys[8];     // 1 while the slot's key is held (slot 0: start/pause latch)
extern int32_t daskeys[8];  // frames held, 1..8, for auto-repeating slots
extern int32_t arrkeys[8];  // frames since the last repeat (always 0: repeat every frame)

// Sets the start/pause latch from Space and Enter as they are now, so that
// one already down counts as held and only a press made after this moment
// starts or pauses. The playback stage does so as it begins (the Enter that
// accepted the frame rate or closed the open dialog may still be down: a
// small song loads in less time than a key press lasts) and after the save
// dialog, which Enter may have closed.
void takestartlatch();

// One frame of auto-repeat for slot s whose key is or is not held: returns
// true when the key acts this frame (its first frame, then every frame from
// the ninth on).
bool autorepeat(int s, bool held);
