// The audio callback, called directly with a buffer: what it delivers and
// how it moves pos in each state of the player, with buffers of one frame,
// of several and of part of one; the sound clock it keeps for the picture;
// and the playback loop paced by that clock.
#include "app/audio.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <map>
#include <new>
#include <random>
#include <vector>

#include "app/playback.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/platform.h"
#include "draw/colour.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/songsamples.h"
#include "tests/support/synthreference.h"

namespace {

// Four frames of 4 samples each, synthesised: three song frames and the
// closing frame, one key on the flat part of its wave with its intensity
// rising 1, 3, 11, so that every sample but the first (always 0: the wave
// starts from nothing) differs from every other. ref holds the literal
// reference's 16-bit samples.
std::vector<int16_t> ref;

void setup() {
    scriptreset();
    initscreen();
    resizebackbuffer();
    initperiods();
    acceptframerate(12000);
    loading = 0;
    paused = 0;
    newframe = 0;
    songframes frames(3, blankframe());
    frames[0].intensity[0] = 1.0f;
    frames[1].intensity[0] = 3.0f;
    frames[2].intensity[0] = 11.0f;
    ref = loadsongframes(frames);
    ASSERT_EQ(ref.size(), 16u);
    for (size_t i = 1; i < ref.size(); ++i) {
        EXPECT_NE(ref[i], 0) << i;
        for (size_t j = 1; j < i; ++j) EXPECT_NE(ref[i], ref[j]) << i << " " << j;
    }
    soundreset();
}

// count samples of the reference from sample first on, silence past its end.
std::vector<int16_t> samples(size_t first, size_t count) {
    std::vector<int16_t> out(count, 0);
    for (size_t i = 0; i < count && first + i < ref.size(); ++i) out[i] = ref[first + i];
    return out;
}

std::vector<int16_t> frame(size_t f) { return samples(4 * f, 4); }

std::vector<int16_t> joined(std::initializer_list<std::vector<int16_t>> parts) {
    std::vector<int16_t> out;
    for (const std::vector<int16_t>& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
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
    setup();
    const Case cases[] = {
        {1, 1, -60, silence, -60, 1},                // reading: silence, screen drawn
        {2, 1, -60, silence, -60, 1},                // synthesising: silence, screen drawn
        {0, 1, 2, silence, 2, 0},                    // paused: silence, pos stays
        {0, 0, -3, silence, -2, 0},                  // lead-in: silence, pos moves
        {0, 0, 0, frame(0), 1, 0},                   // first frame
        {0, 0, 3, frame(3), 4, 0},                   // last frame (the closing one)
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

// The callback converts as the WAV export does: the float sample divided
// by the peak, times 32768, rounded down and clamped. Key 0 (a period of
// about 5818 samples) is -1 up to sample 2908 and +1 from 2910 to 5817;
// held at one intensity over two frames, the second frame's samples are
// that intensity times the wave exactly. The loudest, 1, is the peak.
TEST(SoundCallback, SamplesAreTheFloatSamplesScaledAndRoundedDown) {
    setup();
    struct Case {
        size_t frame;
        float intensity;
        int16_t sample;
    };
    const Case cases[] = {
        {10, 1.0f, -32768}, {20, 0.5f, -16384}, {30, 1e-6f, -1},  // -1, -0.5, just below 0
        {740, 1.0f, 32767}, {750, 0.5f, 16384}, {760, 1e-6f, 0},  // +1, +0.5, just above 0
        {400, 0.0f, 0},                                           // silent
    };
    songframes frames(770, blankframe());
    for (const Case& c : cases) {
        frames[c.frame - 1].intensity[0] = c.intensity;
        frames[c.frame].intensity[0] = c.intensity;
    }
    const std::vector<int16_t> reference = loadsongframes(frames);
    ASSERT_EQ(songpeak, 1.0f);
    for (const Case& c : cases) {
        pos = static_cast<int32_t>(c.frame);
        const std::vector<int16_t> heard = callback(8);
        EXPECT_EQ(heard, std::vector<int16_t>(4, c.sample)) << "frame " << c.frame;
        EXPECT_EQ(heard, std::vector<int16_t>(reference.begin() + static_cast<ptrdiff_t>(4 * c.frame),
                                              reference.begin() + static_cast<ptrdiff_t>(4 * c.frame + 4)));
    }
}

TEST(SoundCallback, ABufferOfSeveralFramesStreamsThemInOrder) {
    setup();
    pos = 2;  // frames 2 and 3, then one past the end, in one buffer
    EXPECT_EQ(callback(24), joined({frame(2), frame(3), silence}));
    EXPECT_EQ(pos.load(), 5);
    setup();
    pos = 1;
    EXPECT_EQ(callback(3), samples(4, 1));  // odd length: 1 sample, 1 zero byte
    EXPECT_EQ(pos.load(), 1);
}

// Whatever the buffer's length, the buffers one after another hold the
// song's samples exactly, with no gap and no repeat, and pos counts the
// frames completed.
TEST(SoundCallback, BuffersOfAnyLengthJoinExactly) {
    for (int samples = 1; samples <= 13; ++samples) {
        setup();
        pos = -1;  // one frame of lead-in
        std::vector<int16_t> heard;
        while (heard.size() < 4 + 16 + 8) {
            std::vector<int16_t> piece = callback(2 * samples);
            heard.insert(heard.end(), piece.begin(), piece.end());
            EXPECT_EQ(pos.load(), -1 + static_cast<int32_t>(heard.size() / 4)) << samples << " per buffer";
        }
        std::vector<int16_t> expected(4, 0);
        expected.insert(expected.end(), ref.begin(), ref.end());
        expected.resize(heard.size(), 0);
        EXPECT_EQ(heard, expected) << samples << " per buffer";
    }
}

// A pause inside a frame keeps the place: play resumes with the very next
// sample. A seek or a rewind plays its frame from the start.
TEST(SoundCallback, PauseKeepsThePlaceASeekStartsTheFrame) {
    setup();
    pos = 0;
    EXPECT_EQ(callback(6), samples(0, 3));
    paused = 1;
    EXPECT_EQ(callback(6), (std::vector<int16_t>{0, 0, 0}));
    EXPECT_EQ(pos.load(), 0);
    paused = 0;
    EXPECT_EQ(callback(6), samples(3, 3));  // frame 0 done, frame 1 begun
    EXPECT_EQ(pos.load(), 1);
    pos.fetch_add(1);  // Right: frame 2 from its start
    EXPECT_EQ(callback(6), samples(8, 3));
    EXPECT_EQ(pos.load(), 2);
    paused = 1;
    pos.fetch_sub(1);  // Left while paused: frame 1 from its start when play resumes
    EXPECT_EQ(callback(6), (std::vector<int16_t>{0, 0, 0}));
    paused = 0;
    EXPECT_EQ(callback(6), samples(4, 3));
    paused = 1;
    pos = -1;  // R: the whole frame of lead-in, then the song from its start
    callback(6);
    paused = 0;
    EXPECT_EQ(callback(12), joined({silence, samples(0, 2)}));
}

TEST(SoundCallback, LeadInOfOneSecondThenTheSong) {
    setup();
    pos = -3;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(callback(8), silence);
    EXPECT_EQ(callback(8), frame(0));
    paused = 1;
    EXPECT_EQ(callback(8), silence);
    EXPECT_EQ(pos.load(), 1);
    paused = 0;
    EXPECT_EQ(callback(8), frame(1));
}

// The callback synthesises what it plays: seeks into long songs land on
// frames chosen for being hard, each played in buffers of 2400 samples from
// its start and compared with the literal reference: the loudest frame,
// frames where float(t) begins to round (2^24 and 2^25 samples at 60
// frames a second) and crossing 2^31 samples (at 1 a second), the last
// frames, the closing frame, and silence. Between seeks a buffer ends
// inside a frame, so that the next seek cuts it short.
TEST(SoundCallback, SeeksPlayTheSongAsTheReferenceHasIt) {
    struct Case {
        int32_t framerate;
        int64_t frames;
        std::vector<int64_t> sounding;  // first frames of four-frame notes
        std::vector<int64_t> seeks;     // where to seek, -1 for the loudest frame
        int buffers;                    // played after each seek
    };
    const Case cases[] = {
        {60, 42000, {0, 9000, 20968, 20971, 41940, 41996}, {-1, 20970, 20971, 41942, 41999, 42000, 30000, 9001}, 3},
        {1, 44760, {44737, 44740, 44756}, {-1, 44738, 44739, 44758, 44759, 44760, 10}, 6},
    };
    for (const Case& c : cases) {
        setup();
        acceptframerate(c.framerate);
        const int64_t S = sampleframe;
        songframes frames(static_cast<size_t>(c.frames), blankframe());
        std::mt19937 rng(static_cast<uint32_t>(c.framerate));
        std::uniform_real_distribution<float> level(0.05f, 1.0f);
        for (int64_t first : c.sounding) {
            for (int64_t f = first; f < first + 4 && f < c.frames; ++f) {
                for (int k : {9, 40, 52, 64, 71, 88, 100, 127})
                    frames[static_cast<size_t>(f)].intensity[k] = level(rng);
            }
        }
        song = frames;
        soundrender();
        // The reference's float samples of every frame that sounds, its
        // peak, and the loudest frame.
        std::map<int64_t, std::vector<float>> sound;
        float peak = 0.0f;
        int64_t loudest = -1;
        for (int64_t first : c.sounding) {
            for (int64_t f = first; f <= first + 4 && f <= c.frames; ++f) {
                std::vector<float>& w = sound[f];
                w.resize(static_cast<size_t>(S));
                referenceframe(song, periods, sampleframe, f, w.data());
                if (referencepeak(w) > peak) {
                    peak = referencepeak(w);
                    loudest = f;
                }
            }
        }
        ASSERT_EQ(songpeak, peak) << c.framerate;
        // The reference's 16-bit samples from frame f on.
        auto expected = [&](int64_t f, size_t count) {
            std::vector<int16_t> out;
            for (; out.size() < count; ++f) {
                const auto at = sound.find(f);
                const std::vector<int16_t> frame = at != sound.end() ? referencepcm(at->second, peak)
                                                                     : std::vector<int16_t>(static_cast<size_t>(S), 0);
                out.insert(out.end(), frame.begin(), frame.end());
            }
            out.resize(count);
            return out;
        };
        soundreset();
        pos = 0;
        callback(2 * 1000);
        for (int64_t seek : c.seeks) {
            const int64_t to = seek < 0 ? loudest : seek;
            pos = static_cast<int32_t>(to);
            std::vector<int16_t> heard;
            for (int i = 0; i < c.buffers; ++i) {
                const std::vector<int16_t> piece = callback(2 * 2400);
                heard.insert(heard.end(), piece.begin(), piece.end());
            }
            EXPECT_EQ(heard, expected(to, heard.size())) << c.framerate << " frames a second, frame " << to;
            callback(2 * 1000);
        }
    }
}

namespace {

// Allocations by operator new on a thread while it counts them.
thread_local bool countallocations = false;
thread_local uint64_t allocations = 0;

}  // namespace

// Every allocation of the test program goes through these (malloc and
// free, which the compiler takes for a mismatch with new and delete).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
    if (countallocations) ++allocations;
    if (void* p = std::malloc(size > 0 ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

// The callback synthesises on the audio thread: whatever it plays, with
// every key sounding, after seeks, across frames, in the stretches where
// float(t) rounds and beyond 2^31 samples, paused, it allocates nothing.
TEST(SoundCallback, SynthesisingAllocatesNothing) {
    for (int32_t rate : {60, 1}) {
        setup();
        acceptframerate(rate);
        const size_t frames = rate == 60 ? 42000 : 44760;
        songframes loud(frames, blankframe());
        for (size_t f : {size_t(0), size_t(20969), size_t(41941), frames - 30}) {
            for (size_t g = f; g < f + 8 && g < frames; ++g) {
                for (int k = 0; k < 128; ++k) loud[g].intensity[k] = 0.5f;
            }
        }
        song = loud;
        soundrender();
        std::vector<uint8_t> buffer(2 * 2400);
        uint64_t counted = 0;
        for (size_t f : {size_t(0), size_t(20969), size_t(41941), frames - 30, frames - 1, frames + 5}) {
            pos = static_cast<int32_t>(f);
            for (int i = 0; i < 4; ++i) {
                paused = i == 2;
                countallocations = true;
                SoundCallback(nullptr, buffer.data(), static_cast<int>(buffer.size()));
                countallocations = false;
                counted += allocations;
                allocations = 0;
            }
        }
        EXPECT_EQ(counted, 0u) << rate << " frames a second";
    }
    // The count itself works.
    countallocations = true;
    ::operator delete(::operator new(16));
    countallocations = false;
    EXPECT_EQ(allocations, 1u);
    allocations = 0;
}

namespace {

// A device clock of one counter tick per sample: callbacks of `buffer`
// samples, the listener `latency` samples behind each callback.
void setupclock(int32_t frame, uint32_t latency) {
    setup();
    scriptfrequency = 48000;
    initscreen();
    acceptframerate(48000 / frame);
    scriptaudiolatency = latency;
    // No song: silence throughout.
    song.clear();
    soundrender();
}

// One callback of `samples` samples at counter value `at`.
void callbackat(uint64_t at, int samples) {
    scriptcounter = at;
    std::vector<uint8_t> buffer(static_cast<size_t>(2 * samples));
    SoundCallback(nullptr, buffer.data(), 2 * samples);
}

int32_t shownat(uint64_t at) {
    scriptcounter = at;
    return soundclock().frame;
}

}  // namespace

TEST(SoundClock, BeforeAnyCallbackThePictureShowsPos) {
    setupclock(4, 8);
    pos = -12;
    EXPECT_EQ(soundclock().frame, -12);
    EXPECT_EQ(soundclock().heard, 0u);
}

// Buffers of two frames, the listener one buffer behind: a frame shows
// while its samples are heard, not when they are queued.
TEST(SoundClock, ThePictureShowsTheFrameBeingHeard) {
    setupclock(4, 8);
    pos = 0;
    callbackat(0, 8);   // frames 0 and 1, heard from 8 on
    callbackat(8, 8);   // frames 2 and 3
    callbackat(16, 8);  // frames 4 and 5
    EXPECT_EQ(pos.load(), 6);
    const struct {
        uint64_t at;
        int32_t frame;
        uint64_t change;
    } cases[] = {{16, 2, 12}, {19, 2, 12}, {20, 3, 16}, {23, 3, 16}, {24, 4, 20}};
    for (const auto& c : cases) {
        scriptcounter = c.at;
        soundnow now = soundclock();
        EXPECT_EQ(now.frame, c.frame) << "at " << c.at;
        EXPECT_EQ(now.heard, c.at - 8) << "at " << c.at;
        EXPECT_EQ(now.change, c.change) << "at " << c.at;
    }
    // Never ahead of what the device was given, and never backwards.
    EXPECT_EQ(shownat(100), 6);
    EXPECT_EQ(soundclock().heard, 24u);
    EXPECT_EQ(shownat(30), 6);
}

// The device asks when it needs samples; a callback that comes late
// (the audio thread woken late) tells nothing about the listener, while a
// stall longer than the device can bridge starts the timing afresh.
TEST(SoundClock, LateCallbacksDoNotMoveItAStallRestartsIt) {
    setupclock(4, 8);
    pos = 0;
    callbackat(0, 8);
    callbackat(8, 8);
    callbackat(19, 8);          // 3 late
    EXPECT_EQ(shownat(19), 2);  // heard 11, as if on time (8 if taken from the late one)
    EXPECT_EQ(soundclock().heard, 11u);
    callbackat(100, 8);          // a stall: the device ran dry
    EXPECT_EQ(shownat(100), 4);  // heard 16 (taken from 0, it would be all 32 given)
    EXPECT_EQ(shownat(110), 6);  // heard 26
}

// Pausing, seeking while paused and while playing: each shows when the
// listener hears it; while only the pause's silence is still to come the
// picture follows pos at once.
TEST(SoundClock, PauseAndSeeksShowWhenHeard) {
    setupclock(4, 8);
    pos = 0;
    callbackat(0, 8);  // frames 0, 1
    callbackat(8, 8);  // frames 2, 3
    paused = 1;
    callbackat(16, 8);          // silence from 16
    EXPECT_EQ(shownat(16), 2);  // heard 8: frame 2 still sounding
    callbackat(24, 8);
    EXPECT_EQ(shownat(24), 4);  // heard 16: silence, pos 4
    pos.fetch_sub(1);           // Left while paused: shown at once
    EXPECT_EQ(shownat(24), 3);
    paused = 0;
    callbackat(32, 8);  // frames 3 and 4 from 32
    soundnow now = soundclock();
    EXPECT_EQ(now.frame, 3);  // heard 24: still silence, but play resumes at 3
    EXPECT_EQ(now.change, 32u);
    pos = 2;  // a seek now is not what resumes: frames 3, 4 are queued
    EXPECT_EQ(shownat(31), 3);
    pos = 5;
    callbackat(40, 8);          // frames 5, 6
    EXPECT_EQ(shownat(40), 3);  // heard 32
    EXPECT_EQ(shownat(44), 4);
    pos.fetch_add(10);  // Right with Shift... 10 frames on: 17
    callbackat(48, 8);  // frames 17, 18 from 48
    now = (scriptcounter = 52, soundclock());
    EXPECT_EQ(now.frame, 6);  // heard 44: frame 6, the jump not heard yet
    EXPECT_EQ(now.change, 48u);
    callbackat(56, 8);
    EXPECT_EQ(shownat(56), 17);  // heard 48: the jump
    EXPECT_EQ(shownat(60), 18);
}

// The audio meter counts frames of sound per second, whatever the buffer's
// length: 12000 per second here, in buffers of part of a frame, of two
// frames and of six.
TEST(SoundClock, TheAudioMeterCountsFramesOfSound) {
    for (int samples : {3, 8, 24}) {
        setupclock(4, 0);
        pos = 0;
        for (uint64_t at = 0; at < 400; at += static_cast<uint64_t>(samples)) callbackat(at, samples);
        EXPECT_EQ(fps.load(), 1200000u) << samples << " per buffer";
    }
}

namespace {

// A simulated device for the playback loop: every sleep lets 1 ms pass,
// and a buffer of 2400 samples is asked for every 50 ms.
uint64_t nextcallback = 0;
uint64_t pauseat = 0, stopat = 0;
struct drawnframe {
    uint64_t heard;
    int32_t frame;  // the frame the picture shows
};
std::vector<drawnframe> drawn;

// A song whose frame f lights key f % 128 alone, so that a picture tells
// which frame it shows. Its sound is silence: it is not loaded, and the
// peak stays that of no song.
void numberedsong(size_t frames) {
    kvl_initlineartosRGBlookup();
    song.assign(frames, songframe{{}, 0, 0, 500000});
    for (size_t f = 0; f < frames; ++f) song[f].intensity[f % 128] = 1.0f;
    maxsong = 1.0f;
}

// The lit key of the keyboard band (5 columns per key, from row 440), or
// -1 when none is lit.
int32_t litkey() {
    for (int32_t k = 0; k < 128; ++k) {
        const uint32_t pixel = bitmapdata[445 * 640 + static_cast<size_t>(5 * k + 2)];
        if (pixel != 0xFFFFFFu && pixel != 0u) return k;
    }
    return -1;
}

void deviceonsleep(uint32_t ms) {
    const uint64_t now = scriptcounter.load() + 48 * ms;
    while (nextcallback <= now) {
        callbackat(nextcallback, 2400);
        nextcallback += 2400;
    }
    scriptcounter = now;
    if (now >= pauseat) paused = 1;
    if (now >= stopat) throw scriptexit{0};
}

void recordpresent() { drawn.push_back({soundclock().heard, litkey()}); }

}  // namespace

// Playing, the loop draws every frame once, in order, within 2 ms of its
// first sample being heard; paused, it still draws 60 times a second.
TEST(PlaybackLoop, DrawsEachFrameAsItIsHeard) {
    setupclock(800, 2400);
    acceptframerate(60);
    numberedsong(400);
    pos = 0;
    paused = 0;
    // The device runs already: its first buffer is heard from 2400 on.
    callbackat(0, 2400);
    callbackat(2400, 2400);
    nextcallback = 4800;
    pauseat = 48000 * 3;
    stopat = 48000 * 5;
    drawn.clear();
    scriptonsleep = deviceonsleep;
    scriptonpresent = recordpresent;
    try {
        playbackloop();
    } catch (scriptexit&) {
    }
    scriptonsleep = nullptr;
    scriptonpresent = nullptr;

    // Playing: frame 0 heard from 2400 on (one buffer of latency); the
    // loop waits for the next frame to begin.
    size_t i = 0;
    int32_t expected = 1;
    for (; i < drawn.size() && drawn[i].heard < pauseat - 2400; ++i, ++expected) {
        ASSERT_EQ(drawn[i].frame, expected % 128) << "draw " << i;
        const uint64_t start = static_cast<uint64_t>(expected) * 800;
        EXPECT_GE(drawn[i].heard, start) << "frame " << expected;
        EXPECT_LE(drawn[i].heard, start + 96) << "frame " << expected;
    }
    EXPECT_GE(expected, 60 * 3 - 4);
    // Paused: the last second, 60 draws of one frame.
    size_t lastsecond = 0;
    const int32_t still = drawn.back().frame;
    EXPECT_NE(still, -1);
    for (const drawnframe& d : drawn) {
        if (d.heard + 48000 <= drawn.back().heard) continue;
        ++lastsecond;
        EXPECT_EQ(d.frame, still);
    }
    EXPECT_GE(lastsecond, 59u);
    EXPECT_LE(lastsecond, 61u);
}

// A device that stops asking for samples does not freeze the window: the
// loop draws and reads the keys every two frames by the counter.
TEST(PlaybackLoop, KeepsGoingWhenTheDeviceStalls) {
    setupclock(800, 2400);
    acceptframerate(60);
    numberedsong(60);
    pos = -60;
    paused = 1;
    nextcallback = 1ull << 62;  // never
    pauseat = 0;
    stopat = 48000;
    drawn.clear();
    callbackat(0, 2400);
    scriptonsleep = deviceonsleep;
    scriptonpresent = recordpresent;
    scriptkeys[key_right] = true;  // held all along: acts in the first frame
    try {
        playbackloop();
    } catch (scriptexit&) {
    }
    scriptonsleep = nullptr;
    scriptonpresent = nullptr;
    scriptkeys[key_right] = false;
    EXPECT_GE(drawn.size(), 28u);
    EXPECT_LE(drawn.size(), 31u);
    EXPECT_GT(pos.load(), -60);  // the keys were read
}
