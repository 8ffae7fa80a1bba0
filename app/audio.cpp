#include "app/audio.h"

#include <cstring>

#include "core/clock.h"
#include "core/globals.h"
#include "core/platform.h"
#include "screens/screens.h"
#include "song/wav.h"

std::mutex loadscreenlock;

// Fills the buffer with the samples of frame p, or silence where the frame
// lies outside the song. Never reads outside the song, whatever len; an odd
// last byte is zero.
static void fillframe(int32_t p, uint8_t* stream, int len) {
    const int64_t start = static_cast<int64_t>(p) * sampleframe;
    if (start < 0) {
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
    }
    songsamples16le(static_cast<uint64_t>(start), static_cast<size_t>(len / 2), stream);
    if (len % 2 != 0) stream[len - 1] = 0;
}

void SoundCallback(void*, uint8_t* stream, int len) {
    fpsupdate();
    newframe = 1;
    if (loading.load() != 0) {
        std::memset(stream, 0, static_cast<size_t>(len));
        // Drawing and presenting happen under the lock, and loading is read
        // again inside it: once the main thread has taken the lock after
        // clearing loading, no loading screen can be drawn over its frames.
        std::lock_guard<std::mutex> guard(loadscreenlock);
        uint8_t phase = loading.load();
        if (phase != 0) {
            if (phase == 1) {
                loadrender();
            } else {
                load2render();
            }
            presentframe();
        }
        return;
    }
    if (paused.load() != 0) {
        std::memset(stream, 0, static_cast<size_t>(len));
        return;
    }
    // Advance pos by one frame without losing a seek or rewind made by the
    // main thread meanwhile: if pos changed since it was read, the buffer is
    // filled again from the new position and the advance retried.
    int32_t p = pos.load();
    do {
        fillframe(p, stream, len);
    } while (!pos.compare_exchange_weak(p, p + 1));
}
