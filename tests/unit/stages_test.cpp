// The run of the player stage by stage, and the command line, which names
// the MIDI file only when it holds exactly one argument (its first 255
// bytes).
#include "app/stages.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "app/files.h"
#include "core/globals.h"
#include "core/platform.h"
#include "song/midi.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/wav.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scriptplatform.h"

TEST(CommandLine, ExactlyOneArgumentCutTo255Bytes) {
    std::string longpath(300, 'x');
    longpath[254] = 'E';  // the last byte kept
    char program[] = "kravik";
    char* one[] = {program, longpath.data(), nullptr};
    takecommandline(2, one);
    EXPECT_TRUE(midipathgiven);
    EXPECT_EQ(std::strlen(midipath), 255u);
    EXPECT_EQ(midipath[254], 'E');
    EXPECT_EQ(midipath[255], 0);

    std::string a = "a.mid", b = "b.mid";
    char* two[] = {program, a.data(), b.data(), nullptr};
    takecommandline(3, two);
    EXPECT_FALSE(midipathgiven);
    takecommandline(1, two);
    EXPECT_FALSE(midipathgiven);
}

TEST(CommandLine, WithoutAPathTheOpenDialogAsksAndCancelEndsWithZero) {
    scriptreset();
    char program[] = "kravik";
    char* none[] = {program, nullptr};
    takecommandline(1, none);
    EXPECT_EQ(loadmidi(), 0);  // the dialog's filters are checked with the reader
    EXPECT_EQ(scriptdialogcalls.size(), 1u);
}

TEST(CommandLine, AnEmptyPathCannotBeOpened) {
    scriptreset();
    char program[] = "kravik";
    char empty[] = "";
    char* args[] = {program, empty, nullptr};
    takecommandline(2, args);
    EXPECT_TRUE(midipathgiven);
    EXPECT_EQ(loadmidi(), 3);  // unreadable path
    EXPECT_TRUE(scriptdialogcalls.empty());
}

namespace {

// Set by the sleep hook: the state when the playback loop first waits.
bool playbackreached = false;
uint8_t loadingseen, pausedseen;
int32_t posseen;
size_t waveformseen;

void stopinplayback(uint32_t) {
    // The selection stage never sleeps (it spins); the first sleep is the
    // playback loop waiting for the audio callback.
    playbackreached = true;
    loadingseen = loading;
    pausedseen = paused;
    posseen = pos;
    waveformseen = songsamplecount();
    throw scriptexit{99};
}

}  // namespace

TEST(Stages, FromSelectionToPausedPlayback) {
    scriptreset();
    scriptkeys[key_up] = true;  // 60 -> 64 in the first frame
    scriptkeys[key_return] = true;
    scriptcounterstep = 100;
    scriptonsleep = stopinplayback;

    miditrack t;
    tempo(t, 0, 500000);
    noteon(t, 0, 0, 60, 100);
    noteoff(t, 480, 0, 60);  // half a second: 32 frames at 64 per second
    endtrack(t, 0);
    midibytes file = midifile(480, {t});
    std::filesystem::path path = std::filesystem::temp_directory_path() / "kravik_stages_test.mid";
    FILE* out = std::fopen(path.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    std::fwrite(file.data(), 1, file.size(), out);
    std::fclose(out);

    std::string arg = path.string();
    char program[] = "kravik";
    char* argv[] = {program, arg.data(), nullptr};
    loading = 1;
    paused = 1;
    try {
        kravikmain(2, argv);
        FAIL() << "kravikmain returned";
    } catch (scriptexit& e) {
        EXPECT_EQ(e.status, 99);
    }
    std::filesystem::remove(path);
    ASSERT_TRUE(playbackreached);
    EXPECT_EQ(framerate, 64);
    EXPECT_EQ(sampleframe, 750);
    EXPECT_EQ(loadingseen, 0);
    EXPECT_EQ(pausedseen, 1);
    EXPECT_EQ(posseen, -64);
    EXPECT_EQ(song.size(), 32u);
    EXPECT_EQ(waveformseen, 33u * 750u);
    EXPECT_EQ(notes_.load(), 1u);
    acceptframerate(60);
}

TEST(Stages, AudioFailuresAreReturned) {
    for (int failure : {1, 2}) {
        scriptreset();
        scriptkeys[key_return] = true;
        scriptaudioresult = failure;
        char program[] = "kravik";
        char* argv[] = {program, nullptr};
        EXPECT_EQ(kravikmain(1, argv), failure);
        EXPECT_TRUE(scriptdialogcalls.empty());  // no file was asked for
    }
    acceptframerate(60);
}
