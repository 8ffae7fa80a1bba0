// The synthesis: the samples' shape and length, the ramps, the peak and
// the scaling to 16 bits, the message pump, and bit-for-bit equality with
// the literal per-sample reference (the float samples of every frame, the
// peak and the 16-bit samples, whole or read in stretches that begin and
// end anywhere) on generated songs, on songs long enough for float(t) to
// round, and on real MIDI files, on one core and on several.
#include "song/synth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/tuning.h"
#include "song/wav.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/songsamples.h"
#include "tests/support/synthreference.h"
#include "tests/support/testutil.h"

namespace {

class SynthTest : public ::testing::Test {
protected:
    void SetUp() override {
        scriptreset();
        initperiods();
        acceptframerate(60);
        synthwidth = 0;
        songthreads = 0;
        newframe = 0;
        song.clear();
    }
    void TearDown() override {
        scriptreset();
        acceptframerate(60);
        synthwidth = 0;
        songthreads = 0;
        song.clear();
        song.shrink_to_fit();
    }
};

// Index of the first sample whose bits differ, or -1.
int64_t firstdifference(const float* a, const float* b, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (std::memcmp(a + i, b + i, sizeof(float)) != 0) return static_cast<int64_t>(i);
    }
    return -1;
}

std::vector<int32_t> supportedwidths() {
    std::vector<int32_t> widths{4};
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("avx2")) widths.push_back(8);
    if (__builtin_cpu_supports("avx512f")) widths.push_back(16);
#endif
    return widths;
}

// The float samples of every frame of song, through synthframe.
std::vector<float> rawsamples() {
    synthsetup();
    const size_t S = static_cast<size_t>(sampleframe);
    std::vector<float> raw((song.size() + 1) * S);
    for (size_t f = 0; f <= song.size(); ++f) synthframe(static_cast<int64_t>(f), raw.data() + f * S);
    return raw;
}

// The song's 16-bit samples as songsamples16le gives them.
std::vector<int16_t> pcm() { return songpcm16(0, songsamplecount()); }

// The song's 16-bit samples read in stretches of uneven lengths, beginning
// and ending anywhere in a frame, with a context of their own.
std::vector<int16_t> pcminpieces() {
    const size_t lengths[] = {1, 3, 799, 4097, 57, 800, 12000, 2};
    std::unique_ptr<synthcontext> c(new synthcontext);
    std::vector<int16_t> out(songsamplecount());
    for (size_t at = 0, i = 0; at < out.size(); ++i) {
        const size_t n = std::min(lengths[i % std::size(lengths)], out.size() - at);
        songsamples16(*c, at, n, out.data() + at);
        at += n;
    }
    return out;
}

int64_t firstdifference(const std::vector<int16_t>& a, const std::vector<int16_t>& b) {
    if (a.size() != b.size()) return -2;
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i]) return static_cast<int64_t>(i);
    }
    return -1;
}

// Renders song with every vector width, on one thread and on three, and
// compares each with reference: the float samples of every frame, the peak
// and the 16-bit samples.
void expectmatchesreference(const std::vector<float>& reference, const std::string& what) {
    const std::vector<int16_t> wanted = referencepcm(reference);
    const float wantedpeak = referencepeak(reference);
    for (int32_t width : supportedwidths()) {
        synthwidth = width;
        const std::vector<float> raw = rawsamples();
        ASSERT_EQ(raw.size(), reference.size()) << what;
        int64_t at = firstdifference(raw.data(), reference.data(), reference.size());
        EXPECT_EQ(at, -1) << what << ", width " << width << ": sample " << at << " is "
                          << (at >= 0 ? raw[static_cast<size_t>(at)] : 0.0f) << ", reference "
                          << (at >= 0 ? reference[static_cast<size_t>(at)] : 0.0f);
        for (int32_t threads : {1, 3}) {
            songthreads = threads;
            EXPECT_EQ(soundrender(), wantedpeak) << what << ", width " << width << ", threads " << threads;
            EXPECT_EQ(firstdifference(pcm(), wanted), -1) << what << ", width " << width << ", threads " << threads;
        }
        EXPECT_EQ(firstdifference(pcminpieces(), wanted), -1) << what << ", width " << width << ", in pieces";
    }
    songthreads = 0;
}

