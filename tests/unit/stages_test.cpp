// The run of the player stage by stage, and the command line: options
// (--zoom, --help, --version, "--"), and the MIDI file, named only when
// exactly one is given, whole however long its path.
#include "app/stages.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "app/files.h"
#include "core/globals.h"
#include "core/platform.h"
#include "core/version.h"
#include "core/zoom.h"
#include "song/midi.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/wav.h"
#include "tests/support/midiwriter.h"
#include "tests/support/scriptplatform.h"

namespace {

// A message pump hook: Enter goes down once the first frame of the rate
// selection has read the keys, and stays down.
void pressenter() { scriptkeys[key_return] = true; }

// Runs takecommandline on "kravik" followed by args; returns its result and
// what it printed.
struct commandresult {
    int status;
    std::string out, err;
};
commandresult runcommandline(std::vector<std::string> args) {
    std::vector<char*> argv;
    std::string program = "kravik";
    argv.push_back(program.data());
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const int status = takecommandline(static_cast<int>(argv.size()) - 1, argv.data());
    commandresult result{status, testing::internal::GetCapturedStdout(), testing::internal::GetCapturedStderr()};
    return result;
}

}  // namespace

TEST(CommandLine, FilesAndZoom) {
    const std::string longpath = "/" + std::string(300, 'x') + "/" + std::string(200, 'y') + ".mid";
    struct commandcase {
        std::vector<std::string> args;
        bool given;
        std::string path;
        int32_t zoom;
    };
    const commandcase cases[] = {
        {{"song.mid"}, true, "song.mid", 0},
        {{longpath}, true, longpath, 0},  // no longer cut to 255 bytes
        {{"мой файл №1.mid"}, true, "мой файл №1.mid", 0},
        {{}, false, "", 0},
        {{"a.mid", "b.mid"}, false, "", 0},  // more than one: the dialog asks
        {{"--zoom", "3", "a.mid"}, true, "a.mid", 3},
        {{"a.mid", "--zoom=8"}, true, "a.mid", 8},
        {{"--zoom", "1"}, false, "", 1},
        {{"--zoom=auto", "a.mid"}, true, "a.mid", 0},
        {{"--zoom", "4", "--zoom", "auto"}, false, "", 0},
        {{"--", "-odd.mid"}, true, "-odd.mid", 0},
        {{"--", "--help"}, true, "--help", 0},
        {{"--zoom", "2", "--", "--zoom"}, true, "--zoom", 2},
        {{"-"}, true, "-", 0},
        {{""}, true, "", 0},
    };
    for (const commandcase& c : cases) {
        SCOPED_TRACE(c.args.empty() ? std::string("(none)") : c.args[0]);
        zoom = 5;  // any earlier value is replaced
        const commandresult r = runcommandline(c.args);
        EXPECT_EQ(r.status, -1);
        EXPECT_EQ(midipathgiven, c.given);
        EXPECT_EQ(midipath, c.path);
        EXPECT_EQ(zoom, c.zoom);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
    }
    zoom = 0;

    // --memory sets the player's limit; each command line starts from none.
    EXPECT_EQ(runcommandline({"--memory", "2G", "a.mid"}).status, -1);
    EXPECT_EQ(memorylimit, uint64_t(2) << 30);
    EXPECT_EQ(runcommandline({"--memory=768M", "--zoom", "2"}).status, -1);
    EXPECT_EQ(memorylimit, uint64_t(768) << 20);
    EXPECT_EQ(runcommandline({"a.mid"}).status, -1);
    EXPECT_EQ(memorylimit, 0u);
    zoom = 0;
}

TEST(CommandLine, BadCommandLinesAreRefusedWithTheUsage) {
    struct badcase {
        std::vector<std::string> args;
        std::string message;
    };
    const badcase cases[] = {
        {{"--zoom"}, "kravik: --zoom needs a value\n"},
        {{"--zoom", "9", "a.mid"}, "kravik: zoom '9' refused: it must be a whole number from 1 to 8, or auto\n"},
        {{"--zoom=0"}, "kravik: zoom '0' refused: it must be a whole number from 1 to 8, or auto\n"},
        {{"--zoom", "2x"}, "kravik: zoom '2x' refused: it must be a whole number from 1 to 8, or auto\n"},
        {{"--zoom="}, "kravik: zoom '' refused: it must be a whole number from 1 to 8, or auto\n"},
        {{"-odd.mid"}, "kravik: unknown option '-odd.mid'\n"},
        {{"--zoomy", "a.mid"}, "kravik: unknown option '--zoomy'\n"},
        {{"a.mid", "--versions"}, "kravik: unknown option '--versions'\n"},
        {{"--memory"}, "kravik: --memory needs a value\n"},
        {{"--memory", "0.5M", "a.mid"},
         "kravik: --memory '0.5M' refused: it must be a size of at least 1M such as 512M, 2G or 1.5GiB (K, M, G, T: "
         "powers of 1024)\n"},
        {{"--memory=lots"},
         "kravik: --memory 'lots' refused: it must be a size of at least 1M such as 512M, 2G or "
         "1.5GiB (K, M, G, T: powers of 1024)\n"},
    };
    for (const badcase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const commandresult r = runcommandline(c.args);
        EXPECT_EQ(r.status, playerusagestatus);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.message + playerusage);
    }
}

