// The rate meters and the frame pacer, driven by the scripted counter.
#include "core/clock.h"

#include <gtest/gtest.h>

#include "tests/support/scriptplatform.h"

namespace {

constexpr uint64_t second = 1000000;  // scripted ticks per second

void startclock(uint64_t at) {
    scriptreset();
    scriptcounter = at;
    initscreen();
}

// Fills the image meter's window with 61 fresh stamps, `interval` ticks apart.
void sixtyintervals(uint64_t interval) {
    fpsupdate2();
    for (int i = 0; i < 60; ++i) {
        scriptcounter += interval;
        fpsupdate2();
    }
}

}  // namespace

TEST(Clock, InitPrimesBothMetersAtSixtyPerSecond) {
    startclock(5 * second);
    EXPECT_EQ(cputimersecond, second);
    EXPECT_EQ(frameint, 16667u);  // (1000000 + 30) / 60
    EXPECT_EQ(frametiming[60], 5 * second - frameint);
    EXPECT_EQ(frametiming2[0], 5 * second - 61 * frameint);
    // An update right at start-up reads 60.00 on both meters.
    fpsupdate();
    fpsupdate2();
    EXPECT_EQ(fps.load(), 6000u);
    EXPECT_EQ(fps2.load(), 6000u);
}

TEST(Clock, FrameIntRoundsHalvesUp) {
    scriptreset();
    scriptfrequency = 90;  // 90 / 60 = 1.5 ticks -> 2
    initscreen();
    EXPECT_EQ(frameint, 2u);
    scriptfrequency = 89;  // 1.48 -> 1
    initscreen();
    EXPECT_EQ(frameint, 1u);
}

TEST(Clock, MeterRates) {
    struct Case {
        uint64_t interval;
        uint32_t rate;
    };
    // 60 intervals over (nearly) one second read 60.00, over two seconds
    // 30.00; 16000 ticks give 62.50; 1 tick gives q = 2e8 and 100000000.
    // 16667 ticks give 59.9988 -> 5999.88 -> 6000 (halves up).
    for (Case c : {Case{second / 60, 6000u}, Case{second / 30, 3000u}, Case{16000, 6250u}, Case{1, 100000000u},
                   Case{16667, 6000u}, Case{17000, 5882u}}) {
        startclock(10 * second);
        sixtyintervals(c.interval);
        EXPECT_EQ(fps2.load(), c.rate) << c.interval;
    }
}

TEST(Clock, AllStampsEqualMeansNoRate) {
    startclock(10 * second);
    sixtyintervals(0);
    EXPECT_EQ(fps2.load(), 4294967295u);
    // A backwards counter gives a huge interval and so a rate of 0.
    scriptcounter -= 1000;
    fpsupdate2();
    EXPECT_EQ(fps2.load(), 0u);
}

TEST(Clock, MetersAreIndependent) {
    startclock(10 * second);
    fpsupdate();
    for (int i = 0; i < 60; ++i) {
        scriptcounter += second / 30;
        fpsupdate();
    }
    EXPECT_EQ(fps.load(), 3000u);
    EXPECT_EQ(frametiming2[60], 10 * second - frameint);  // untouched
}

namespace {

// Runs framesleep once with a counter that advances `step` ticks per
// reading; returns how many readings it took (1 means it did not wait).
uint64_t sleepreadings(uint64_t step) {
    scriptcounterstep = step;
    uint64_t before = scriptcounter;
    framesleep();
    uint64_t after = scriptcounter;
    scriptcounterstep = 0;
    // fpsupdate2 takes one reading, framesleep at least one more.
    return (after - before) / step - 1;
}

}  // namespace

TEST(Clock, PacerKeepsTheGridAndCatchesUpAtMostEightFrames) {
    startclock(100 * second);
    uint64_t grid = timecounter;
    // On time: the call spins until the next grid point.
    EXPECT_GT(sleepreadings(10), 1u);
    EXPECT_EQ(timecounter, grid + frameint);
    EXPECT_GE(scriptcounter.load(), grid + frameint);

    // A stall of one second: the next 8 calls return at once, the ninth waits.
    scriptcounter += second;
    int immediate = 0;
    for (int i = 0; i < 9; ++i) {
        if (sleepreadings(1) == 1) ++immediate;
    }
    EXPECT_EQ(immediate, 8);
}

TEST(Clock, LateCallReturnsAtOnceAndTheNextPointIsHalfAFrameAway) {
    startclock(100 * second);
    uint64_t grid = timecounter;
    scriptcounter = grid + frameint + frameint / 2;  // 1.5 frames after the grid point
    EXPECT_EQ(sleepreadings(1), 1u);
    EXPECT_EQ(timecounter, grid + frameint);
    // The next grid point, grid + 2 frames, is half a frame away: it waits.
    uint64_t now = scriptcounter;
    EXPECT_GT(sleepreadings(1), 1u);
    EXPECT_EQ(timecounter, grid + 2 * frameint);
    EXPECT_GE(scriptcounter.load(), grid + 2 * frameint);
    EXPECT_LT(scriptcounter.load() - now, frameint);
}