TEST_F(SynthTest, MatchesLiteralReferenceBitForBit) {
    // Frame rates whose frames hold 48000, 6857, 800, 640, 48 and 1 samples.
    struct rate {
        int32_t framerate;
        size_t frames;
        double density;
    };
    const rate rates[] = {{1, 5, 0.12},   {7, 12, 0.1},     {60, 240, 0.3},
                          {75, 240, 0.3}, {1000, 600, 0.3}, {48000, 4000, 0.3}};
    for (const rate& r : rates) {
        acceptframerate(r.framerate);
        song = randomsong(r.frames, static_cast<uint32_t>(r.framerate), r.density);
        std::vector<float> reference = referencesoundrender(song, periods, sampleframe);
        expectmatchesreference(reference, "framerate " + std::to_string(r.framerate));
    }
}

TEST_F(SynthTest, OddPeriodsMatchReference) {
    // Periods the tuning never gives but the oscillator defines: below two
    // samples (silent), exactly two, just above two, and the longest the
    // integer phase covers and beyond it.
    const float odd[] = {1.5f, 2.0f, 2.0000002f, 8388607.5f, 3e7f, 0.0f};
    for (int i = 0; i < 6; ++i) periods[60 + i] = odd[i];
    // First only those the vector kernel plays (2 to 2^23), then all.
    for (int last : {63, 67}) {
        song = randomsong(120, 9, 0.0);
        for (size_t f = 0; f < song.size(); ++f) {
            for (int k = 58; k <= last; ++k) {
                song[f].intensity[k] = 0.25f + 0.001f * static_cast<float>((f * 7 + static_cast<size_t>(k)) % 50);
            }
        }
        std::vector<float> reference = referencesoundrender(song, periods, sampleframe);
        expectmatchesreference(reference, "odd periods up to key " + std::to_string(last));
    }
}

TEST_F(SynthTest, MatchesReferenceWhereFloatOfSampleIndexRounds) {
    // 60 frames per second: float(t) is exact up to 2^24 (frame 20971), rounds
    // to even numbers up to 2^25 (frame 41943) and to multiples of 4 beyond.
    // Keys sound around both boundaries, inside each range and at the end.
    const size_t n = 41960;
    song.assign(n, blankframe());
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> level(0.05f, 1.0f);
    const size_t windows[][2] = {{0, 3}, {20960, 20985}, {30000, 30006}, {41930, 41960}};
    for (const auto& w : windows) {
        for (size_t f = w[0]; f < w[1]; ++f) {
            for (int k : {21, 40, 45, 60, 69, 83, 100, 108, 127}) {
                if ((f + static_cast<size_t>(k)) % 5 != 0) song[f].intensity[k] = level(rng);
            }
        }
    }
    std::vector<float> reference = referencesoundrender(song, periods, sampleframe);
    ASSERT_GT(reference.size(), size_t(1) << 25);
    expectmatchesreference(reference, "long song");
}

