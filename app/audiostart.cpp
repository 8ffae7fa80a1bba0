// Opening the sound device through SDL's audio functions.
#include <SDL.h>

#include <cstdio>

#include "app/audio.h"
#include "app/globals.h"

static void devicecallback(void* userdata, Uint8* stream, int len) {
    SoundCallback(userdata, stream, len);
}

int audiostart() {
    SDL_AudioSpec request;
    SDL_zero(request);
    request.freq = 48000;
    request.format = AUDIO_S16LSB;
    request.channels = 1;
    request.samples = static_cast<Uint16>(sampleframe);
    request.callback = devicecallback;
    request.userdata = nullptr;
    // No obtained format: the device takes exactly this format and buffer
    // size, and SDL converts to the hardware's format itself.
    if (SDL_OpenAudio(&request, nullptr) < 0) {
        std::fprintf(stderr, "kravik: cannot open the audio device: %s\n", SDL_GetError());
        return 1;
    }
    if (SDL_Init(SDL_INIT_AUDIO) < 0) {
        std::fprintf(stderr, "kravik: cannot initialise audio: %s\n", SDL_GetError());
        return 2;
    }
    SDL_PauseAudio(0);
    return 0;
}
