// The audio stream: the device callback that synthesises the song frame
// by frame from pos as the device asks for it and, while loading, draws the
// loading screens; and the sound clock, which tells the main thread what is
// being heard now.
//
// The device asks for a buffer of audiobuffersamples samples (50 ms)
// whatever the frame rate, so one callback carries several frames, or part
// of one. The callback keeps its place inside the frame at pos between
// calls, advances pos by one as each frame is completed, and notes for the
// sound clock which frame went where in the stream of samples. The main
// thread shows the frame that is being heard, not the one last queued.
#pragma once

#include <cstdint>
#include <mutex>

// The callback, with the device's signature: fills len bytes of stream.
void SoundCallback(void* userdata, uint8_t* stream, int len);

// Held by the callback while it draws and presents a loading screen; the
// main thread takes it once before its first playback frame so that the
// last loading screen never overlaps it.
extern std::mutex loadscreenlock;

// What the listener hears at one moment, from the sound clock.
struct soundnow {
    uint64_t heard;   // samples of the stream heard so far (since the device started)
    int32_t frame;    // the frame to show: the song frame being heard, or
                      // while the sound is paused the frame it resumes at
    uint64_t change;  // the stream sample at which the next frame starts to
                      // be heard: the next frame boundary, seek or start
                      // of play already queued (0 when nothing is queued)
};

// The sound clock now. Main thread; safe while the callback runs.
soundnow soundclock();

// Back to the state of a device that has not started: no samples streamed,
// nothing queued, the first frame entered at its start. For tests.
void soundreset();
