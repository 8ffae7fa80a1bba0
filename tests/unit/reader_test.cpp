// The reader on every core against the reference reader, which reads front
// to back on one thread as plainly as the format is read
// (tests/support/referencereader.h): the song (every intensity bit, note
// count, tick and tempo), the counters, the tempo map's last tick, the exit
// status and the failure line must be the same, on any number of threads
// and however small the parts a track is read in, on generated files of
// many tracks with failures in middle tracks, crafted shapes, hostile files
// under a limit of address space, and the shared files. The synthesis on
// several threads against one.
#include <gtest/gtest.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/platform.h"
#include "song/memory.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "song/wav.h"
#include "tests/support/midiwriter.h"
#include "tests/support/referencereader.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/testutil.h"

namespace {

// Everything a read leaves behind.
struct readresult {
    int status = 0;
    std::string message;  // its failure line
    songframes frames;
    uint64_t notes = 0;
    uint64_t loaded = 0;
    uint16_t ticksperquarter = 0;
    uint64_t ticks = 0;
    float loudest = 0;
};

// How to read: the reference, or the reader on so many threads, in parts
// of so many bytes, holding so many bytes of notes ahead of the frames (0:
// the defaults).
struct readway {
    bool reference;
    int32_t threads;
    uint64_t partbytes;
    uint64_t heldbytes;
    std::string name() const {
        if (reference) return "reference";
        return std::to_string(threads) + " threads, parts of " + std::to_string(partbytes) + ", holding " +
               std::to_string(heldbytes);
    }
};

const readway reference{true, 1, 0, 0};
const readway ways[] = {
    {false, 1, 0, 0},     {false, 2, 0, 0},      {false, 3, 64, 0},       {false, 7, 300, 0},
    {false, 16, 1000, 0}, {false, 2, 100, 4000}, {false, 3, 4096, 17000}, {false, 1, 200, 2000},
};

// The memory every read is given (0: the machine's).
uint64_t testmemory = 0;

std::vector<uint8_t> filebytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

readresult readwith(const readway& way, const midibytes* bytes, const std::string& path) {
    readresult r;
    if (way.reference) {
        const midibytes read = bytes ? *bytes : filebytes(path);
        const std::string name = bytes ? "(memory)" : path;
        r.status = referenceread(read.data(), read.size(), songroom(testmemory, way.threads), way.threads, name.c_str(),
                                 r.notes, r.loaded, r.message);
        r.frames = song;
        r.ticksperquarter = division;
        if (r.status == midiread) {
            r.ticks = totalticks;
            r.loudest = maxsong;
        }
        song.clear();
        return r;
    }
    midioptions options;
    options.threads = way.threads;
    options.memory = testmemory;
    options.partbytes = way.partbytes;
    options.heldbytes = way.heldbytes;
    midisong read;
    if (bytes) {
        readmidi(bytes->data(), bytes->size(), "(memory)", options, read);
    } else {
        readmidifile(path.c_str(), options, read);
    }
    r.status = read.result;
    r.message = read.line;
    r.frames = std::move(read.frames);
    r.notes = read.notes;
    r.loaded = read.loaded;
    r.ticksperquarter = read.division;
    if (r.status == midiread) {
        r.ticks = read.ticks;
        r.loudest = read.loudest;
    }
    return r;
}

// A refusal's line without the memory it says the song needs: that counts
// the working memory of the threads that read (tests/unit/memory_test.cpp),
// so it is the one part of a read that differs from one thread count to
// another.
std::string withoutneed(const std::string& line) {
    static const std::string need = " would need ";
    const size_t at = line.find(need);
    const size_t end = at == std::string::npos ? at : line.find(" of memory", at);
    if (end == std::string::npos) return line;
    return line.substr(0, at + need.size()) + "(need)" + line.substr(end);
}

void expectsame(const readresult& a, const readresult& b, const std::string& what) {
    SCOPED_TRACE(what);
    EXPECT_EQ(a.status, b.status);
    EXPECT_EQ(withoutneed(a.message), withoutneed(b.message));
    EXPECT_EQ(a.notes, b.notes);
    EXPECT_EQ(a.loaded, b.loaded);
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

// Reads the bytes from memory every way, and from the file at path three
// ways, and compares each with the reference. Returns the reference's
// reading of the bytes.
readresult expecteverywaythesame(const midibytes& bytes, const std::string& path, const std::string& what) {
    const readresult expected = readwith(reference, &bytes, "");
    for (const readway& way : ways) {
        // Large files (long songs) three ways only, to keep the test short.
        if (bytes.size() > 200000 && &way != &ways[1] && &way != &ways[2] && &way != &ways[4]) continue;
        expectsame(expected, readwith(way, &bytes, ""), what + ", memory, " + way.name());
    }
    readresult fromfile = readwith(reference, nullptr, path);
    for (const readway& way : {ways[0], ways[2], ways[4]}) {
        expectsame(fromfile, readwith(way, nullptr, path), what + ", file, " + way.name());
    }
    return expected;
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

class Reader : public ::testing::Test {
protected:
    void SetUp() override {
        scriptreset();
        initperiods();
        acceptframerate(60);
        testmemory = 0;
        newframe = 0;
    }
    void TearDown() override {
        testmemory = 0;
        song.clear();
        for (const std::string& path : cleanup) std::filesystem::remove(path);
    }
    std::string tempfile(const std::string& name, const midibytes& bytes) {
        const std::string path = (std::filesystem::temp_directory_path() / ("kravik_reader_test_" + name)).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        cleanup.push_back(path);
        return path;
    }
    std::vector<std::string> cleanup;
};

TEST_F(Reader, ManyTrackFilesReadAsOnOneCore) {
    struct generated {
        uint32_t seed;
        int tracks;
        fault what;
        int status;
    };
    // A status byte 0xF4 in the middle track wins over the 0xF5 two tracks
    // later; so do a data byte without running status (4) and a note too
    // long for memory (5). A first track without its end times every later
    // track by the ends of those before it; a track whose meta data runs
    // past it moves the stream for the tracks after it.
    const generated files[] = {
        {1, 12, fault::none, midiread},    {2, 5, fault::none, midiread}, {3, 12, fault::badstatus, 0xF4},
        {4, 9, fault::nostatus, 4},        {5, 12, fault::toolong, 5},    {6, 10, fault::firstunended, 0xF5},
        {7, 12, fault::overrun, midiread},
    };
    for (const generated& g : files) {
        const std::string what = "seed " + std::to_string(g.seed);
        const midibytes bytes = manytracks(g.seed, g.tracks, g.what);
        if (g.what == fault::toolong) testmemory = 3000000000ull;
        const readresult expected = expecteverywaythesame(bytes, tempfile("many.mid", bytes), what);
        EXPECT_EQ(expected.status, g.status) << what;
        if (g.status == midiread) {
            EXPECT_GT(expected.notes, 1000u) << what;
        }
        testmemory = 0;
    }
}

// Events at absolute ticks, written in order of their ticks (in the order
// given where ticks are equal).
struct timed {
    uint64_t tick;
    std::vector<uint8_t> bytes;
};

miditrack intrack(std::vector<timed> events) {
    std::stable_sort(events.begin(), events.end(), [](const timed& a, const timed& b) { return a.tick < b.tick; });
    miditrack t;
    uint64_t now = 0;
    for (const timed& e : events) {
        putvlq(t.bytes, e.tick - now);
        t.bytes.insert(t.bytes.end(), e.bytes.begin(), e.bytes.end());
        now = e.tick;
    }
    return t;
}

// Tracks that cross the slab boundaries every way they can, at 1000 frames a
// second and a tick a frame (about: the clock's factor rounds): chords
// every 16 ticks, some ending on the next chord, some long enough to be
// struck again while they sound; a note held over the whole track; drums;
// controller 123 and ends of track on window boundaries (where the slabs
// meet); a short track; note-offs as note-ons of velocity 0.
std::vector<miditrack> splittracks(uint32_t seed, int count) {
    std::mt19937 rng(seed);
    auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
    miditrack tempos;
    tempo(tempos, 0, 480000);
    endtrack(tempos, 0);
    std::vector<miditrack> tracks{tempos};
    for (int k = 1; k < count; ++k) {
        const uint8_t channel = static_cast<uint8_t>(k == 5 ? 9 : k % 16);
        const uint8_t on = static_cast<uint8_t>(0x90 | channel);
        const uint64_t end = k == 3 ? 3072 : k == 4 ? 500 : 6000 + static_cast<uint64_t>(pick(2000));
        std::vector<timed> events;
        events.push_back({0, {on, static_cast<uint8_t>(10 + k), 100}});
        if (k % 2 == 0)
            events.push_back({2048 + static_cast<uint64_t>(pick(2048)), {on, static_cast<uint8_t>(10 + k), 0}});
        for (uint64_t tick = 0; tick + 64 < end; tick += 16) {
            for (int n = 0; n < 3; ++n) {
                const uint8_t key = static_cast<uint8_t>(30 + pick(70));
                const uint64_t length = pick(3) == 0 ? 16 : 1 + static_cast<uint64_t>(pick(64));
                events.push_back({tick, {on, key, static_cast<uint8_t>(1 + pick(127))}});
                if (pick(2) == 0) {
                    events.push_back({tick + length, {on, key, 0}});
                } else {
                    events.push_back({tick + length, {static_cast<uint8_t>(0x80 | channel), key, 64}});
                }
            }
        }
        if (k == 2) events.push_back({3072, {static_cast<uint8_t>(0xB0 | channel), 0x7B, 0}});
        if (k == 6) events.push_back({2048, {static_cast<uint8_t>(0xB0 | channel), 0x7B, 0}});
        miditrack t = intrack(events);
        endtrack(t, end > 0 ? 64 : 0);
        tracks.push_back(t);
    }
    return tracks;
}

midibytes tracksfile(const std::vector<miditrack>& tracks) {
    midibytes out = headerchunk(480, 1, static_cast<uint16_t>(tracks.size()));
    for (const miditrack& t : tracks) append(out, chunk("MTrk", t.bytes));
    return out;
}

midibytes splitshapes(uint32_t seed, int count) { return tracksfile(splittracks(seed, count)); }

TEST_F(Reader, PartsAcrossEveryBoundaryReadAsFrontToBack) {
    struct shape {
        const char* what;
        midibytes bytes;
        int32_t rate;
    };
    std::vector<shape> shapes;
    for (uint32_t seed = 1; seed <= 3; ++seed) {
        shapes.push_back({"chords across the split", splitshapes(seed, 9), 1000});
        shapes.push_back({"many tracks", manytracks(seed + 10, 8, fault::none), seed == 1 ? 60 : 1000});
    }
    shapes.push_back({"chords across the split, 24 frames a second", splitshapes(4, 9), 24});
    for (const shape& s : shapes) {
        SCOPED_TRACE(std::string(s.what) + " at " + std::to_string(s.rate));
        acceptframerate(s.rate);
        const readresult expected = readwith(reference, &s.bytes, "");
        ASSERT_EQ(expected.status, midiread);
        EXPECT_GT(expected.notes, 1000u);
        for (const readway& way : ways) expectsame(expected, readwith(way, &s.bytes, ""), way.name());
    }
}

TEST_F(Reader, TheOutOfTheOrdinaryReadAsFrontToBack) {
    // A clock that runs past 2^64 microsecond-ticks back to the song's
    // start in a later track, ticks that run past 2^64 in the first track
    // and in a later one, a failure after the last track's end, a tempo
    // change in a later track (which changes nothing).
    const uint32_t slow = 8388607;
    miditrack tempos;
    tempo(tempos, 0, slow);
    endtrack(tempos, 0);
    miditrack chords;
    for (int i = 0; i < 400; ++i) noteon(chords, 1, 0, 40 + i % 40, 90), noteoff(chords, 1, 0, 40 + i % 40);
    endtrack(chords, 0);
    miditrack wraps;
    const uint64_t most = 0x0FFFFFFF;
    const unsigned __int128 full = static_cast<unsigned __int128>(1) << 64;
    const uint64_t steps = static_cast<uint64_t>(full / (most * slow));
    for (uint64_t i = 0; i < steps; ++i) event(wraps, most, {0xFF, 0x01, 0x00});
    const uint64_t left = static_cast<uint64_t>(full - static_cast<unsigned __int128>(steps) * most * slow);
    event(wraps, left / slow + 1, {0xFF, 0x01, 0x00});
    for (int i = 0; i < 200; ++i) noteon(wraps, 1, 1, 50 + i % 30, 80), noteoff(wraps, 1, 1, 50 + i % 30);
    endtrack(wraps, 0);
    // Ticks past 2^64: a delta of ten bytes in the middle of the notes.
    auto tickwrap = [](int channel) {
        miditrack t;
        for (int i = 0; i < 300; ++i) {
            noteon(t, 3, channel, 40 + i % 40, 90);
            noteoff(t, 2, channel, 40 + i % 40);
            if (i == 150) event(t, UINT64_MAX - 40, {0xFF, 0x01, 0x00});
            if (i == 200) tempo(t, 0, 250000);
        }
        endtrack(t, 0);
        return t;
    };
    miditrack latertempo = chords;
    tempo(latertempo, 0, 100000);
    for (int i = 0; i < 100; ++i) noteon(latertempo, 1, 2, 40 + i % 40, 90), noteoff(latertempo, 1, 2, 40 + i % 40);
    endtrack(latertempo, 0);
    // A status byte 0xF4 after the end of the last track.
    std::vector<miditrack> failing = splittracks(5, 6);
    event(failing.back(), 0, {0xF4, 0x00, 0x00});
    struct given {
        const char* what;
        midibytes bytes;
        int32_t rate;
        int status;
    };
    const given files[] = {
        {"a clock past 2^64", midifile(1, {tempos, chords, wraps}), 60, midiread},
        {"ticks past 2^64, first track", midifile(96, {tickwrap(0), chords}), 60, midiread},
        {"ticks past 2^64, later track", midifile(96, {tempos, chords, tickwrap(3)}), 60, midiread},
        {"a tempo in a later track", midifile(96, {tempos, latertempo}), 60, midiread},
        {"a failure after the end of track", tracksfile(failing), 1000, 0xF4},
    };
    for (const given& g : files) {
        SCOPED_TRACE(g.what);
        acceptframerate(g.rate);
        const readresult expected = readwith(reference, &g.bytes, "");
        EXPECT_EQ(expected.status, g.status) << expected.message;
        EXPECT_GT(expected.notes, 0u);
        for (const readway& way : ways) expectsame(expected, readwith(way, &g.bytes, ""), way.name());
    }
}

// ---------------------------------------------------------------------------
// Hostile files, read in a child process whose address space may grow by a
// budget only: what the front-to-back reader of old needed for the song
// (its frames, three times over where it grew them note by note) and a
// margin. Whatever does not fit kills the child, and the read differs from
// the reference.

// What a read left, summed up in the child.
struct summary {
    int status = 0;  // the reader's, or -signal when the child died
    std::string message;
    uint64_t notes = 0;
    uint64_t loaded = 0;
    uint64_t frames = 0;
    uint64_t digest = 0;  // every frame's intensities, count, tick and tempo
    uint64_t ticks = 0;
};

uint64_t hashbytes(uint64_t h, const void* data, size_t n) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
    return h;
}

uint64_t mappedbytes() {
    FILE* status = std::fopen("/proc/self/status", "r");
    char line[256];
    uint64_t kib = 0;
    while (status && std::fgets(line, sizeof line, status)) {
        if (std::sscanf(line, "VmSize: %llu", reinterpret_cast<unsigned long long*>(&kib)) == 1) break;
    }
    if (status) std::fclose(status);
    return kib * 1024;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer keeps freed memory mapped for a while.
constexpr uint64_t childmargin = uint64_t(320) << 20;
#else
constexpr uint64_t childmargin = uint64_t(64) << 20;
#endif

summary readinchild(const readway& way, const midibytes& bytes, uint64_t budget) {
    int pipes[2];
    if (pipe(pipes) != 0) return summary{-1, "", 0, 0, 0, 0, 0};
    const pid_t child = fork();
    if (child == 0) {
        close(pipes[0]);
        // Threads share the one heap, as they may: the reserve of a heap of
        // their own would count against the limit without being used.
        mallopt(M_ARENA_MAX, 1);
        // Beside the budget, the stacks of the way's threads: address
        // space that holds nothing of the song.
        pthread_attr_t attr;
        size_t stack = size_t(8) << 20;
        if (pthread_getattr_default_np(&attr) == 0) {
            pthread_attr_getstacksize(&attr, &stack);
            pthread_attr_destroy(&attr);
        }
        const uint64_t stacks = static_cast<uint64_t>(way.threads - 1) * (stack + (uint64_t(64) << 10));
        const uint64_t most = mappedbytes() + budget + stacks;
        const rlimit limit{most, most};
        setrlimit(RLIMIT_AS, &limit);
        summary r;
        midisong read;
        if (way.reference) {
            r.status = referenceread(bytes.data(), bytes.size(), songroom(0, way.threads), way.threads, "(memory)",
                                     r.notes, r.loaded, r.message);
            read.frames = std::move(song);
            read.loudest = maxsong;
            read.ticks = totalticks;
        } else {
            midioptions options;
            options.threads = way.threads;
            options.partbytes = way.partbytes;
            options.heldbytes = way.heldbytes;
            readmidi(bytes.data(), bytes.size(), "(memory)", options, read);
            r.status = read.result;
            r.message = read.line;
            r.notes = read.notes;
            r.loaded = read.loaded;
        }
        r.frames = read.frames.size();
        uint64_t h = 14695981039346656037ull;
        for (const songframe& frame : read.frames) {
            h = hashbytes(h, frame.intensity, sizeof frame.intensity);
            h = hashbytes(h, &frame.notecount, sizeof frame.notecount);
            h = hashbytes(h, &frame.tick, sizeof frame.tick);
            h = hashbytes(h, &frame.tempo, sizeof frame.tempo);
        }
        if (r.status == midiread) h = hashbytes(h, &read.loudest, sizeof read.loudest);
        r.digest = h;
        r.ticks = r.status == midiread ? read.ticks : 0;
        char head[160];
        const int n = std::snprintf(
            head, sizeof head, "%d %llu %llu %llu %llu %llu\n", r.status, static_cast<unsigned long long>(r.notes),
            static_cast<unsigned long long>(r.loaded), static_cast<unsigned long long>(r.frames),
            static_cast<unsigned long long>(r.digest), static_cast<unsigned long long>(r.ticks));
        const std::string out = std::string(head, static_cast<size_t>(n)) + r.message;
        const ssize_t written = write(pipes[1], out.data(), out.size());
        _exit(written == static_cast<ssize_t>(out.size()) ? 0 : 1);
    }
    close(pipes[1]);
    std::string got;
    char buffer[4096];
    for (ssize_t n; (n = read(pipes[0], buffer, sizeof buffer)) > 0;) got.append(buffer, static_cast<size_t>(n));
    close(pipes[0]);
    int status = 0;
    waitpid(child, &status, 0);
    summary r;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        r.status = WIFSIGNALED(status) ? -WTERMSIG(status) : -1000 - WEXITSTATUS(status);
        return r;
    }
    unsigned long long notes = 0, loaded = 0, frames = 0, digest = 0, ticks = 0;
    int used = 0;
    std::sscanf(got.c_str(), "%d %llu %llu %llu %llu %llu\n%n", &r.status, &notes, &loaded, &frames, &digest, &ticks,
                &used);
    r.notes = notes;
    r.loaded = loaded;
    r.frames = frames;
    r.digest = digest;
    r.ticks = ticks;
    r.message = got.substr(static_cast<size_t>(used));
    return r;
}

// Notes begun at tick 0 on so many slots (channel by channel, key by key)
// and ended together by the end of track frames later (at 60 frames a
// second, the default tempo, 96 ticks a quarter: 4.8 ticks a frame).
miditrack heldtogether(int count, uint64_t frames) {
    miditrack t;
    for (int i = 0; i < count; ++i) noteon(t, 0, i / 128, i % 128, 1 + i % 127);
    endtrack(t, frames * 24 / 5);
    return t;
}

TEST_F(Reader, HostileFilesReadAsFrontToBackInBoundedMemory) {
    struct hostile {
        const char* what;
        midibytes bytes;
        uint64_t frames;  // about the song's length, for the budget
        uint64_t grown;   // 1: sized at once by the old reader; 3: grown
    };
    miditrack tempos;
    tempo(tempos, 0, 333333);
    endtrack(tempos, 0);
    std::vector<hostile> files;
    // One event ends many notes of a million frames: in the only track, and
    // in the second after a track of tempos.
    files.push_back({"ended together, first track", midifile(96, {heldtogether(64, 1000000)}), 1000001, 1});
    files.push_back({"ended together, second track", midifile(96, {tempos, heldtogether(64, 1000000)}), 1000001, 1});
    // Every slot, drums and all, ended by one event: two million additions.
    files.push_back({"every slot ended at once", midifile(96, {tempos, heldtogether(2048, 1000)}), 1001, 1});
    {
        // 65535 tracks of one note.
        midibytes many = headerchunk(480, 1, 65535);
        for (int k = 0; k < 65535; ++k) {
            miditrack t;
            noteon(t, static_cast<uint64_t>(k % 100), k % 16, 30 + k % 60, 100);
            noteoff(t, 240, k % 16, 30 + k % 60);
            endtrack(t, 0);
            append(many, chunk("MTrk", t.bytes));
        }
        files.push_back({"65535 tracks of one note", many, 64, 3});
    }
    {
        // A note over the whole song in the second track holds up the
        // 200000 short notes of the third.
        miditrack early, later;
        noteon(early, 0, 0, 60, 100);
        noteoff(early, 480000, 0, 60);
        endtrack(early, 0);
        for (int i = 0; i < 100000; ++i) {
            noteon(later, 2, 1, 40 + i % 40, 90);
            noteon(later, 0, 1, 41 + i % 40, 90);
            event(later, 2, {static_cast<uint8_t>(40 + i % 40), 0});
            event(later, 0, {static_cast<uint8_t>(41 + i % 40), 0});
        }
        endtrack(later, 0);
        files.push_back({"a long note holding up a dense track", midifile(96, {tempos, early, later}), 100001, 3});
    }
    {
        // Tracks that end early: one without its end of track, its notes
        // left sounding; one whose length runs past the end of the file.
        miditrack open, cut, after;
        noteon(open, 0, 0, 60, 100);
        noteon(open, 0, 0, 61, 100);
        noteoff(open, 960, 0, 60);
        for (int i = 0; i < 2000; ++i) noteon(after, i % 3, 2, 30 + i % 50, 80), noteoff(after, 5, 2, 30 + i % 50);
        endtrack(after, 0);
        for (int i = 0; i < 500; ++i) noteon(cut, 1, 3, 50 + i % 20, 70), noteoff(cut, 7, 3, 50 + i % 20);
        midibytes early = headerchunk(96, 1, 4);
        append(early, chunk("MTrk", tempos.bytes));
        append(early, chunk("MTrk", open.bytes));
        append(early, chunk("MTrk", after.bytes));
        append(early, chunk("MTrk", cut.bytes, static_cast<int64_t>(cut.bytes.size()) + 1000));
        files.push_back({"tracks that end early", early, 10001, 3});
    }
    {
        // Meta data running past its track's end: the stream moves.
        miditrack overrun;
        noteon(overrun, 0, 0, 60, 100);
        noteoff(overrun, 960, 0, 60);
        overrun.bytes.insert(overrun.bytes.end(), {0x00, 0xFF, 0x01, 0x20});
        files.push_back({"meta data past the end", midifile(96, {tempos, overrun, heldtogether(16, 2000)}), 4001, 3});
    }
    {
        // A note held through an hour of silence, and a note followed by
        // three hours of silence before its end of track.
        miditrack held, silent;
        noteon(held, 0, 0, 60, 100);
        noteoff(held, 60ull * 60 * 60 * 24 / 5, 0, 60);
        endtrack(held, 0);
        noteon(silent, 0, 1, 70, 100);
        noteoff(silent, 48, 1, 70);
        endtrack(silent, 3ull * 60 * 60 * 60 * 24 / 5);
        files.push_back({"hours of silence", midifile(96, {tempos, held, silent}), 216001, 1});
    }
    const readway hostileways[] = {
        {false, 1, 0, 0},
        {false, 2, 0, 0},
        {false, 3, 4096, 1 << 20},  // sixteen chunks of notes held
        {false, 16, 1000, 0},
    };
    for (const hostile& h : files) {
        SCOPED_TRACE(h.what);
        const uint64_t budget = h.grown * h.frames * sizeof(songframe) + childmargin;
        const summary expected = readinchild(reference, h.bytes, budget);
        ASSERT_EQ(expected.status, midiread) << expected.message;
        EXPECT_GT(expected.notes, 0u);
        for (const readway& way : hostileways) {
            SCOPED_TRACE(way.name());
            const summary r = readinchild(way, h.bytes, budget);
            EXPECT_EQ(r.status, expected.status) << r.message;
            EXPECT_EQ(r.message, expected.message);
            EXPECT_EQ(r.notes, expected.notes);
            EXPECT_EQ(r.loaded, expected.loaded);
            EXPECT_EQ(r.frames, expected.frames);
            EXPECT_EQ(r.digest, expected.digest);
            EXPECT_EQ(r.ticks, expected.ticks);
        }
    }
}

TEST_F(Reader, TheSongIsReservedOnceForItsLength) {
    // Two tracks of 40000 notes a tick long (2500 frames), then a megabyte
    // of text that moves no time, then one note ending at frame 2511: the
    // song's length shows only at the end of its tracks. Every way gives
    // the song exactly its frames.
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
    const readresult expected = readwith(reference, &bytes, "");
    ASSERT_EQ(expected.status, midiread);
    for (const readway& way : ways) {
        const readresult r = readwith(way, &bytes, "");
        expectsame(expected, r, way.name());
        EXPECT_EQ(r.frames.size(), 2511u) << way.name();
        EXPECT_EQ(r.frames.capacity(), r.frames.size()) << way.name();
    }
}

TEST_F(Reader, SharedFilesReadAsOnOneCore) {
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

TEST_F(Reader, SynthesisOnEveryCoreAsOnOne) {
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
