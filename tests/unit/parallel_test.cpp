// The parallel reader and synthesiser against the single-core paths: the
// song (every intensity bit, note count, tick and tempo), the counters, the
// tempo map's last tick, the exit status and the failure line are those of
// the stream reader, which reads front to back on one thread; the samples
// and the peak are those of one thread. On the shared files and on
// generated files of many tracks, some with failures in middle tracks, on
// one, two and three threads, with song sized once and with song added to
// while decoding (a small look-ahead).
#include "song/parallel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/globals.h"
#include "song/midi.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "song/wav.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/testutil.h"

namespace {

// Everything a read leaves behind.
struct readresult {
    int status = 0;
    std::string message;  // what went to standard error
    std::vector<songframe> frames;
    uint64_t notes = 0;
    uint64_t loaded = 0;
    uint64_t size = 0;
    uint16_t ticksperquarter = 0;
    uint64_t ticks = 0;
    float loudest = 0;
};

// How to read: through the stream reader, or in parallel on so many
// threads with so much look-ahead.
struct readway {
    bool stream;
    int32_t threads;
    uint64_t lookahead;
    std::string name() const {
        if (stream) return "stream reader";
        return std::to_string(threads) + " threads, look-ahead " + std::to_string(lookahead);
    }
};

const readway ways[] = {
    {false, 1, 2u << 20}, {false, 2, 2u << 20}, {false, 3, 2u << 20},
    {false, 1, 700},      {false, 2, 700},      {false, 3, 3000},
};

readresult readwith(const readway& way, const midibytes* bytes, const std::string& path) {
    streamreader = way.stream;
    songthreads = way.threads;
    readlookahead = way.lookahead;
    readresult r;
    ::testing::internal::CaptureStderr();
    r.status = bytes ? loadmidimemory(bytes->data(), bytes->size()) : loadmidifile(path.c_str());
    r.message = ::testing::internal::GetCapturedStderr();
    r.frames = song;
    r.notes = notes_.load();
    r.loaded = loadedbytes.load();
    r.size = maxbytes.load();
    r.ticksperquarter = division;
    if (r.status == midiread) {
        r.ticks = totalticks;
        r.loudest = maxsong;
    }
    streamreader = false;
    songthreads = 0;
    readlookahead = 2u << 20;
    return r;
}

void expectsame(const readresult& a, const readresult& b, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(a.message, b.message);
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.loaded, b.loaded);
    EXPECT_EQ(a.size, b.size);
    EXPECT_EQ(a.ticksperquarter, b.ticksperquarter);
    EXPECT_EQ(a.ticks, b.ticks);
    EXPECT_EQ(std::memcmp(&a.loudest, &b.loudest, sizeof a.loudest), 0);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    for (size_t f = 0; f < a.frames.size(); ++f) {
        ASSERT_EQ(std::memcmp(a.frames[f].intensity, b.frames[f].intensity, sizeof a.frames[f].intensity), 0)
            << "frame " << f;
        ASSERT_EQ(a.frames[f].notecount, b.frames[f].notecount) << "frame " << f;
        if (a.status == midiread) {
            ASSERT_EQ(a.frames[f].tick, b.frames[f].tick) << "frame " << f;
            ASSERT_EQ(a.frames[f].tempo, b.frames[f].tempo) << "frame " << f;
        }
    }
}

// Reads the bytes from memory every way, and from the file at path two
// ways, and compares each with the stream reader reading the same. Returns
// the stream reader's reading of the bytes.
readresult expecteverywaythesame(const midibytes& bytes, const std::string& path, const std::string& what) {
    const readresult reference = readwith(readway{true, 1, 0}, &bytes, "");
    for (const readway& way : ways) {
        // Large files (long songs) two ways only, to keep the test short.
        if (bytes.size() > 200000 && &way != &ways[1] && &way != &ways[5]) continue;
        expectsame(reference, readwith(way, &bytes, ""), what + ", memory, " + way.name());
    }
    const readresult fromfile = readwith(readway{true, 1, 0}, nullptr, path);
    for (const readway& way : {ways[1], ways[5]}) {
        expectsame(fromfile, readwith(way, nullptr, path), what + ", file, " + way.name());
    }
    return reference;
}

// What can go wrong in a generated file.
enum class fault { none, badstatus, nostatus, toolong, firstunended, overrun };