TEST(CommandLine, HelpAndVersionPrintAndEndBeforeAnyWindow) {
    EXPECT_TRUE(std::regex_match(kravikversion, std::regex(R"([0-9]+\.[0-9]+\.[0-9]+( \(.+\))?)"))) << kravikversion;
    struct printcase {
        std::vector<std::string> args;
        std::string out;
    };
    const printcase cases[] = {
        {{"--help"}, playerhelp},
        {{"-h"}, playerhelp},
        {{"a.mid", "--zoom", "2", "--help", "b.mid"}, playerhelp},
        {{"--version"}, std::string("kravik ") + kravikversion + "\n"},
        {{"--version", "--help"}, std::string("kravik ") + kravikversion + "\n"},
    };
    for (const printcase& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const commandresult r = runcommandline(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
    // The whole player: it returns at once, before the rate selection draws
    // anything and before the sound device or a dialog.
    for (std::string option : {"--help", "--version", "--bad"}) {
        scriptreset();
        scriptonpump = pressenter;  // the rate selection would end in its second frame
        scriptcounterstep = 100;
        scriptaudioresult = 1;  // and the sound device would then return 1
        std::string program = "kravik";
        char* argv[] = {program.data(), option.data(), nullptr};
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const int status = kravikmain(2, argv);
        const std::string out = testing::internal::GetCapturedStdout();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(status, option == "--bad" ? playerusagestatus : 0) << option;
        EXPECT_EQ(out.empty(), option == "--bad") << option;
        EXPECT_EQ(scriptpresents.load(), 0u) << option;
        EXPECT_TRUE(scriptdialogcalls.empty()) << option;
    }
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

// Writes a song of one note, half a second long, to a file of its own and
// returns its path.
std::filesystem::path writesmallsong() {
    miditrack t;
    tempo(t, 0, 500000);
    noteon(t, 0, 0, 60, 100);
    noteoff(t, 480, 0, 60);  // half a second: 32 frames at 64 per second
    endtrack(t, 0);
    midibytes file = midifile(480, {t});
    // A name of this process's own: the tests run in processes side by side,
    // and each removes its file when done.
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("kravik_stages_test_" + std::to_string(getpid()) + ".mid");
    FILE* out = std::fopen(path.c_str(), "wb");
    if (out) {
        std::fwrite(file.data(), 1, file.size(), out);
        std::fclose(out);
    }
    return path;
}

}  // namespace

TEST(Stages, FromSelectionToPausedPlayback) {
    scriptreset();
    scriptkeys[key_up] = true;  // 60 -> 64 in the first frame
    scriptonpump = pressenter;  // accepted in the second
    scriptcounterstep = 100;
    scriptonsleep = stopinplayback;
    const std::filesystem::path path = writesmallsong();

    ASSERT_TRUE(std::filesystem::exists(path));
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
        scriptonpump = pressenter;
        scriptcounterstep = 100;
        scriptaudioresult = failure;
        char program[] = "kravik";
        char* argv[] = {program, nullptr};
        EXPECT_EQ(kravikmain(1, argv), failure);
        EXPECT_TRUE(scriptdialogcalls.empty());  // no file was asked for
    }
    acceptframerate(60);
}

namespace {

// The playback frames of a run: planned[i] are the keys held in playback
// frame i (set as it is presented, just before its keys are read), and
// pausedafter[i] is paused after it; the run ends after the last.
std::vector<std::vector<int>> planned;
std::vector<int> pausedafter;
size_t playbackframes = 0;

void presshold() {
    if (loading != 0) return;  // a frame of the rate selection
    if (playbackframes > 0) pausedafter.push_back(paused.load());
    if (playbackframes == planned.size()) throw scriptexit{99};
    std::memset(scriptkeys, 0, sizeof scriptkeys);
    for (int vk : planned[playbackframes]) scriptkeys[vk] = true;
    ++playbackframes;
}

void pressenterinselection() {
    if (loading != 0) pressenter();
}

}  // namespace

TEST(Stages, AnEnterHeldIntoPlaybackStartsNothing) {
    // Enter goes down in the second frame of the rate selection and stays
    // down. With the file on the command line it is held through loading
    // (a small song loads in less time than a key press lasts); otherwise
    // it is the Enter that closes the open dialog. It is still held for the
    // first 150 ms, 400 ms or 1 s of the playback stage; then Space starts
    // the song.
    const std::filesystem::path path = writesmallsong();
    ASSERT_TRUE(std::filesystem::exists(path));
    for (bool dialog : {false, true}) {
        for (int held : {9, 24, 60}) {
            SCOPED_TRACE(std::string(dialog ? "open dialog, " : "command line, ") + std::to_string(held));
            scriptreset();
            scriptcounterstep = 100;
            scriptonpump = pressenterinselection;
            scriptonpresent = presshold;
            if (dialog) {
                scriptdialoganswers = {path.string()};
                scriptondialog = [] { scriptkeys[key_return] = true; };
            }
            planned.assign(static_cast<size_t>(held), std::vector<int>{key_return});
            planned.insert(planned.end(), {{}, {}, {key_space}, {}});
            pausedafter.clear();
            playbackframes = 0;

            std::string arg = path.string();
            char program[] = "kravik";
            char* argv[] = {program, arg.data(), nullptr};
            loading = 1;
            paused = 1;
            try {
                kravikmain(dialog ? 1 : 2, argv);
            } catch (scriptexit& e) {
                EXPECT_EQ(e.status, 99);
            }
            EXPECT_EQ(scriptdialogcalls.size(), dialog ? 1u : 0u);
            std::vector<int> expected(static_cast<size_t>(held) + 2, 1);
            expected.insert(expected.end(), {0, 0});
            EXPECT_EQ(pausedafter, expected);
        }
    }
    std::filesystem::remove(path);
    acceptframerate(60);
}
