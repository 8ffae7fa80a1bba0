// The song timeline: how one note's energy is spread over the frames it
// covers (at once, or a stretch of frames at a time), which notes are
// turned away, and the finishing pass (ticks and tempos from the tempo map,
// maxsong, running note counts), at once or in pieces.
#include "song/song.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "core/globals.h"
#include "song/midi.h"

namespace {

class Song : public ::testing::Test {
protected:
    void SetUp() override {
        acceptframerate(60);
        song.clear();
        division = 480;
        tempoticks = {0};
        tempovalues = {333333};
    }
};

NoteEvent note(double start, double end, float loudness = 0.5f, uint8_t key = 60, int8_t drum = 0) {
    return NoteEvent{start, end, loudness, key, drum};
}

TEST_F(Song, WorkedExampleSpreadsAndDecays) {
    ASSERT_TRUE(processNoteEvent(note(10.25, 12.5)));
    ASSERT_EQ(song.size(), 13u);
    for (int f = 0; f < 10; ++f) {
        for (float x : song[f].intensity) EXPECT_EQ(x, 0.0f);
        EXPECT_EQ(song[f].notecount, 0u);
    }
    EXPECT_EQ(song[10].intensity[60], 0.375f);
    EXPECT_FLOAT_EQ(song[11].intensity[60], 0.5 * std::pow(0.9375, 0.75));
    EXPECT_FLOAT_EQ(song[12].intensity[60], 0.5 * 0.5 * std::pow(0.9375, 0.75));
    EXPECT_EQ(song[10].notecount, 1u);
    EXPECT_EQ(song[11].intensity[61], 0.0f);
}

TEST_F(Song, EdgesOfOneNote) {
    // Within one frame: only that frame, and no frame after it.
    ASSERT_TRUE(processNoteEvent(note(2.0, 3.0, 0.25f)));
    EXPECT_EQ(song.size(), 3u);
    EXPECT_EQ(song[2].intensity[60], 0.25f);

    // Starting halfway: the next frame gets more than the loudness.
    song.clear();
    ASSERT_TRUE(processNoteEvent(note(2.5, 4.0, 0.5f, 10)));
    ASSERT_EQ(song.size(), 4u);
    EXPECT_EQ(song[2].intensity[10], 0.25f);
    EXPECT_FLOAT_EQ(song[3].intensity[10], 0.5 * std::pow(0.9375, -0.5));
    EXPECT_GT(song[3].intensity[10], 0.5f);

    // The length is ceil(end).
    song.clear();
    ASSERT_TRUE(processNoteEvent(note(5.0, 7.2)));
    EXPECT_EQ(song.size(), 8u);
}

TEST_F(Song, RejectedNotesChangeNothing) {
    ASSERT_TRUE(processNoteEvent(note(0.5, 1.5)));
    const songframes before = song;
    const NoteEvent rejected[] = {
        note(3.0, 3.0),                // no length
        note(4.0, 3.0),                // ends before it starts
        note(1.0, 9.0, 0.0f),          // silent
        note(1.0, 9.0, -0.5f),         // negative loudness
        note(1.0, 9.0, 0.5f, 60, -1),  // percussion
        note(-2.0, 9.0),               // before the song's start
        note(1.0, 9.0, 0.5f, 200),     // not a MIDI key
    };
    for (const NoteEvent& event : rejected) {
        EXPECT_FALSE(processNoteEvent(event)) << event.start << " " << event.end;
    }
    ASSERT_EQ(song.size(), before.size());
    for (size_t f = 0; f < song.size(); ++f) {
        EXPECT_EQ(std::memcmp(song[f].intensity, before[f].intensity, sizeof song[f].intensity), 0);
        EXPECT_EQ(song[f].notecount, before[f].notecount);
    }
}

TEST_F(Song, LongNoteKeepsTheDecayExact) {
    // At 9600 frames per second the decay per frame is close to 1; a running
    // factor rounded to a float at every step drifts by several times the
    // tolerance over 20000 frames.
    acceptframerate(9600);
    const double start = 0.3;
    ASSERT_TRUE(processNoteEvent(note(start, 20000.5, 0.75f)));
    for (int f = 1; f < 20000; ++f) {
        const double expected = 0.75 * std::pow(static_cast<double>(fadefactor), f - start);
        ASSERT_NEAR(song[f].intensity[60], expected, expected * 3e-7) << "frame " << f;
    }
}

// One addition a note makes: frame, value and whether it begins there.
struct addition {
    int64_t frame;
    double value;
    bool first;
    bool operator==(const addition& o) const {
        return frame == o.frame && std::memcmp(&value, &o.value, sizeof value) == 0 && first == o.first;
    }
};

TEST_F(Song, SpreadInStretchesAsAtOnce) {
    // Notes within a frame, over two frames, starting on a frame's edge,
    // long, and far from the start; each cut into stretches at frames
    // before, at and after its own edges. The additions, every bit of
    // every value, are those of spreading it at once.
    acceptframerate(100);
    const NoteEvent notes[] = {
        note(2.25, 2.75),     note(2.5, 3.0),    note(2.5, 3.5),
        note(4.0, 6.0),       note(0.3, 5000.7), note(1e6 + 0.1, 1e6 + 40.9),
        note(7.0, 7.0000001),
    };
    const int64_t steps[] = {1, 2, 3, 7, 1024, 5000};
    for (const NoteEvent& n : notes) {
        fadecache cache;
        std::vector<addition> once;
        spreadnote(n, fadefactor, cache, [&once](int64_t f, double v, bool first) { once.push_back({f, v, first}); });
        for (int64_t step : steps) {
            SCOPED_TRACE(std::to_string(n.start) + " " + std::to_string(step));
            fadecache other;
            std::vector<addition> stretched;
            heldnote held = holdnote(n);
            int64_t from = floorframe(n.start);
            // The first stretch ends on a multiple of step, as windows do.
            for (bool done = false; !done;) {
                ASSERT_LT(from, ceilframe(n.end));
                const int64_t to = (from / step + 1) * step;
                done = spreadstretch(held, nextframe(held, from), to, fadefactor, other,
                                     [&stretched](int64_t f, double v, bool first) {
                                         stretched.push_back({f, v, first});
                                     });
                from = to;
            }
            EXPECT_TRUE(stretched == once);
        }
    }
}

TEST_F(Song, FinishInPiecesAsAtOnce) {
    tempoticks = {0, 500, 700, 2000};
    tempovalues = {400000, 300000, 1000000, 1000000};
    ASSERT_TRUE(processNoteEvent(note(0.25, 30.0, 0.25f)));
    ASSERT_TRUE(processNoteEvent(note(3.5, 40.0, 0.75f, 70)));
    ASSERT_TRUE(processNoteEvent(note(38.5, 99.5, 0.5f, 20)));
    const songframes unfinished = song;
    const std::vector<uint64_t> ticks = tempoticks;
    const std::vector<int32_t> tempos = tempovalues;
    finishsong();
    const songframes once = song;
    const float loudest = maxsong;
    for (uint64_t piece : {1u, 7u, 64u}) {
        SCOPED_TRACE(piece);
        song = unfinished;
        tempoticks = ticks;
        tempovalues = tempos;
        songfinish finish;
        beginfinish(finish, tempoticks, tempovalues, division);
        for (uint64_t f = 0; f < song.size(); f += piece) {
            finishframes(finish, song.data() + f, f, std::min<uint64_t>(song.size(), f + piece));
        }
        EXPECT_EQ(endfinish(finish), loudest);
        for (size_t f = 0; f < song.size(); ++f) {
            ASSERT_EQ(song[f].tick, once[f].tick) << f;
            ASSERT_EQ(song[f].tempo, once[f].tempo) << f;
            ASSERT_EQ(song[f].notecount, once[f].notecount) << f;
        }
    }
}

TEST_F(Song, FinishGivesTicksTemposMaximumAndRunningCounts) {
    // 500000 us per quarter from tick 0, 250000 from tick 960, map ending
    // at tick 1920: 1 s, then 0.5 s more.
    tempoticks = {0, 960, 1920};
    tempovalues = {500000, 250000, 250000};
    ASSERT_TRUE(processNoteEvent(note(0.0, 1.0, 0.25f)));
    ASSERT_TRUE(processNoteEvent(note(0.5, 1.0, 0.5f, 61)));
    ASSERT_TRUE(processNoteEvent(note(59.5, 100.0, 0.9f, 62)));
    finishsong();

    ASSERT_EQ(song.size(), 100u);
    EXPECT_EQ(song[0].tick, 0u);
    EXPECT_EQ(song[0].tempo, 500000);
    EXPECT_EQ(song[30].tick, 480u);
    // The change at exactly one second takes effect from the next frame.
    EXPECT_EQ(song[60].tick, 960u);
    EXPECT_EQ(song[60].tempo, 500000);
    EXPECT_EQ(song[61].tempo, 250000);
    EXPECT_EQ(song[75].tick, 960u + 480u);
    // Past the map's last entry the tempo is 0 and the tick stays there.
    EXPECT_EQ(song[90].tick, 1920u);
    EXPECT_EQ(song[91].tempo, 0);
    EXPECT_EQ(song[91].tick, 1920u);
    EXPECT_EQ(totalticks, 1920u);
    EXPECT_TRUE(tempoticks.empty());

    float largest = 0;
    for (const songframe& frame : song)
        for (float x : frame.intensity) largest = std::max(largest, x);
    EXPECT_EQ(maxsong, largest);
    EXPECT_FLOAT_EQ(maxsong, 0.9 * std::pow(0.9375, 0.5));

    EXPECT_EQ(song[0].notecount, 2u);
    EXPECT_EQ(song[58].notecount, 2u);
    EXPECT_EQ(song[59].notecount, 3u);
    EXPECT_EQ(song[99].notecount, 3u);
}

TEST_F(Song, FinishWithOnlyTheFirstEntryGivesTempoZero) {
    ASSERT_TRUE(processNoteEvent(note(1.0, 4.0)));
    finishsong();
    for (const songframe& frame : song) {
        EXPECT_EQ(frame.tempo, 0);
        EXPECT_EQ(frame.tick, 0u);
    }
    EXPECT_EQ(totalticks, 0u);
}

TEST_F(Song, EmptySongHasNoMaximum) {
    finishsong();
    EXPECT_TRUE(song.empty());
    EXPECT_TRUE(std::isinf(maxsong) && maxsong < 0);
}

}  // namespace
