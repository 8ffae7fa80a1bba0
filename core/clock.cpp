#include "core/clock.h"

#include <cstring>

#include "core/platform.h"

uint64_t cputimersecond = 0;
uint64_t frameint = 0;
uint64_t timecounter = 0;
uint64_t tempcounter = 0;
uint64_t frametiming[64];
uint64_t frametiming2[64];
std::atomic<uint32_t> fps{0};
std::atomic<uint32_t> fps2{0};

void initscreen() {
    cputimersecond = counterfrequency();
    frameint = (cputimersecond + 30) / 60;
    tempcounter = readcounter();
    timecounter = tempcounter;
    tempcounter = readcounter();
    // Prime both meters as if the last 61 frames came at exactly 60 per
    // second, the newest one frame ago.
    for (uint64_t k = 0; k <= 60; ++k) {
        frametiming[k] = tempcounter - (61 - k) * frameint;
        frametiming2[k] = frametiming[k];
    }
}

// One meter update: shift the 61-stamp window, add the stamp t, and give
// the rate over the last 60 intervals in hundredths, halves rounded up.
static uint32_t meterupdate(uint64_t* stamps, uint64_t t) {
    std::memmove(stamps, stamps + 1, 60 * sizeof(uint64_t));
    stamps[60] = t;
    uint64_t d = stamps[60] - stamps[0];
    if (d == 0) return 4294967295u;
    uint64_t q = (cputimersecond * 12000) / d;
    return static_cast<uint32_t>((q + 1) / 2);
}

void fpsupdate() { fpsupdateat(readcounter()); }

void fpsupdateat(uint64_t t) { fps.store(meterupdate(frametiming, t), std::memory_order_relaxed); }

void fpsupdate2() { fps2.store(meterupdate(frametiming2, readcounter()), std::memory_order_relaxed); }

void framesleep() {
    fpsupdate2();
    tempcounter = readcounter();
    uint64_t e = tempcounter - timecounter;
    if (e > 8 * frameint) timecounter = tempcounter - 8 * frameint;
    if (e < frameint) {
        do {
            tempcounter = readcounter();
        } while (tempcounter - timecounter < frameint);
    }
    timecounter += frameint;
}
