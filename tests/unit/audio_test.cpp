// The audio callback, called directly with a buffer: what it delivers and
// how it moves pos in each state of the player.
#include "app/audio.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/clock.h"
#include "core/globals.h"
#include "song/synth.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/songsamples.h"

namespace {

// Four frames of 4 samples each; every sample distinct.
void setup() {
    scriptreset();
    initscreen();
    resizebackbuffer();
    sampleframe = 4;
    framerate = 12000;
    std::vector<float> samples(16);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i + 1) / 32768.0f;
    setsongsamples(samples);
    loading = 0;
    paused = 0;
    newframe = 0;
}

std::vector<int16_t> callback(int len) {
    std::vector<uint8_t> buffer(static_cast<size_t>(len), 0xAB);
    SoundCallback(nullptr, buffer.data(), len);
    std::vector<int16_t> samples(static_cast<size_t>(len) / 2);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<int16_t>(buffer[2 * i] | (buffer[2 * i + 1] << 8));
    }
    if (len % 2) {
        EXPECT_EQ(buffer.back(), 0) << "odd trailing byte left unwritten";
    }
    return samples;
}

const std::vector<int16_t> silence(4, 0);

}  // namespace

TEST(SoundCallback, StatesOfThePlayer) {
    struct Case {
        uint8_t loading, paused;
        int32_t pos;
        std::vector<int16_t> samples;
        int32_t posafter;
        uint64_t presents;
    };
    const Case cases[] = {
        {1, 1, -60, silence, -60, 1},                // reading: silence, screen drawn
        {2, 1, -60, silence, -60, 1},                // synthesising: silence, screen drawn
        {0, 1, 2, silence, 2, 0},                    // paused: silence, pos stays
        {0, 0, -3, silence, -2, 0},                  // lead-in: silence, pos moves
        {0, 0, 0, {1, 2, 3, 4}, 1, 0},               // first frame
        {0, 0, 3, {13, 14, 15, 16}, 4, 0},           // last frame
        {0, 0, 4, silence, 5, 0},                    // after the end
        {0, 0, 1 << 30, silence, (1 << 30) + 1, 0},  // far beyond: no overflow
        {0, 0, -(1 << 30), silence, -(1 << 30) + 1, 0},
    };
    for (const Case& c : cases) {
        setup();
        loading = c.loading;
        paused = c.paused;
        pos = c.pos;
        EXPECT_EQ(callback(8), c.samples) << "pos " << c.pos;
        EXPECT_EQ(pos.load(), c.posafter);
        EXPECT_EQ(newframe.load(), 1);
        EXPECT_EQ(scriptpresents.load(), c.presents);
    }
}

TEST(SoundCallback, LoadingScreensAreDrawnByTheCallback) {
    setup();
    std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00123456u);
    loading = 1;
    callback(8);
    // The screen clears the frame and writes its text at the top.
    EXPECT_EQ(bitmapdata[479 * 640 + 639], 0u);
    bool ink = false;
    for (int i = 16 * 640; i < 30 * 640; ++i) ink = ink || bitmapdata[static_cast<size_t>(i)] == 0xFFFFFFu;
    EXPECT_TRUE(ink);
}

TEST(SoundCallback, SampleConversionRoundsDown) {
    setup();
    setsongsamples({1.0f, -1.0f, -0.0f, -0.000001f, 0.5f, 0.49999f, 1.5f, -7.0f});
    pos = 0;
    EXPECT_EQ(callback(8), (std::vector<int16_t>{32767, -32768, 0, -1}));
    EXPECT_EQ(callback(8), (std::vector<int16_t>{16384, 16383, 32767, -32768}));
}

TEST(SoundCallback, ABufferOfAnotherLengthNeverReadsPastTheWaveform) {
    setup();
    pos = 3;  // the last frame, asked for with a buffer three frames long
    std::vector<int16_t> expected = {13, 14, 15, 16, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_EQ(callback(24), expected);
    EXPECT_EQ(pos.load(), 4);
    pos = 0;
    EXPECT_EQ(callback(3), (std::vector<int16_t>{1}));  // odd length: 1 sample, 1 zero byte
}

TEST(SoundCallback, LeadInOfOneSecondThenTheSong) {
    setup();
    pos = -3;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(callback(8), silence);
    EXPECT_EQ(callback(8), (std::vector<int16_t>{1, 2, 3, 4}));
    paused = 1;
    EXPECT_EQ(callback(8), silence);
    EXPECT_EQ(pos.load(), 1);
    paused = 0;
    EXPECT_EQ(callback(8), (std::vector<int16_t>{5, 6, 7, 8}));
}
