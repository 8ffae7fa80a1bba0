#include "app/playback.h"

#include <mutex>

#include "app/audio.h"
#include "app/files.h"
#include "app/keys.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/platform.h"
#include "screens/imagerender.h"

void playbackkeys() {
    // Space, or else Enter: a latch, so a held key toggles only once.
    if (keyheld(key_space) || keyheld(key_return)) {
        if (keys[slotstart] == 0) paused = paused.load() ? 0 : 1;
        keys[slotstart] = 1;
    } else {
        keys[slotstart] = 0;
    }
    keys[slotcontrol] = keyheld(key_control) ? 1 : 0;
    keys[slotshift] = keyheld(key_shift) ? 1 : 0;
    if (keyheld(key_s) || keyheld(key_insert)) savewav();

    int32_t step = keys[slotcontrol] ? (keys[slotshift] ? 600 : 6) : (keys[slotshift] ? 60 : 1);
    if (autorepeat(slotseekback, keyheld(key_left))) pos.fetch_sub(step);
    if (autorepeat(slotseekahead, keyheld(key_right))) pos.fetch_add(step);
    if (keyheld(key_r) || keyheld(key_home)) {
        paused = 1;
        pos = -framerate;
    }
    if (autorepeat(slotscaledown, keyheld(key_o) || keyheld(key_next))) {
        if (scale > 1) scale -= 1;
    }
    if (autorepeat(slotscaleup, keyheld(key_p) || keyheld(key_prior))) {
        if (scale <= 9) scale += 1;
    }
}

void playbackframe() {
    pumpmessage();
    fpsupdate2();
    imagerender(pos.load());
    presentframe();
    if (windowforeground()) playbackkeys();
}

void playbackloop() {
    // The audio thread may still be presenting its last loading screen:
    // wait for it before drawing the first playback frame.
    { std::lock_guard<std::mutex> guard(loadscreenlock); }
    for (;;) {
        while (newframe.load() == 0) sleepms(1);
        playbackframe();
        newframe = 0;
        sleepms(1);
    }
}
