// The audio stream: the device callback that plays the song frame at pos
// and, while loading, draws the loading screens.
#pragma once

#include <cstdint>
#include <mutex>

// The callback, with the device's signature: fills len bytes of stream.
void SoundCallback(void* userdata, uint8_t* stream, int len);

// Held by the callback while it draws and presents a loading screen; the
// main thread takes it once before its first playback frame so that the
// last loading screen never overlaps it.
extern std::mutex loadscreenlock;
