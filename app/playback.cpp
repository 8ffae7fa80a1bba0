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
    if (keyheld(key_s) || keyheld(key_insert)) {
        savewav();
        takestartlatch();  // the Enter that closed the dialog may still be down
    }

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
    imagerender(soundclock().frame);
    presentframe();
    if (windowforeground()) playbackkeys();
}

// The stream sample at which the loop's next frame is due, after one due at
// `due`: where the next frame starts to be heard, or while the sound is
// paused one frame's worth of samples later (the next such point after
// what is heard, when the loop fell behind).
static uint64_t nextdue(const soundnow& now, uint64_t due) {
    const uint64_t frame = static_cast<uint64_t>(sampleframe);
    uint64_t grid = due + frame;
    if (grid <= now.heard) grid = due + ((now.heard - due) / frame + 1) * frame;
    if (now.change > now.heard && now.change < grid) return now.change;
    return grid;
}

void playbackloop() {
    // The audio thread may still be presenting its last loading screen:
    // wait for it before drawing the first playback frame.
    { std::lock_guard<std::mutex> guard(loadscreenlock); }
    // A Space or Enter held from before this stage starts nothing.
    takestartlatch();
    // Should the device stall, the loop still draws and reads the keys
    // every two frames by the counter, so the window never freezes.
    const uint64_t patience = 2 * cputimersecond / static_cast<uint64_t>(framerate);
    soundnow now = soundclock();
    uint64_t due = nextdue(now, now.heard);
    uint64_t drawn = readcounter();
    for (;;) {
        while ((now = soundclock()).heard < due && readcounter() - drawn < patience) sleepms(1);
        drawn = readcounter();
        playbackframe();
        if (now.heard >= due) due = nextdue(now, due);
        sleepms(1);
    }
}
