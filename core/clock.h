// The performance-counter clock: the 60-per-second frame pacer and the two
// rate meters (frames of sound and image frames), in counter ticks.
#pragma once

#include <atomic>
#include <cstdint>

extern uint64_t cputimersecond;     // counter ticks per second
extern uint64_t frameint;           // ticks per paced frame (1/60 s)
extern uint64_t timecounter;        // the pacer's current grid point
extern uint64_t tempcounter;        // the pacer's latest counter reading
extern uint64_t frametiming[64];    // stamps of the audio meter, 0..60 used
extern uint64_t frametiming2[64];   // stamps of the image meter, 0..60 used
extern std::atomic<uint32_t> fps;   // video frames of sound per second, hundredths
extern std::atomic<uint32_t> fps2;  // image frames per second, hundredths

void initscreen();
void fpsupdate();
// fpsupdate with the stamp t instead of a counter reading: the audio meter
// stamps each frame of sound at the moment the device is due to reach it.
void fpsupdateat(uint64_t t);
void fpsupdate2();
void framesleep();
