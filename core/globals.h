// Global settings and stage flags shared by every part of the player, and
// the back buffer that every screen draws into.
//
// The flags that the audio thread and the main thread both touch are
// atomics, so neither thread ever reads a torn or stale-forever value.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

extern int32_t width;        // frame width in pixels, 640
extern int32_t height;       // frame height in pixels, 480
extern int32_t framerate;    // video frames per second, chosen at start
extern int32_t sampleframe;  // audio samples per video frame, 48000 / framerate
extern float fadefactor;     // decay of a key's intensity per video frame
extern int32_t scale;        // vertical scale of the playback view, 1..10

extern std::atomic<uint8_t> loading;   // 1 reading, 2 synthesising, 0 done
extern std::atomic<uint8_t> paused;    // 1 while playback is paused
extern std::atomic<int32_t> pos;       // playback position in video frames
extern std::atomic<uint8_t> newframe;  // set by every audio callback

// The back buffer: width x height pixels 0x00RRGGBB, row-major, top row
// first. Sized once at start-up (resizebackbuffer) and never resized.
extern std::vector<uint32_t> bitmapdata;
void resizebackbuffer();

// Sets framerate, sampleframe and fadefactor for an accepted rate r.
void acceptframerate(int32_t r);

// The name each program gives itself at the head of its messages on
// standard error: "kravik", or "kravik-render" (set by its main).
extern const char* programname;
// A message line of the layers below, which begin "kravik: ", with the
// program's own name instead.
std::string programline(const std::string& line);