TEST_F(SynthTest, FramesFarIntoVeryLongSongsMatchReference) {
    // At 1 frame per second (48000 samples a frame) frame 44739 reaches 2^31
    // samples, beyond which float(t) rounds to multiples of 256 and more;
    // at 7 (6857 samples, frames starting at every alignment) frame 19573
    // reaches 2^27. Single frames are compared in every range of float(t)
    // spacing up to 2^33, on the boundaries between ranges: their float
    // samples, and their 16-bit samples read in three uneven stretches.
    struct rate {
        int32_t framerate;
        int lastshift;
    };
    for (rate r : {rate{1, 33}, rate{7, 27}}) {
        acceptframerate(r.framerate);
        const int64_t S = sampleframe;
        const int64_t n = (int64_t(1) << r.lastshift) / S + 4;
        song.assign(static_cast<size_t>(n), blankframe());
        std::vector<int64_t> frames;
        for (int shift = 24; shift <= r.lastshift; ++shift) {
            const int64_t boundary = (int64_t(1) << shift) / S;
            for (int64_t d : {-7, -6, 0, 1, 2, 3}) frames.push_back(boundary + d);
        }
        frames.push_back(n - 1);
        frames.push_back(n);
        std::mt19937 rng(11);
        std::uniform_real_distribution<float> level(0.05f, 1.0f);
        for (int64_t f : frames) {
            for (int64_t g = f - 1; g <= f && g < n; ++g) {
                for (int k : {0, 33, 60, 61, 90, 127}) song[static_cast<size_t>(g)].intensity[k] = level(rng);
            }
        }
        std::vector<float> got(static_cast<size_t>(S)), want(got.size());
        std::unique_ptr<synthcontext> c(new synthcontext);
        std::vector<int16_t> pieces(got.size());
        for (int32_t width : supportedwidths()) {
            synthwidth = width;
            soundrender();
            ASSERT_GT(songpeak, 0.0f);
            for (int64_t f : frames) {
                synthframe(f, got.data());
                referenceframe(song, periods, sampleframe, f, want.data());
                EXPECT_EQ(firstdifference(got.data(), want.data(), got.size()), -1)
                    << "framerate " << r.framerate << ", frame " << f << ", width " << width;
                const uint64_t start = static_cast<uint64_t>(f * S);
                const size_t cut1 = static_cast<size_t>(S / 3 + 1), cut2 = static_cast<size_t>(S - 5);
                songsamples16(*c, start, cut1, pieces.data());
                songsamples16(*c, start + cut1, cut2 - cut1, pieces.data() + cut1);
                songsamples16(*c, start + cut2, static_cast<size_t>(S) - cut2, pieces.data() + cut2);
                EXPECT_EQ(firstdifference(pieces, referencepcm(want, songpeak)), -1)
                    << "framerate " << r.framerate << ", frame " << f << ", width " << width << ", in pieces";
            }
        }
    }
}

TEST_F(SynthTest, SongLongerThanItsSetUpStillMatchesReference) {
    // Set up for a short song, whose samples need no coarser spacing of
    // float(t), then grown past 2^24 samples: the frames there are still
    // the reference's.
    song = randomsong(30, 5, 0.3);
    synthsetup();
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> level(0.05f, 1.0f);
    song.resize(21000, blankframe());
    for (size_t f = 20990; f < song.size(); ++f) {
        for (int k : {12, 60, 61, 99, 127}) song[f].intensity[k] = level(rng);
    }
    std::vector<float> got(static_cast<size_t>(sampleframe)), want(got.size());
    for (int64_t f : {int64_t(5), int64_t(20995), int64_t(21000)}) {
        synthframe(f, got.data());
        referenceframe(song, periods, sampleframe, f, want.data());
        EXPECT_EQ(firstdifference(got.data(), want.data(), got.size()), -1) << "frame " << f;
    }
}

TEST_F(SynthTest, RealSongsMatchReference) {
    std::string dir = shareddir();
    if (dir.empty()) GTEST_SKIP() << "shared MIDI folder absent";
    // Short songs are compared whole, long ones frame by frame at a spread
    // of places (every frame would take the literal reference too long).
    for (const char* name :
         {"dink_love.mid", "smpte.mid", "two_tracks_fmt0.mid", "bach846.mid", "freedoom_romer2.mid", "blupi4.mid"}) {
        acceptframerate(60);
        std::string path = dir + "/" + name;
        ASSERT_EQ(loadmidifile(path.c_str()), midiread) << name;
        ASSERT_FALSE(song.empty()) << name;
        const int64_t n = static_cast<int64_t>(song.size());
        if (n <= 3000) {
            std::vector<float> reference = referencesoundrender(song, periods, sampleframe);
            expectmatchesreference(reference, name);
            continue;
        }
        synthsetup();
        std::vector<float> got(static_cast<size_t>(sampleframe)), want(got.size());
        for (int64_t f = 0; f <= n; f += f < 2 || f > n - 3 ? 1 : 211) {
            synthframe(f, got.data());
            referenceframe(song, periods, sampleframe, f, want.data());
            EXPECT_EQ(firstdifference(got.data(), want.data(), got.size()), -1) << name << ", frame " << f;
        }
    }
}

