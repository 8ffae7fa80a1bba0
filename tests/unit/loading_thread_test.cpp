// Loading on every core against an audio thread: the reader's decoders and
// the synthesiser's helpers run beside a thread that signals new frames
// and reads the loading counters, as the sound device's callback does; the
// main thread pumps the messages; a quit message met while loading ends
// the load with the helpers stopped and joined. Run under ThreadSanitizer
// by the test command.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "song/wav.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scriptplatform.h"

namespace {

// Twelve tracks of chords after a tempo track; the first holds a note
// from its start to its end, added window by window.
midibytes chordfile(int chords) {
    std::vector<miditrack> tracks(12);
    tempo(tracks[0], 0, 500000);
    tempo(tracks[0], 4000, 400000);
    endtrack(tracks[0], 0);
    noteon(tracks[1], 0, 0, 100, 64);
    for (int k = 1; k < 12; ++k) {
        miditrack& t = tracks[static_cast<size_t>(k)];
        for (int i = 0; i < chords; ++i) {
            const int root = 30 + (i * 7 + k * 5) % 60;
            noteon(t, 0, k, root, 90);
            event(t, 0, {static_cast<uint8_t>(root + 4), 80});
            event(t, 0, {static_cast<uint8_t>(root + 7), 70});
            event(t, 40, {static_cast<uint8_t>(root), 0});
            event(t, 0, {static_cast<uint8_t>(root + 4), 0});
            event(t, 0, {static_cast<uint8_t>(root + 7), 0});
        }
        endtrack(t, 0);
    }
    midibytes out = headerchunk(480, 1, 12);
    for (const miditrack& t : tracks) append(out, chunk("MTrk", t.bytes));
    return out;
}

// The sound device's part: a new frame whenever the last was taken, and
// the counters the loading screens show, which only ever grow while one
// phase lasts. The first frame is signalled before the load begins, so the
// loader's first check point always pumps, however the threads are
// scheduled.
struct audiothread {
    std::atomic<bool> running{true};
    std::vector<uint64_t> seen;
    std::thread thread;
    audiothread() {
        newframe = 1;
        thread = std::thread([this] {
            while (running.load()) {
                seen.push_back(loadedbytes.load() + notes_.load() + maxbytes.load());
                newframe = 1;
                std::this_thread::yield();
            }
        });
    }
    ~audiothread() { stop(); }
    void stop() {
        running = false;
        if (thread.joinable()) thread.join();
    }
};

class LoadingThreads : public ::testing::Test {
protected:
    void SetUp() override {
        scriptreset();
        initperiods();
        acceptframerate(60);
        memorylimit = 0;
        newframe = 0;
        songthreads = 3;
    }
    void TearDown() override {
        songthreads = 0;
        scriptreset();
        song.clear();
    }
};

// Reads as the program does, on three threads in parts of so many bytes,
// holding so many bytes of notes: the counters shown, messages pumped.
int readshowing(const midibytes& file, uint64_t partbytes, uint64_t heldbytes) {
    midioptions options;
    options.threads = 3;
    options.partbytes = partbytes;
    options.heldbytes = heldbytes;
    options.shownbytes = &loadedbytes;
    options.shownnotes = &notes_;
    options.pumping = true;
    midisong read;
    readmidi(file.data(), file.size(), "(memory)", options, read);
    song = std::move(read.frames);
    return read.result;
}

TEST_F(LoadingThreads, ReadingBesideTheAudioThread) {
    const midibytes file = chordfile(1500);
    ASSERT_EQ(loadmidimemory(file.data(), file.size()), midiread);
    const songframes reference = song;
    const uint64_t notes = notes_.load();

    // Whole tracks, and parts of a few hundred bytes; notes held freely and
    // hardly at all.
    struct way {
        uint64_t partbytes;
        uint64_t heldbytes;
    };
    for (const way w : {way{0, 0}, way{300, 0}, way{300, 2000}, way{64, 100}}) {
        scriptpumps = 0;
        loadedbytes = 0;
        notes_ = 0;
        maxbytes = 0;
        int result;
        {
            audiothread audio;
            result = readshowing(file, w.partbytes, w.heldbytes);
            audio.stop();
            EXPECT_TRUE(std::is_sorted(audio.seen.begin(), audio.seen.end()));
        }
        ASSERT_EQ(result, midiread);
        EXPECT_GE(scriptpumps.load(), 1u);
        EXPECT_EQ(notes_.load(), notes);
        ASSERT_EQ(song.size(), reference.size());
        for (size_t f = 0; f < song.size(); ++f) {
            ASSERT_EQ(std::memcmp(&song[f], &reference[f], sizeof(songframe)), 0) << f;
        }
    }
}

TEST_F(LoadingThreads, QuitWhileReadingStopsTheReader) {
    const midibytes file = chordfile(1500);
    for (const uint64_t partbytes : {uint64_t(0), uint64_t(300)}) {
        SCOPED_TRACE(partbytes);
        scriptquit = true;
        audiothread audio;
        try {
            readshowing(file, partbytes, 2000);
            ADD_FAILURE() << "the reader went on after the quit message";
        } catch (const scriptexit& e) {
            EXPECT_EQ(e.status, 0);
        }
        audio.stop();
        // Nothing is left running: the next read is whole.
        scriptquit = false;
        ASSERT_EQ(loadmidimemory(file.data(), file.size()), midiread);
        EXPECT_EQ(loadedbytes.load(), file.size());
    }
}

TEST_F(LoadingThreads, SynthesisBesideTheAudioThread) {
    const midibytes file = chordfile(40);
    ASSERT_EQ(loadmidimemory(file.data(), file.size()), midiread);
    songthreads = 1;
    const float peak = soundrender();
    std::vector<uint8_t> reference(2 * songsamplecount());
    songsamples16le(0, songsamplecount(), reference.data());

    songthreads = 3;
    scriptpumps = 0;
    audiothread audio;
    EXPECT_EQ(soundrender(), peak);
    audio.stop();
    EXPECT_GE(scriptpumps.load(), 1u);
    EXPECT_EQ(loadedbytes.load(), song.size());
    std::vector<uint8_t> samples(2 * songsamplecount());
    songsamples16le(0, songsamplecount(), samples.data());
    EXPECT_TRUE(samples == reference);
}

// Quits at the second message pumped: the first comes before the helpers
// start, the second while they work.
std::atomic<int> pumpsseen{0};
void quitatsecondpump() {
    if (++pumpsseen == 2) scriptquit = true;
}

TEST_F(LoadingThreads, QuitWhileSynthesisingStopsTheHelpers) {
    const midibytes file = chordfile(40);
    ASSERT_EQ(loadmidimemory(file.data(), file.size()), midiread);
    // A quit that comes at the very start is certain; one while the helpers
    // work needs the audio thread to signal again in time, so a few tries
    // are allowed for a busy machine.
    bool quit = false;
    for (int attempt = 0; attempt < 50 && !quit; ++attempt) {
        pumpsseen = 0;
        scriptquit = false;
        scriptonpump = quitatsecondpump;
        audiothread audio;
        try {
            soundrender();
        } catch (const scriptexit& e) {
            EXPECT_EQ(e.status, 0);
            quit = true;
        }
        audio.stop();
        scriptonpump = nullptr;
    }
    EXPECT_TRUE(quit) << "synthesis went on after the quit message";
    scriptquit = false;
    soundrender();
    EXPECT_EQ(loadedbytes.load(), song.size());
}

}  // namespace