// A file of many tracks: a first track of tempo changes and notes, then
// tracks of chords under running status, note-offs as note-ons of velocity
// 0 or as note-offs, drums, re-struck slots, controller 123, pitch bends,
// system-exclusive and text events, notes left to the end of track, one
// track without its end. The fault goes into a middle track, and a second
// one, which must lose, into a later track.
midibytes manytracks(uint32_t seed, int count, fault what) {
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    std::vector<miditrack> tracks(static_cast<size_t>(count));
    miditrack& first = tracks[0];
    tempo(first, 0, 500000);
    for (int i = 0; i < 40; ++i) {
        if (i % 5 == 0) tempo(first, static_cast<uint64_t>(pick(300)), 300000 + static_cast<uint32_t>(pick(400000)));
        noteon(first, static_cast<uint64_t>(pick(50)), 0, 40 + pick(40), 1 + pick(127));
        event(first, static_cast<uint64_t>(pick(90)), {static_cast<uint8_t>(40 + pick(40)), 0});
    }
    if (what != fault::firstunended) endtrack(first, static_cast<uint64_t>(pick(100)));
    const int bad = count / 2;
    for (int k = 1; k < count; ++k) {
        miditrack& t = tracks[static_cast<size_t>(k)];
        const int channel = k % 16;
        const uint8_t on = static_cast<uint8_t>(0x90 | channel);
        // A data byte where the track's first event begins.
        if (k == bad && what == fault::nostatus) event(t, 0, {0x40, 0x40});
        event(t, static_cast<uint64_t>(pick(20)), {on, 60, 100});
        for (int i = 0; i < 150 + pick(150); ++i) {
            const int root = 24 + pick(72);
            const int size = 1 + pick(6);
            for (int n = 0; n < size; ++n)
                event(t, 0, {static_cast<uint8_t>(root + 3 * n), static_cast<uint8_t>(1 + pick(127))});
            const uint64_t hold = static_cast<uint64_t>(1 + pick(400));
            for (int n = 0; n < size; ++n) {
                if (pick(9) == 0) continue;  // left sounding, or ended later
                event(t, n == 0 ? hold : 0, {static_cast<uint8_t>(root + 3 * n), 0});
            }
            switch (pick(12)) {
                case 0: event(t, 1, {static_cast<uint8_t>(0xB0 | channel), 0x7B, 0}); break;
                case 1: event(t, 2, {static_cast<uint8_t>(0xE0 | channel), 0, 64}); break;
                case 2: event(t, 0, {0xF0, 0x43, 0x12, 0x00, 0xF7}); break;
                case 3: meta(t, 3, 0x01, {'t', 'e', 'x', 't'}); break;
                case 4: noteoff(t, 5, channel, root); break;
                case 5: noteon(t, 0, 9, 36 + pick(10), 100); break;
                default: break;
            }
            // Back to this track's running status after other messages.
            event(t, static_cast<uint64_t>(pick(30)), {on, static_cast<uint8_t>(root), 90});
            if (k == bad && i == 100) {
                if (what == fault::badstatus) event(t, 0, {0xF4});
                if (what == fault::toolong) noteon(t, 0, 1, 100, 100), noteoff(t, 0x0FFFFFFF, 1, 100);
                if (what == fault::overrun) {
                    t.bytes.insert(t.bytes.end(), {0x00, 0xFF, 0x01, 0x7F});
                    break;
                }
            }
            if (k == bad + 2 && i == 50 && what != fault::none) event(t, 0, {0xF5});
        }
        if (k != count - 3) endtrack(t, static_cast<uint64_t>(pick(10)));
    }
    midibytes out = headerchunk(480, 1, static_cast<uint16_t>(count));
    for (const miditrack& t : tracks) append(out, chunk("MTrk", t.bytes));
    return out;
}

class Parallel : public ::testing::Test {
protected:
    void SetUp() override {
        scriptreset();
        initperiods();
        acceptframerate(60);
        memorylimit = 0;
        newframe = 0;
    }
    void TearDown() override {
        streamreader = false;
        songthreads = 0;
        readlookahead = 2u << 20;
        memorylimit = 0;
        song.clear();
        for (const std::string& path : cleanup) std::filesystem::remove(path);
    }
    std::string tempfile(const std::string& name, const midibytes& bytes) {
        const std::string path = (std::filesystem::temp_directory_path() / ("kravik_parallel_test_" + name)).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        cleanup.push_back(path);
        return path;
    }
    std::vector<std::string> cleanup;
};