TEST_F(SynthTest, NoteRampsInAndOutOverItsFrames) {
    // One key at 0.5 in frames 3 to 5: N = 6 and 7 x 800 samples.
    song.assign(6, blankframe());
    for (int f = 3; f <= 5; ++f) song[static_cast<size_t>(f)].intensity[57] = 0.5f;
    soundrender();
    const size_t S = 800;
    ASSERT_EQ(songsamplecount(), 7 * S);
    EXPECT_EQ(loadedbytes.load(), 6u);
    const std::vector<float> waveform = rawsamples();
    for (size_t t = 0; t < 3 * S; ++t) ASSERT_EQ(waveform[t], 0.0f) << t;
    // Frame 3 starts from nothing and rises towards 0.5; frames 4 and 5 hold
    // 0.5 wherever the wave is flat; the closing frame falls back towards 0.
    auto magnitude = [&](size_t t) { return std::fabs(waveform[t]); };
    auto flat = [](size_t t) { return std::fabs(gettonesample(static_cast<int64_t>(t), periods[57])) == 1.0f; };
    EXPECT_EQ(magnitude(3 * S), 0.0f);
    for (size_t j = 0; j < S; ++j) {
        EXPECT_LE(magnitude(3 * S + j), 0.5f * static_cast<float>(j) / 800.0f * 1.0001f) << j;
        for (size_t f : {size_t(4), size_t(5)}) {
            if (flat(f * S + j)) {
                EXPECT_EQ(magnitude(f * S + j), 0.5f) << f << " " << j;
            }
        }
        EXPECT_LE(magnitude(6 * S + j), 0.5f * static_cast<float>(S - j) / 800.0f * 1.0001f) << j;
    }
    EXPECT_EQ(magnitude(6 * S), 0.5f);
    EXPECT_GT(magnitude(3 * S + S - 1), 0.45f);
}

TEST_F(SynthTest, HeldKeyKeepsItsPhaseAcrossFrames) {
    // A key held through frames 10 to 20 follows one square wave of the
    // absolute sample index: its sign never jumps at a frame boundary.
    song.assign(21, blankframe());
    for (int f = 10; f <= 20; ++f) song[static_cast<size_t>(f)].intensity[50] = 1.0f;
    const std::vector<float> waveform = rawsamples();
    for (int64_t t = 11 * 800; t < 21 * 800; ++t) {
        const float tone = gettonesample(t, periods[50]);
        const float w = waveform[static_cast<size_t>(t)];
        ASSERT_EQ(std::signbit(w), std::signbit(tone)) << t;
        if (tone == 1.0f || tone == -1.0f) {
            ASSERT_GT(std::fabs(w), 0.999f) << t;
        }
    }
}

TEST_F(SynthTest, NormalisationScalesToExactlyOne) {
    song = randomsong(90, 3, 0.5);
    const std::vector<float> raw = rawsamples();
    float peak = 0.0f;
    for (float x : raw) peak = std::max(peak, std::fabs(x));
    ASSERT_GT(peak, 1.0f);
    EXPECT_EQ(soundrender(), peak);
    const std::vector<int16_t> samples = pcm();
    ASSERT_EQ(samples.size(), raw.size());
    bool full = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        ASSERT_EQ(samples[i], tosample16(raw[i] / peak)) << i;
        // The loudest sample is exactly full scale.
        if (std::fabs(raw[i]) == peak) {
            full = true;
            EXPECT_EQ(samples[i], raw[i] > 0 ? 32767 : -32768) << i;
        }
    }
    EXPECT_TRUE(full);
}

