// The end of the process, shared by the window backends and the headless one.
#include <cstdio>
#include <cstdlib>

#include "core/platform.h"

void endprocess(int status) {
    // Stop the audio callback first: it reads the song and the back buffer,
    // which the exit below releases. Closing also flushes a disk capture.
    audiostop();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}