TEST_F(Parallel, ManyTrackFilesReadAsOnOneCore) {
    struct generated {
        uint32_t seed;
        int tracks;
        fault what;
        int status;
    };
    // A status byte 0xF4 in the middle track wins over the 0xF5 two tracks
    // later; so do a data byte without running status (4) and a note too
    // long for memory (5). A first track without its end and a track whose
    // meta data runs past it go through the stream reader; so must read the
    // parallel path, with the same result.
    const generated files[] = {
        {1, 12, fault::none, midiread},    {2, 5, fault::none, midiread}, {3, 12, fault::badstatus, 0xF4},
        {4, 9, fault::nostatus, 4},        {5, 12, fault::toolong, 5},    {6, 10, fault::firstunended, 0xF5},
        {7, 12, fault::overrun, midiread},
    };
    for (const generated& g : files) {
        const std::string what = "seed " + std::to_string(g.seed);
        const midibytes bytes = manytracks(g.seed, g.tracks, g.what);
        if (g.what == fault::toolong) memorylimit = 3000000000ull;
        const uint64_t streamed = streamreads.load();
        const readresult reference = expecteverywaythesame(bytes, tempfile("many.mid", bytes), what);
        EXPECT_EQ(reference.status, g.status) << what;
        if (g.status == midiread) {
            EXPECT_GT(reference.notes, 1000u) << what;
        }
        // Only the faults that move the stream or the map take the stream
        // reader (the two references, then each way from memory and the two
        // from the file).
        const bool streams = g.what == fault::firstunended || g.what == fault::overrun;
        EXPECT_EQ(streamreads.load() - streamed, streams ? 2 + std::size(ways) + 2 : 2) << what;
        memorylimit = 0;
    }
}

TEST_F(Parallel, ASongSizedFromItsFirstBlocksKeepsAtMostTwiceItsFrames) {
    // Two tracks of 40000 notes a tick long (2500 frames), then a megabyte
    // of text that moves no time, then one note ending at frame 2511:
    // sized after the first blocks, the song is guessed far longer than it
    // is.
    miditrack tempos;
    tempo(tempos, 0, 500000);
    endtrack(tempos, 0);
    std::vector<miditrack> tracks(2);
    for (int channel = 0; channel < 2; ++channel) {
        miditrack& t = tracks[static_cast<size_t>(channel)];
        for (int i = 0; i < 40000; ++i) {
            noteon(t, 0, channel, 36 + i % 48, 100);
            noteoff(t, 1, channel, 36 + i % 48);
        }
        for (int i = 0; i < 10000; ++i) meta(t, 0, 0x01, midibytes(100, 'a'));
        noteon(t, 160, channel, 60, 100);
        noteoff(t, 16, channel, 60);
        endtrack(t, 0);
    }
    const midibytes bytes = midifile(480, {tempos, tracks[0], tracks[1]});
    const readresult reference = readwith(readway{true, 1, 0}, &bytes, "");
    ASSERT_EQ(reference.status, midiread);
    for (const readway& way : {readway{false, 1, 1000}, readway{false, 2, 1000}}) {
        expectsame(reference, readwith(way, &bytes, ""), way.name());
        EXPECT_EQ(song.size(), 2511u) << way.name();
        EXPECT_LE(song.capacity(), 2 * song.size()) << way.name();
    }
}

TEST_F(Parallel, SharedFilesReadAsOnOneCore) {
    const std::string dir = shareddir();
    if (dir.empty()) GTEST_SKIP() << "shared MIDI folder absent";
    int files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        if (entry.path().extension() != ".mid") continue;
        std::ifstream in(entry.path(), std::ios::binary);
        const midibytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        expecteverywaythesame(bytes, entry.path().string(), entry.path().filename().string());
        ++files;
    }
    EXPECT_GT(files, 20);
}

// The song's samples and peak, synthesised on so many threads.
std::vector<uint8_t> synthesised(int32_t threads, float& peak) {
    songthreads = threads;
    peak = soundrender();
    songthreads = 0;
    std::vector<uint8_t> bytes(2 * songsamplecount());
    songsamples16le(0, songsamplecount(), bytes.data());
    return bytes;
}

TEST_F(Parallel, SynthesisOnEveryCoreAsOnOne) {
    std::vector<std::string> names = {"generated"};
    const std::string dir = shareddir();
    if (!dir.empty()) {
        for (const char* name : {"dink_love.mid", "fella2.mid"}) {
            names.push_back(dir + "/" + name);
        }
    }
    for (const std::string& name : names) {
        for (int32_t rate : {60, 7}) {
            acceptframerate(rate);
            const midibytes bytes = manytracks(11, 8, fault::none);
            ASSERT_EQ(name == "generated" ? loadmidimemory(bytes.data(), bytes.size()) : loadmidifile(name.c_str()),
                      midiread);
            float one = 0;
            const std::vector<uint8_t> single = synthesised(1, one);
            ASSERT_EQ(single.size(), 2 * (song.size() + 1) * static_cast<size_t>(sampleframe));
            for (int32_t threads : {2, 3}) {
                float peak = 0;
                EXPECT_TRUE(synthesised(threads, peak) == single) << name << ", " << rate << ", " << threads;
                EXPECT_EQ(peak, one) << name << ", " << rate << ", " << threads;
                EXPECT_EQ(loadedbytes.load(), song.size());
            }
        }
    }
}

}  // namespace