TEST_F(SynthTest, NormalisedSamplesManyAtOnceEqualOneAtATime) {
    // Floats spread over every exponent (sign, NaN, infinities and
    // subnormals included) and every value near the range's ends and near
    // zero, in a length that leaves a tail, at every vector width, divided
    // by a peak of 1 (the values themselves) and of 3.
    std::vector<float> in = {1.0f,
                             -1.0f,
                             0.5f,
                             -0.00001f,
                             -0.0f,
                             0.0f,
                             std::nanf(""),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity()};
    uint32_t bits = 12345;
    for (int i = 0; i < 400000; ++i) {
        bits = bits * 1664525u + 1013904223u;
        float x;
        std::memcpy(&x, &bits, sizeof x);
        in.push_back(x);
    }
    for (int k = -70000; k <= 70000; ++k) in.push_back(static_cast<float>(k) / 65536.0f);
    for (int k = -4000; k <= 4000; ++k) in.push_back(static_cast<float>(k) * 1e-7f);
    in.push_back(0.25f);  // an odd length: 8-sample blocks and a tail
    std::vector<int16_t> out(in.size());
    for (int32_t width : supportedwidths()) {
        synthwidth = width;
        synthsetup();
        for (float peak : {1.0f, 3.0f}) {
            normalisesamples(in.data(), out.data(), in.size(), peak);
            size_t wrong = 0;
            for (size_t i = 0; i < in.size(); ++i) {
                const int16_t expected = tosample16(in[i] / peak);
                if (out[i] != expected && wrong++ < 5) {
                    ADD_FAILURE() << "width " << width << ", peak " << peak << ": " << in[i] << ": " << out[i]
                                  << " != " << expected;
                }
            }
            EXPECT_EQ(wrong, 0u) << "width " << width << ", peak " << peak;
        }
    }
}

TEST_F(SynthTest, PeakPassFindsThePeakWhereTheBoundMisleads) {
    // In frames 10 to 89 one key fades out while another fades in: each
    // frame's bound is 2, yet its samples stay near 1. Frames 95 and 96
    // hold one key at 1.5: lower bounds, but the song's peak. They must
    // not be ruled out by the many louder-bounded frames before them.
    song.assign(100, blankframe());
    for (int f = 10; f < 90; ++f) {
        song[static_cast<size_t>(f)].intensity[f % 2 == 0 ? 60 : 67] = 1.0f;
    }
    song[95].intensity[45] = 1.5f;
    song[96].intensity[45] = 1.5f;
    const std::vector<float> reference = referencesoundrender(song, periods, sampleframe);
    ASSERT_GT(referencepeak(reference), 1.4f);
    expectmatchesreference(reference, "misleading bounds");
}

