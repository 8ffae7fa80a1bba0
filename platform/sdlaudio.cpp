// The sound device through SDL's audio functions, for the SDL and the Win32
// window backends alike.
#define SDL_MAIN_HANDLED
#include <SDL.h>

#if defined(__linux__)
#include <pthread.h>
#include <sched.h>
#endif

#include <atomic>
#include <cstdio>
#include <cstring>

#include "core/platform.h"

static audiocallback devicecallback = nullptr;
static bool deviceopen = false;
static std::atomic<uint32_t> devicelatency{0};
static bool threadprepared = false;  // audio thread only

// The audio thread at real-time priority where the system allows it. On a
// busy machine a thread of ordinary priority, however nice, can wait far
// longer than the device's buffer (the scheduler shares the processors
// between sessions before it looks at nice values); a real-time thread is
// woken at once. SDL asks for its audio thread the time-critical priority,
// and the desktop's real-time broker for it (the hint in audiostart); where
// there is none, the thread asks the system itself, at priority 4, below
// PulseAudio's own threads (5). The callback's work is short and it sleeps
// between buffers, so the thread never holds a processor for long. Nothing
// changes where neither is allowed.
static void preparethread() {
    threadprepared = true;
#if defined(__linux__)
    int policy = SCHED_OTHER;
    sched_param param{};
    if (pthread_getschedparam(pthread_self(), &policy, &param) != 0) return;
    // The broker hands out real time only with SCHED_RESET_ON_FORK, which
    // the policy read back carries.
    policy &= ~SCHED_RESET_ON_FORK;
    if (policy == SCHED_RR || policy == SCHED_FIFO) return;
    param.sched_priority = 4;
    pthread_setschedparam(pthread_self(), SCHED_RR, &param);
#endif
}

static void callbackthunk(void* userdata, Uint8* stream, int len) {
    if (!threadprepared) preparethread();
    devicecallback(userdata, stream, len);
}

int audiostart(audiocallback callback) {
    devicecallback = callback;
    // The audio thread is "time critical" to SDL; ask for real-time
    // scheduling for it rather than a nice level (see preparethread).
    SDL_SetHint(SDL_HINT_THREAD_FORCE_REALTIME_TIME_CRITICAL, "1");
    SDL_AudioSpec request;
    SDL_zero(request);
    request.freq = 48000;
    request.format = AUDIO_S16LSB;
    request.channels = 1;
    request.samples = static_cast<Uint16>(audiobuffersamples);
    request.callback = callbackthunk;
    request.userdata = nullptr;
    // No obtained format: the device takes exactly this format and buffer
    // size, and SDL converts to the hardware's format itself.
    if (SDL_OpenAudio(&request, nullptr) < 0) {
        std::fprintf(stderr, "kravik: cannot open the audio device: %s\n", SDL_GetError());
        return 1;
    }
    deviceopen = true;
    if (SDL_Init(SDL_INIT_AUDIO) < 0) {
        std::fprintf(stderr, "kravik: cannot initialise audio: %s\n", SDL_GetError());
        return 2;
    }
    // SDL tells nothing of the system's queue, so the latency is what its
    // drivers are built to keep: a sound server or sound card asks for the
    // next buffer while about one buffer is still to be heard (SDL's
    // PulseAudio driver asks the server for a total latency of one buffer).
    // The file and null drivers take each buffer as it is filled.
    const char* driver = SDL_GetCurrentAudioDriver();
    const bool immediate = driver && (!std::strcmp(driver, "disk") || !std::strcmp(driver, "dummy"));
    devicelatency = immediate ? 0u : static_cast<uint32_t>(audiobuffersamples);
    SDL_PauseAudio(0);
    return 0;
}

uint32_t audiolatency() { return devicelatency.load(); }

void audiostop() {
    if (!deviceopen) return;
    SDL_CloseAudio();
    deviceopen = false;
}
