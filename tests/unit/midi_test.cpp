// The MIDI file reader: timing through the tempo map, the note slots, the
// running-status rules, the chunk loop, every exit, the file and the dialog,
// the loading counters and the message pump. Files are built in memory with
// midiwriter.h; the song they give is compared with the song that the
// expected notes give when handed to processNoteEvent directly.
#include "song/midi.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "app/files.h"
#include "core/globals.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scriptplatform.h"

namespace {

class Midi : public ::testing::Test {
protected:
    void SetUp() override {
        scriptreset();
        acceptframerate(60);
        memorylimit = 0;
        newframe = 0;
        midipathgiven = false;
    }
    void TearDown() override {
        for (const std::string& path : cleanup) std::filesystem::remove_all(path);
    }
    std::string tempfile(const std::string& name, const midibytes& bytes) {
        const std::string path = (std::filesystem::temp_directory_path() / ("kravik_midi_test_" + name)).string();
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        cleanup.push_back(path);
        return path;
    }
    std::vector<std::string> cleanup;
};

int load(const midibytes& bytes) { return loadmidimemory(bytes.data(), bytes.size()); }

// Time in video frames of a point elapsed microsecond-ticks into a track,
// at division 480.
double at(uint64_t elapsed) { return static_cast<double>(elapsed) * (60.0 / (480.0 * 1000000.0)); }

NoteEvent played(double start, double end, int velocity = 100, int key = 60) {
    return NoteEvent{start, end, static_cast<float>(velocity / 128.0), static_cast<uint8_t>(key), 0};
}

// The song now loaded must be the one that these notes, handed to
// processNoteEvent in this order, give; notes_ must count them.
void expectsong(const std::vector<NoteEvent>& events) {
    const songframes loaded = song;
    const uint64_t loadednotes = notes_.load();
    song.clear();
    uint64_t accepted = 0;
    for (const NoteEvent& event : events) accepted += processNoteEvent(event);
    uint64_t sum = 0;
    for (songframe& frame : song) frame.notecount = sum += frame.notecount;
    EXPECT_EQ(loadednotes, accepted);
    ASSERT_EQ(loaded.size(), song.size());
    for (size_t f = 0; f < song.size(); ++f) {
        ASSERT_EQ(std::memcmp(loaded[f].intensity, song[f].intensity, sizeof song[f].intensity), 0) << "frame " << f;
        ASSERT_EQ(loaded[f].notecount, song[f].notecount) << "frame " << f;
    }
    song = loaded;
}

// The two intensities and counts of two songs are the same.
void expectsame(const songframes& a, const songframes& b) {
    ASSERT_EQ(a.size(), b.size());
    for (size_t f = 0; f < a.size(); ++f) {
        ASSERT_EQ(std::memcmp(a[f].intensity, b[f].intensity, sizeof a[f].intensity), 0) << "frame " << f;
        ASSERT_EQ(a[f].notecount, b[f].notecount) << "frame " << f;
        ASSERT_EQ(a[f].tick, b[f].tick) << "frame " << f;
        ASSERT_EQ(a[f].tempo, b[f].tempo) << "frame " << f;
    }
}

TEST_F(Midi, TempoAtTickZeroReplacesTheDefault) {
    struct timingcase {
        bool tempoevent;
        double end;  // of a note from tick 0 to tick 960
    } cases[] = {{true, 60.0}, {false, at(960ull * 333333)}};
    for (const timingcase& c : cases) {
        SCOPED_TRACE(c.tempoevent);
        miditrack t;
        if (c.tempoevent) tempo(t, 0, 500000);
        noteon(t, 0, 0, 60, 100);
        noteon(t, 0, 0, 62, 80);
        noteoff(t, 960, 0, 60);
        noteoff(t, 480, 0, 62);
        endtrack(t, 0);
        ASSERT_EQ(load(midifile(480, {t})), midiread);
        expectsong({played(0, c.end), played(0, c.tempoevent ? 90.0 : at(1440ull * 333333), 80, 62)});
        const int32_t tempo = c.tempoevent ? 500000 : 333333;
        EXPECT_EQ(song[0].tempo, tempo);
        EXPECT_EQ(song[1].tick, c.tempoevent ? 16u : 24u);
        EXPECT_EQ(totalticks, 1440u);
    }
    EXPECT_DOUBLE_EQ(at(960ull * 333333), 39.99996);
}

TEST_F(Midi, FormatZeroAndTempoTrackGiveTheSameTiming) {
    // Tempo 500000, 250000 from tick 480, 1000000 from tick 720; the note
    // from 0 to 960 crosses both changes in one delta.
    miditrack single;
    tempo(single, 0, 500000);
    noteon(single, 0, 0, 60, 100);
    tempo(single, 480, 250000);
    tempo(single, 240, 1000000);
    noteoff(single, 240, 0, 60);
    noteon(single, 0, 0, 64, 90);
    noteoff(single, 480, 0, 64);
    endtrack(single, 0);
    ASSERT_EQ(load(midifile(480, {single})), midiread);
    const songframes format0 = song;
    const double noteend = at(480ull * 500000 + 240ull * 250000 + 240ull * 1000000);
    EXPECT_EQ(noteend, 67.5);
    expectsong({played(0, noteend), played(noteend, noteend + 60, 90, 64)});

    miditrack tempos, notes;
    tempo(tempos, 0, 500000);
    tempo(tempos, 480, 250000);
    tempo(tempos, 240, 1000000);
    endtrack(tempos, 0);
    tempo(notes, 0, 100000);  // tempo events of later tracks change nothing
    noteon(notes, 0, 0, 60, 100);
    noteoff(notes, 960, 0, 60);
    noteon(notes, 0, 0, 64, 90);
    noteoff(notes, 480, 0, 64);
    endtrack(notes, 0);
    ASSERT_EQ(load(midifile(480, {tempos, notes})), midiread);
    expectsame(song, format0);
    EXPECT_EQ(totalticks, 1440u);
}

TEST_F(Midi, RunningStatusAndVelocityZeroEndNotesLikeNoteOff) {
    miditrack offs, zeros;
    const int keys[] = {60, 64, 67};
    for (int key : keys) noteon(offs, 0, 0, key, 100);
    for (int key : keys) noteoff(offs, 240, 0, key);
    endtrack(offs, 0);
    event(zeros, 0, {0x90, 60, 100});
    event(zeros, 0, {64, 100});
    event(zeros, 0, {67, 100});
    for (int key : keys) event(zeros, 240, {static_cast<uint8_t>(key), 0});
    endtrack(zeros, 0);

    ASSERT_EQ(load(midifile(480, {offs})), midiread);
    const songframes withoffs = song;
    EXPECT_EQ(notes_.load(), 3u);
    ASSERT_EQ(load(midifile(480, {zeros})), midiread);
    expectsame(song, withoffs);
}

TEST_F(Midi, DataByteAfterMetaIsAnotherMetaType) {
    // After the empty text event, "3C 01 41" is a meta event of type 0x3C
    // with one data byte, not a note-on under the earlier running status.
    miditrack t;
    noteon(t, 0, 0, 60, 100);
    meta(t, 0, 0x01, {});
    event(t, 0, {0x3C, 0x01, 0x41});
    noteoff(t, 480, 0, 60);
    endtrack(t, 0);
    ASSERT_EQ(load(midifile(480, {t})), midiread);
    expectsong({played(0, at(480ull * 333333))});
}

TEST_F(Midi, SlotsRestrikeDrumsAndController123) {
    // Re-struck slot: the first note is discarded uncounted.
    miditrack restrike;
    noteon(restrike, 0, 0, 60, 100);
    noteon(restrike, 240, 0, 60, 50);
    noteoff(restrike, 240, 0, 60);
    endtrack(restrike, 0);
    ASSERT_EQ(load(midifile(480, {restrike})), midiread);
    expectsong({played(at(240ull * 333333), at(480ull * 333333), 50)});

    // Channel 10 is percussion: handed on, rejected, not counted.
    miditrack drums;
    noteon(drums, 0, 9, 36, 100);
    noteoff(drums, 240, 9, 36);
    noteon(drums, 0, 8, 36, 100);
    noteoff(drums, 240, 8, 36);
    endtrack(drums, 0);
    ASSERT_EQ(load(midifile(480, {drums})), midiread);
    expectsong({played(at(240ull * 333333), at(480ull * 333333), 100, 36)});

    // Controller 123 ends the sounding notes of its channel, in key order;
    // controller 120 ends nothing. No end of track: the rest are dropped.
    for (uint8_t controller : {123, 120}) {
        SCOPED_TRACE(int(controller));
        miditrack t;
        noteon(t, 0, 0, 67, 100);
        noteon(t, 0, 0, 60, 90);
        noteon(t, 0, 1, 50, 80);
        event(t, 480, {0xB0, controller, 0});
        noteon(t, 480, 2, 40, 70);
        ASSERT_EQ(load(midifile(480, {t})), midiread);
        const double end = at(480ull * 333333);
        if (controller == 123) {
            expectsong({played(0, end, 90, 60), played(0, end, 100, 67)});
        } else {
            expectsong({});
        }
    }
}

TEST_F(Midi, EndOfTrackEndsNotesAndSetsTheSongLength) {
    // The first track ends at 1000, the second at 2000 ends its notes and
    // moves the map's last entry there; the third has no end of track and
    // loses its note.
    miditrack first, second, third;
    tempo(first, 0, 500000);
    endtrack(first, 1000);
    noteon(second, 0, 0, 60, 100);
    noteon(second, 0, 3, 70, 100);
    endtrack(second, 2000);
    noteon(third, 0, 0, 72, 100);
    noteoff(third, 100, 1, 72);  // another channel's slot: nothing ends
    ASSERT_EQ(load(midifile(480, {first, second, third})), midiread);
    const double end = at(2000ull * 500000);
    expectsong({played(0, end), played(0, end, 100, 70)});
    EXPECT_EQ(totalticks, 2000u);
    ASSERT_EQ(song.size(), 125u);
    EXPECT_EQ(song[124].tempo, 500000);
    EXPECT_EQ(song[124].tick, 1984u);

    // A lone track without an end of track leaves only the first entry.
    miditrack open;
    noteon(open, 0, 0, 60, 100);
    noteoff(open, 480, 0, 60);
    noteon(open, 0, 0, 61, 100);
    ASSERT_EQ(load(midifile(480, {open})), midiread);
    expectsong({played(0, at(480ull * 333333))});
    for (const songframe& frame : song) {
        EXPECT_EQ(frame.tempo, 0);
        EXPECT_EQ(frame.tick, 0u);
    }
}

TEST_F(Midi, SystemExclusiveAndMetaDataAreSkipped) {
    miditrack t;
    event(t, 0, {0xF0, 0x05, 0x7E, 0x7F, 0x09, 0x01, 0xF7});  // length byte unread
    event(t, 0, {0x03, 0x41, 0x42, 0xF7});                    // running status F0
    event(t, 0, {0xF0, 0x81, 0x01, 0x7F, 0xF7});              // 0x81 unread, not an end
    noteon(t, 0, 0, 60, 100);
    event(t, 0, {0xF0, 0x03, 0x10, 0xF2});  // F2 closes the body, skipped with it
    meta(t, 0, 0x01, {0xF2, 0xF3, 0x00, 0xFF});
    noteoff(t, 480, 0, 60);
    endtrack(t, 0);
    ASSERT_EQ(load(midifile(480, {t})), midiread);
    expectsong({played(0, at(480ull * 333333))});
}

TEST_F(Midi, ExitStatuses) {
    struct exitcase {
        const char* what;
        midibytes file;
        int status;
    };
    auto withevent = [](std::initializer_list<uint8_t> bytes) {
        miditrack t;
        noteon(t, 0, 0, 60, 100);
        event(t, 10, bytes);
        noteoff(t, 10, 0, 60);
        endtrack(t, 0);
        return midifile(480, {t});
    };
    miditrack plain;
    noteon(plain, 0, 0, 60, 100);
    noteoff(plain, 10, 0, 60);
    endtrack(plain, 0);
    midibytes headerafter = chunk("MTrk", plain.bytes);
    append(headerafter, headerchunk(480));
    midibytes longheader = chunk("MThd", {0, 0, 0, 1, 1, 0xE0, 0});
    append(longheader, chunk("MTrk", plain.bytes));
    midibytes emptytrackfirst = chunk("MTrk", {});
    append(emptytrackfirst, midifile(480, {plain}));

    const exitcase cases[] = {
        {"status F2", withevent({0xF2, 0x01, 0x02}), 242},
        {"status F7", withevent({0xF7, 0x00}), 247},
        {"status FE", withevent({0xFE}), 254},
        {"track before the header", headerafter, 4},
        {"header of length 7", longheader, 4},
        {"empty track before the header", emptytrackfirst, 4},
    };
    for (const exitcase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(load(c.file), c.status);
    }
    // The first event of a track with no running status yet.
    miditrack bare;
    event(bare, 0, {0x3C, 0x40});
    EXPECT_EQ(load(midifile(480, {bare})), 4);
}

TEST_F(Midi, SongTooLongForMemoryIsRefused) {
    // A note-off 2^28 ticks later at division 1: about 5.4e9 frames, far
    // beyond the scripted 24 GiB. Nothing is grown.
    miditrack hostile;
    noteon(hostile, 0, 0, 60, 100);
    noteoff(hostile, 0x0FFFFFFF, 0, 60);
    endtrack(hostile, 0);
    EXPECT_EQ(load(midifile(1, {hostile})), 5);
    EXPECT_TRUE(song.empty());
    EXPECT_EQ(notes_.load(), 0u);

    // Percussion notes are never placed, so their length does not count.
    miditrack drum;
    noteon(drum, 0, 9, 36, 100);
    noteoff(drum, 0x0FFFFFFF, 9, 36);
    endtrack(drum, 0);
    EXPECT_EQ(load(midifile(1, {drum})), midiread);

    // A note ending at frame 1000 exactly: 1000 frames and what the rule
    // holds beside them. One byte less is refused.
    miditrack t;
    tempo(t, 0, 500000);
    noteon(t, 0, 0, 60, 100);
    noteoff(t, 16 * 1000, 0, 60);  // 16 ticks a frame
    endtrack(t, 0);
    // The least limit that holds what the rule counts under it.
    uint64_t need = 1000 * sizeof(songframe);
    while (songbytes(1000, need, jobthreads()) > need) need = songbytes(1000, need, jobthreads());
    memorylimit = need;
    song = songframes();
    ASSERT_EQ(load(midifile(480, {t})), midiread);
    EXPECT_EQ(song.size(), 1000u);
    EXPECT_EQ(song.capacity(), 1000u);  // growing never takes more than allowed
    memorylimit = need - 1;
    EXPECT_EQ(load(midifile(480, {t})), 5);
    // The default is the machine's physical memory.
    memorylimit = 0;
    scriptphysicalmemory = need - 1;
    EXPECT_EQ(load(midifile(480, {t})), 5);
    scriptphysicalmemory = need;
    EXPECT_EQ(load(midifile(480, {t})), midiread);
}

TEST_F(Midi, TheSongIsSizedOnceWithinTheLimit) {
    // At 48000 frames a second a frame is one sample: the song frames and
    // what the load holds beside them (the reader's work, its notes held a
    // thirty-second of the memory, or the synthesis' working memory) decide. Ten notes end at
    // frames 100, 200, ... 1000; song is sized once for the last, never
    // holding more frames than the song has, so the limit of the finished
    // song is enough.
    acceptframerate(48000);
    miditrack t;
    tempo(t, 0, 500000);  // 50 frames a tick at division 480
    for (int k = 0; k < 10; ++k) noteon(t, 0, 0, 60 + k, 100);
    for (int k = 0; k < 10; ++k) noteoff(t, 2, 0, 60 + k);
    endtrack(t, 0);
    const midibytes file = midifile(480, {t});
    const uint64_t frames = 1000 * sizeof(songframe);
    uint64_t need = frames;
    while (songbytes(1000, need, jobthreads()) > need) need = songbytes(1000, need, jobthreads());
    struct Case {
        uint64_t limit;
        int outcome;
    };
    for (Case c : {Case{need - 1, 5}, Case{need, midiread}}) {
        memorylimit = c.limit;
        song = songframes();
        EXPECT_EQ(load(file), c.outcome) << c.limit;
    }
    EXPECT_EQ(song.size(), 1000u);
    EXPECT_EQ(song.capacity(), 1000u);
    acceptframerate(60);
    memorylimit = 0;
}

TEST_F(Midi, FilesWithoutTracksGiveAnEmptySong) {
    miditrack t;
    noteon(t, 0, 0, 60, 100);
    noteoff(t, 10, 0, 60);
    endtrack(t, 0);
    const midibytes whole = midifile(480, {t});
    midibytes nomtrk = headerchunk(480);
    append(nomtrk, chunk("XTrk", t.bytes));
    const midibytes cases[] = {
        {},
        midibytes(whole.begin(), whole.begin() + 7),
        headerchunk(480),
        midibytes(whole.begin(), whole.begin() + 13),  // header cut short
        nomtrk,
        midibytes{'n', 'o', 't', ' ', 'a', ' ', 'M', 'I', 'D', 'I', ' ', 'f', 'i', 'l', 'e'},
    };
    for (const midibytes& file : cases) {
        SCOPED_TRACE(file.size());
        processNoteEvent(played(0, 5));  // left over from before: cleared
        ASSERT_EQ(load(file), midiread);
        EXPECT_TRUE(song.empty());
        EXPECT_EQ(notes_.load(), 0u);
        EXPECT_EQ(maxbytes.load(), file.size());
    }
}

TEST_F(Midi, TrackCutAtTheEndOfTheFile) {
    // The length field promises more than the file holds: the track is cut
    // there, and its notes still sounding at the cut are dropped.
    miditrack t;
    noteon(t, 0, 0, 60, 100);
    noteon(t, 0, 0, 62, 100);
    noteoff(t, 480, 0, 60);
    midibytes file = headerchunk(480);
    append(file, chunk("MTrk", t.bytes, 1000));
    ASSERT_EQ(load(file), midiread);
    expectsong({played(0, at(480ull * 333333))});
    EXPECT_EQ(loadedbytes.load(), file.size());
}

TEST_F(Midi, EventsCutByTheTrackEndKeepTheStreamInStep) {
    // A track whose last bytes are an unfinished event ends there, having
    // read no byte beyond its length: the next track is read as written.
    const midibytes tails[] = {
        {0x00},                    // a delta time as the last byte
        {0x83},                    // an unfinished delta time
        {0x00, 0x90},              // a status byte as the last byte
        {0x00, 0x90, 0x3C},        // a note without its velocity
        {0x00, 0xFF, 0x01},        // a meta type as the last byte
        {0x00, 0xFF, 0x01, 0x85},  // a meta length cut short
        {0x00, 0xF0, 0x01, 0x02},  // a system-exclusive body cut short
    };
    for (const midibytes& tail : tails) {
        SCOPED_TRACE(tail.size());
        miditrack first, second;
        noteon(first, 0, 0, 60, 100);
        noteoff(first, 480, 0, 60);
        endtrack(first, 0);
        append(first.bytes, tail);
        noteon(second, 0, 0, 70, 100);
        noteoff(second, 480, 0, 70);
        endtrack(second, 0);
        ASSERT_EQ(load(midifile(480, {first, second})), midiread);
        const double end = at(480ull * 333333);
        expectsong({played(0, end), played(0, end, 100, 70)});
    }
}

TEST_F(Midi, MetaDataRunningPastTheTrackMovesTheStream) {
    // The first track's text event claims 12 bytes beyond the track's end.
    // The stream is never moved back, so the next chunk header is read 12
    // bytes into the "XXXX" chunk, where an embedded track plays a note.
    miditrack embedded;
    noteon(embedded, 0, 0, 70, 100);
    noteoff(embedded, 480, 0, 70);
    endtrack(embedded, 0);
    midibytes inner = {1, 2, 3, 4};
    append(inner, chunk("MTrk", embedded.bytes));
    midibytes file = headerchunk(480);
    append(file, chunk("MTrk", {0x00, 0xFF, 0x01, 0x0C}));
    append(file, chunk("XXXX", inner));
    ASSERT_EQ(load(file), midiread);
    expectsong({played(0, at(480ull * 333333), 100, 70)});
}

TEST_F(Midi, ReadingPastTheEndRepeatsTheLastByte) {
    // The first track's text event runs 2 bytes past it, so the second
    // track, whose length field is 2 more than its 7 bytes, is read 2 bytes
    // ahead and its last 2 bytes come from past the end of the file. A read
    // there delivers nothing and leaves the read buffer as it was: the note
    // at 480 ("3C" under running status) gets the velocity 0x3C, the last
    // byte delivered, and strikes the slot again instead of ending the note.
    midibytes file = headerchunk(480);
    append(file, chunk("MTrk", {0x00, 0xFF, 0x01, 0x02}));
    append(file, {'z', 'z'});
    append(file, chunk("MTrk", {0x00, 0x90, 0x3C, 0x64, 0x83, 0x60, 0x3C}, 9));
    ASSERT_EQ(load(file), midiread);
    EXPECT_EQ(notes_.load(), 0u);
    EXPECT_TRUE(song.empty());

    // The same track with a complete note-off is read as usual.
    file.back() = 0x3C;
    file.push_back(0x00);
    ASSERT_EQ(load(file), midiread);
    EXPECT_EQ(notes_.load(), 1u);
}

TEST_F(Midi, LargeChunksAcrossReadWindows) {
    // A tempo track, a 3 MiB unknown chunk, a track of 1.5 MB of notes: read
    // from a file through the 1 MiB window and from memory, the same song.
    miditrack tempos, notes;
    tempo(tempos, 0, 400000);
    endtrack(tempos, 0);
    uint64_t count = 0;
    while (notes.bytes.size() < 1500000) {
        noteon(notes, 0, count % 16 == 9 ? 0 : count % 16, 20 + count % 90, 1 + count % 127);
        event(notes, 1, {static_cast<uint8_t>(20 + count % 90), 0});
        ++count;
    }
    endtrack(notes, 0);
    midibytes file = headerchunk(96);
    append(file, chunk("MTrk", tempos.bytes));
    append(file, chunk("Junk", midibytes((3 << 20) + 5, 0x90)));
    append(file, chunk("MTrk", notes.bytes));

    ASSERT_EQ(load(file), midiread);
    EXPECT_EQ(notes_.load(), count);
    EXPECT_EQ(loadedbytes.load(), file.size());
    const songframes frommemory = song;
    ASSERT_EQ(loadmidifile(tempfile("large.mid", file).c_str()), midiread);
    EXPECT_EQ(notes_.load(), count);
    EXPECT_EQ(maxbytes.load(), file.size());
    expectsame(song, frommemory);
}

TEST_F(Midi, TracksPastTwoGibibytes) {
    // A sparse file: a 2.25 GiB unknown chunk, then a track, read part way
    // at offsets that do not fit in 32 bits, all a long holds on Windows
    // and wasm32.
    miditrack notes;
    noteon(notes, 0, 0, 60, 100);
    noteoff(notes, 480, 0, 60);
    endtrack(notes, 0);
    const uint64_t junk = 0x90000000ull;
    midibytes head = headerchunk(480);
    append(head, chunk("Junk", {}, static_cast<int64_t>(junk)));
    const midibytes tail = chunk("MTrk", notes.bytes);
    const std::string path = tempfile("sparse.mid", head);
    std::filesystem::resize_file(path, head.size() + junk);
    {
        std::ofstream out(path, std::ios::binary | std::ios::app);
        out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
    }
    const uint64_t size = head.size() + junk + tail.size();
    ASSERT_EQ(loadmidifile(path.c_str()), midiread);
    EXPECT_EQ(maxbytes.load(), size);
    EXPECT_EQ(loadedbytes.load(), size);
    expectsong({played(0, at(480ull * 333333))});
}

TEST_F(Midi, UnreadablePathsExitWithThree) {
    const std::string dir = (std::filesystem::temp_directory_path() / "kravik_midi_test_dir").string();
    std::filesystem::create_directories(dir);
    cleanup.push_back(dir);
    for (const std::string& path : {std::string(""), dir, dir + "/missing.mid"}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(loadmidifile(path.c_str()), 3);
    }
}

TEST_F(Midi, PathFromCommandLineOrDialog) {
    miditrack t;
    noteon(t, 0, 0, 60, 100);
    noteoff(t, 480, 0, 60);
    endtrack(t, 0);
    const std::string path = tempfile("dialog.mid", midifile(480, {t}));

    // Cancelled dialog: status 0. The dialog asks for MIDI files.
    EXPECT_EQ(loadmidi(), 0);
    ASSERT_EQ(scriptdialogcalls.size(), 1u);
    EXPECT_FALSE(scriptdialogcalls[0].save);
    EXPECT_EQ(scriptdialogcalls[0].filtername, "MIDI files");
    EXPECT_EQ(scriptdialogcalls[0].pattern, "*.mid");
    EXPECT_EQ(scriptdialogcalls[0].defext, "mid");

    scriptdialoganswers = {path};
    ASSERT_EQ(loadmidi(), midiread);
    EXPECT_EQ(notes_.load(), 1u);

    // A path from the command line: no dialog.
    midipath = path;
    midipathgiven = true;
    EXPECT_EQ(loadmidi(), midiread);
    EXPECT_EQ(notes_.load(), 1u);
    EXPECT_EQ(scriptdialogcalls.size(), 2u);

    // An empty argument gives an empty path, which cannot be opened.
    midipath.clear();
    EXPECT_EQ(loadmidi(), 3);
    EXPECT_EQ(scriptdialogcalls.size(), 2u);
}

TEST_F(Midi, NamesInAnyScriptOpen) {
    // Paths are UTF-8 in the program; the reader opens the file so named
    // (once more in each thread that reads it).
    miditrack t;
    noteon(t, 0, 0, 60, 100);
    noteoff(t, 480, 0, 60);
    endtrack(t, 0);
    for (const std::string name : {"月光曲.mid", "Ёлка ночью.mid", "曲 (2).mid"}) {
        const std::string path = tempfile(name, midifile(480, {t, t}));
        SCOPED_TRACE(name);
        ASSERT_EQ(loadmidifile(path.c_str()), midiread);
        EXPECT_EQ(notes_.load(), 2u);
    }
}

TEST_F(Midi, PumpsOneMessagePerNewFrame) {
    miditrack t;
    for (int i = 0; i < 20000; ++i) {
        noteon(t, 0, 0, 60, 100);
        noteoff(t, 10, 0, 60);
    }
    endtrack(t, 0);
    const midibytes file = midifile(480, {t});

    // No frame signalled: no message handled.
    ASSERT_EQ(load(file), midiread);
    EXPECT_EQ(scriptpumps.load(), 0u);

    // One signal: one message, and the flag is cleared.
    newframe = 1;
    ASSERT_EQ(load(file), midiread);
    EXPECT_EQ(scriptpumps.load(), 1u);
    EXPECT_EQ(newframe.load(), 0);

    // An audio thread that signals a new frame whenever the last one was
    // taken and watches the byte counter: at most one message per check
    // (one before the first event, one after every event but the last),
    // and the counter only grows.
    scriptpumps = 0;
    std::atomic<bool> done{false};
    std::vector<uint64_t> seen;
    loadedbytes = 0;
    newframe = 1;
    std::thread audio([&] {
        while (!done.load()) {
            seen.push_back(loadedbytes.load());
            newframe = 1;
            std::this_thread::yield();
        }
    });
    const int result = load(file);
    done = true;
    audio.join();
    ASSERT_EQ(result, midiread);
    EXPECT_GE(scriptpumps.load(), 1u);
    EXPECT_LE(scriptpumps.load(), 40001u);
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    EXPECT_EQ(loadedbytes.load(), file.size());
    EXPECT_EQ(notes_.load(), 20000u);

    // The quit message ends the process with 0 from inside the reader.
    scriptquit = true;
    newframe = 1;
    try {
        load(file);
        ADD_FAILURE() << "the reader went on after the quit message";
    } catch (const scriptexit& e) {
        EXPECT_EQ(e.status, 0);
    }
}

}  // namespace
