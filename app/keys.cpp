/*
 * Keeps per-slot key state between frames, so that held keys repeat and the start key acts once
 * per press.
 */
#include "app/keys.h"

#include "core/platform.h"

uint8_t keys[8];
int32_t daskeys[8];
int32_t arrkeys[8];

bool autorepeat(int s, bool held) {
    if (!held) {
        keys[s] = 0;
        daskeys[s] = 0;
        arrkeys[s] = 0;
        return false;
    }
    bool act = false;
    if (daskeys[s] == 0) {
        act = true;
        daskeys[s] = 1;
    } else if (daskeys[s] < 8) {
        // Reaches 8 on the eighth held frame, so the ninth is the first to repeat.
        daskeys[s] += 1;
    } else {
        act = arrkeys[s] == 0;
        arrkeys[s] = 0;
    }
    keys[s] = 1;
    return act;
}

void takestartlatch() { keys[slotstart] = keyheld(key_space) || keyheld(key_return) ? 1 : 0; }
