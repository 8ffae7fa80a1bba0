// The song's channel events for the SoundFont's sound: their sample times
// against the reader's frames and against the exact time, their order
// across tracks, and what the reader's rules make of tracks' ends.
#include "render/fontevents.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/globals.h"
#include "song/midi.h"
#include "song/song.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scratch.h"

namespace {

class FontEvents : public scratchsong {
protected:
    std::vector<fontevent> all(const std::string& path, int32_t rate) {
        fontsong s;
        std::string error;
        std::vector<fontevent> out;
        if (!openfontsong(path.c_str(), rate, 48000 / rate, s, error)) {
            ADD_FAILURE() << error;
            return out;
        }
        fontevent e{};
        while (nextfontevent(s, e)) out.push_back(e);
        closefontsong(s);
        return out;
    }
};

// A first track of many tempo changes (every 97 ticks, tempos that are
// not whole multiples of anything handy) and a later track of notes on
// distinct keys at odd ticks, with a tempo event of its own that the
// reader ignores. Returns the notes' ticks, key k at ticks[k - 20].
std::vector<uint64_t> temposong(miditrack& map, miditrack& notes) {
    uint64_t tick = 0;
    for (int i = 0; i < 60; ++i) {
        tempo(map, i == 0 ? 0 : 97, 300001 + 7919u * static_cast<uint32_t>(i * 37 % 61));
        tick += i == 0 ? 0 : 97;
    }
    endtrack(map, 97);
    std::vector<uint64_t> ticks;
    uint64_t at = 0;
    tempo(notes, 5, 1000000);
    at = 5;
    for (int k = 20; k < 100; ++k) {
        const uint64_t delta = 13 + static_cast<uint64_t>(k * 29 % 53);
        noteon(notes, delta, k % 9, k, 100);
        at += delta;
        ticks.push_back(at);
        noteoff(notes, 31, k % 9, k);
        at += 31;
    }
    endtrack(notes, 0);
    return ticks;
}

TEST_F(FontEvents, NotesStartInTheFrameTheirKeysLightAndAtTheExactTime) {
    miditrack map, notes;
    const std::vector<uint64_t> ticks = temposong(map, notes);
    const std::string path = writefile("tempo.mid", midifile(96, {map, notes}));
    // The exact time of a tick, in microseconds times 96 (the division):
    // the tempo map of the first track alone.
    auto exact = [&](uint64_t t) {
        uint64_t microticks = 0, from = 0;
        for (int i = 0; i < 60; ++i) {
            const uint64_t next = i == 59 ? UINT64_MAX : 97u * static_cast<uint64_t>(i + 1);
            const uint64_t tempo = 300001 + 7919u * static_cast<uint64_t>(i * 37 % 61);
            const uint64_t upto = t < next ? t : next;
            microticks += (upto - from) * tempo;
            if (t < next) break;
            from = next;
        }
        return microticks;
    };
    for (const int32_t rate : {60, 24, 1000}) {
        SCOPED_TRACE(rate);
        acceptframerate(rate);
        ASSERT_EQ(loadmidifile(path.c_str()), midiread);
        const std::vector<fontevent> events = all(path, rate);
        int checked = 0;
        for (const fontevent& e : events) {
            if ((e.status & 0xF0) != 0x90) continue;
            const int key = e.data1;
            // The reader lights the key first in the frame of the event.
            const uint64_t frame = e.sample / static_cast<uint64_t>(sampleframe);
            ASSERT_LT(frame, song.size()) << key;
            EXPECT_GT(song[frame].intensity[key], 0.0f) << key;
            if (frame > 0) {
                EXPECT_EQ(song[frame - 1].intensity[key], 0.0f) << key;
            }
            // And the sample is the exact time's, within a sample.
            const double seconds = static_cast<double>(exact(ticks[static_cast<size_t>(key - 20)])) / 96e6;
            EXPECT_NEAR(static_cast<double>(e.sample), seconds * 48000.0, 1.0) << key;
            ++checked;
        }
        EXPECT_EQ(checked, 80);
    }
}

TEST_F(FontEvents, EveryChannelMessageInSampleOrderAcrossTracks) {
    acceptframerate(60);
    miditrack a, b;
    tempo(a, 0, 500000);  // 1000 ticks a second at 500 a quarter: 48 samples a tick
    event(a, 0, {0xC0, 5});
    noteon(a, 10, 0, 60, 100);
    event(a, 0, {0xB0, 64, 127});
    event(a, 0, {0xE0, 0x11, 0x22});
    noteon(a, 10, 0, 60, 0);  // velocity 0: a note-off
    endtrack(a, 0);
    noteon(b, 0, 9, 36, 90);  // drums pass
    event(b, 10, {0xD0, 77});
    event(b, 0, {0xA9, 36, 55});
    event(b, 5, {0xF0, 0x01, 0xF7});  // system exclusive: not passed on
    noteoff(b, 0, 9, 36);
    endtrack(b, 0);
    const std::vector<fontevent> got = all(writefile("two.mid", midifile(500, {a, b})), 60);
    const std::vector<fontevent> want = {
        {0, 0xC0, 5, 0},    {0, 0x99, 36, 90},   {480, 0x90, 60, 100}, {480, 0xB0, 64, 127}, {480, 0xE0, 0x11, 0x22},
        {480, 0xD0, 77, 0}, {480, 0xA9, 36, 55}, {720, 0x89, 36, 0},   {960, 0x80, 60, 0},
    };
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].sample, want[i].sample) << i;
        EXPECT_EQ(got[i].status, want[i].status) << i;
        EXPECT_EQ(got[i].data1, want[i].data1) << i;
        EXPECT_EQ(got[i].data2, want[i].data2) << i;
    }
}

