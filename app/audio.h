// The audio stream: the device callback that plays the song frame at pos
// and, while loading, draws the loading screens.
#pragma once

#include <cstdint>
#include <mutex>

// The callback, with the device's signature: fills len bytes of stream.
void SoundCallback(void* userdata, uint8_t* stream, int len);

// Opens the device (48000 Hz, signed 16-bit little-endian, one channel,
// sampleframe samples per buffer) and starts the callback. Returns 0, or
// 1 when the device cannot be opened, 2 when the audio subsystem cannot be
// initialised, with one line on standard error naming the cause.
int audiostart();

// Held by the callback while it draws and presents a loading screen; the
// main thread takes it once before its first playback frame so that the
// last loading screen never overlaps it.
extern std::mutex loadscreenlock;