TEST_F(SynthTest, DenseFramesRuledOutByBlocksKeepThePeak) {
    // Dense frames, every key of a wide range sounding at random levels, in
    // stretches where float(t) is exact, even and a multiple of 4 (60
    // frames per second: 2^24 samples at frame 20971, 2^25 at 41943): the
    // frames' own bounds rule none out, the bounds by blocks some. The peak
    // is still the largest magnitude of every frame's reference samples.
    const size_t n = 45020;
    song.assign(n, blankframe());
    std::mt19937 rng(17);
    std::uniform_real_distribution<float> level(0.05f, 1.0f);
    const size_t windows[][2] = {{100, 130}, {20955, 20990}, {41930, 41960}, {44980, 45020}};
    size_t sounding = 0;
    for (const auto& w : windows) {
        for (size_t f = w[0]; f < w[1]; ++f) {
            for (int k = 30; k < 100; ++k) song[f].intensity[k] = level(rng);
        }
        sounding += w[1] - w[0] + 1;
    }
    std::vector<float> frame(static_cast<size_t>(sampleframe));
    float wanted = 0.0f;
    for (const auto& w : windows) {
        for (size_t f = w[0]; f <= w[1]; ++f) {
            referenceframe(song, periods, sampleframe, static_cast<int64_t>(f), frame.data());
            wanted = std::max(wanted, referencepeak(frame));
        }
    }
    for (int32_t width : supportedwidths()) {
        synthwidth = width;
        for (int32_t threads : {1, 3}) {
            songthreads = threads;
            EXPECT_EQ(soundrender(), wanted) << "width " << width << ", threads " << threads;
            // Without the blocks every sounding frame would be synthesised,
            // beside those of the first estimate.
            EXPECT_LT(peakframes.load(), sounding) << "width " << width << ", threads " << threads;
        }
    }
}

TEST_F(SynthTest, MatchesReferenceWithNotANumberAndInfinity) {
    // A key that is not a number never counts towards the peak, nor does a
    // sample it reaches; an infinite one makes the peak infinite.
    for (float odd : {std::nanf(""), HUGE_VALF}) {
        song = randomsong(40, 21, 0.3);
        song[20].intensity[64] = odd;
        const std::vector<float> reference = referencesoundrender(song, periods, sampleframe);
        expectmatchesreference(reference, std::isnan(odd) ? "not a number" : "infinity");
    }
}

TEST_F(SynthTest, SilentSongStaysSilentWithoutNaN) {
    // No frames: one frame of silence. Frames whose keys are all silent:
    // N + 1 frames of silence. Neither may turn into NaN.
    for (size_t frames : {size_t(0), size_t(4)}) {
        song.assign(frames, blankframe());
        loadedbytes = 99;
        EXPECT_EQ(soundrender(), 0.0f);
        ASSERT_EQ(songsamplecount(), (frames + 1) * 800);
        EXPECT_EQ(loadedbytes.load(), frames);
        for (int16_t x : pcm()) ASSERT_EQ(x, 0);
    }
}

// The frames synthesised when a message is pumped: those of the peak pass
// and those written.
std::vector<uint64_t> pumpedat;
void recordpump() { pumpedat.push_back(loadedbytes.load() + peakframes.load()); }

TEST_F(SynthTest, PumpsAtMostOneMessagePerFrame) {
    song = randomsong(50, 5, 0.2);
    scriptonpump = recordpump;

    // One pending audio frame: one message, before any frame is made.
    pumpedat.clear();
    newframe = 1;
    soundrender();
    EXPECT_EQ(pumpedat, std::vector<uint64_t>{0});
    EXPECT_EQ(newframe.load(), 0);
    EXPECT_EQ(loadedbytes.load(), 50u);

    // An audio thread that sets newframe all the time: still at most one
    // message per frame, each at a different frame.
    pumpedat.clear();
    std::atomic<bool> running{true};
    std::thread audio([&] {
        while (running.load()) newframe = 1;
    });
    soundrender();
    running = false;
    audio.join();
    ASSERT_LE(pumpedat.size(), 49u + peakframes.load());
    for (size_t i = 1; i < pumpedat.size(); ++i) EXPECT_LT(pumpedat[i - 1], pumpedat[i]);

    // Without a new audio frame nothing is pumped.
    scriptpumps = 0;
    newframe = 0;
    soundrender();
    EXPECT_EQ(scriptpumps.load(), 0u);
    EXPECT_EQ(newframe.load(), 0);

    // A quit message met while synthesising ends the process with status 0.
    scriptquit = true;
    newframe = 1;
    try {
        soundrender();
        ADD_FAILURE() << "soundrender returned after a quit message";
    } catch (const scriptexit& e) {
        EXPECT_EQ(e.status, 0);
    }
}

}  // namespace