TEST_F(FontEvents, TracksEndTheirSoundingNotes) {
    acceptframerate(60);
    miditrack a, b;
    tempo(a, 0, 500000);
    noteon(a, 0, 3, 50, 100);
    noteon(a, 0, 2, 70, 100);
    endtrack(a, 100);  // ends both, channel 2 first, at tick 100
    noteon(b, 0, 4, 40, 100);
    noteon(b, 20, 4, 41, 100);
    event(b, 0, {0xB4, 123, 0});  // all notes off: nothing left to end
    noteon(b, 30, 5, 42, 100);
    // No end of track: the notes still sounding end where its bytes do.
    event(b, 10, {0xFF, 0x01, 0x00});
    const std::vector<fontevent> got = all(writefile("ends.mid", midifile(500, {a, b})), 60);
    std::vector<std::pair<uint64_t, int>> offs;
    for (const fontevent& e : got) {
        if ((e.status & 0xF0) == 0x80) offs.push_back({e.sample, (e.status & 0x0F) * 128 + e.data1});
    }
    // Tick 100 is 6 frames at 60 a second, which the reader's double puts
    // at 5.9999999: the ends stay in frame 5, at its last sample.
    const std::vector<std::pair<uint64_t, int>> want = {
        {60 * 48, 5 * 128 + 42}, {100 * 48 - 1, 2 * 128 + 70}, {100 * 48 - 1, 3 * 128 + 50}};
    EXPECT_EQ(offs, want);
}

TEST(EventSample, ExactWithinTheReadersFrame) {
    struct samplecase {
        uint64_t elapsed;
        uint16_t division;
        int32_t rate;
        double factor;  // 0: the reader's, rate / (division x 1000000)
        uint64_t sample;
    };
    const samplecase cases[] = {
        {0, 480, 60, 0, 0},
        {10000000, 500, 60, 0, 960},           // 1.2 frames, 1.19999... in double
        {960ull * 333333, 480, 60, 0, 31999},  // frame 39.99996
        {960ull * 333333, 480, 24, 0, 31999},
        {1, 480, 60, 0, 0},
        {96000000, 96, 1000, 0, 48000},
        // A reader's frame that lies before the exact time keeps the sample
        // in that frame, and one after it too.
        {10000000, 500, 60, 5e-8, 799},
        {10000000, 500, 60, 3e-7, 2400},
    };
    for (const samplecase& c : cases) {
        const double factor =
            c.factor != 0 ? c.factor : static_cast<double>(c.rate) / (static_cast<double>(c.division) * 1000000.0);
        EXPECT_EQ(eventsample(c.elapsed, uint64_t(c.division) * 1000000, factor, 48000 / c.rate), c.sample)
            << c.elapsed;
    }
}

}  // namespace
