// The keys of the frame-rate selection and playback stages, driven frame by
// frame through the scripted platform.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "app/fpsselect.h"
#include "app/keys.h"
#include "app/playback.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/platform.h"
#include "draw/colour.h"
#include "song/song.h"
#include "tests/support/scriptplatform.h"

namespace {

void resetkeys() {
    std::memset(keys, 0, sizeof keys);
    std::memset(daskeys, 0, sizeof daskeys);
    std::memset(arrkeys, 0, sizeof arrkeys);
}

// A fresh playback stage: paused at the start of the lead-in, a short song.
void startplayback() {
    scriptreset();
    resetkeys();
    acceptframerate(60);
    resizebackbuffer();
    kvl_initlineartosRGBlookup();
    initscreen();
    song.assign(100, songframe{{}, 0, 0, 333333});
    maxsong = 1.0f;
    scale = 5;
    paused = 1;
    pos = -60;
}

void hold(std::initializer_list<int> vks) {
    std::memset(scriptkeys, 0, sizeof scriptkeys);
    for (int vk : vks) scriptkeys[vk] = true;
}

}  // namespace

TEST(AutoRepeat, ActsFirstThenRestsSevenFramesThenEveryFrame) {
    resetkeys();
    std::vector<int> acted;
    for (int frame = 1; frame <= 12; ++frame) {
        if (autorepeat(2, true)) acted.push_back(frame);
    }
    EXPECT_EQ(acted, (std::vector<int>{1, 9, 10, 11, 12}));
    EXPECT_EQ(daskeys[2], 8);
    // Releasing clears the slot; the next press acts at once again.
    EXPECT_FALSE(autorepeat(2, false));
    EXPECT_EQ(keys[2], 0);
    EXPECT_EQ(daskeys[2], 0);
    EXPECT_TRUE(autorepeat(2, true));
}

TEST(Playback, LeftHeldSixtyFramesMovesBackFiftyThree) {
    startplayback();
    pos = 200;
    hold({key_left});
    for (int i = 0; i < 60; ++i) playbackframe();
    EXPECT_EQ(pos.load(), 200 - 53);
    EXPECT_EQ(paused.load(), 1);
}

TEST(Playback, SeekStepsFollowCtrlAndShiftOfTheSameFrame) {
    struct Case {
        std::initializer_list<int> modifiers;
        int step;
    };
    for (Case c : {Case{{}, 1}, Case{{key_control}, 6}, Case{{key_shift}, 60}, Case{{key_control, key_shift}, 600}}) {
        startplayback();
        pos = 1000;
        std::vector<int> held(c.modifiers);
        held.push_back(key_right);
        std::memset(scriptkeys, 0, sizeof scriptkeys);
        for (int vk : held) scriptkeys[vk] = true;
        playbackframe();
        EXPECT_EQ(pos.load(), 1000 + c.step);
        hold({});
        playbackframe();
        for (int vk : held) scriptkeys[vk] = true;
        scriptkeys[key_right] = false;
        scriptkeys[key_left] = true;
        playbackframe();
        EXPECT_EQ(pos.load(), 1000);
    }
    // Seeking is not clamped: past the end of the song as well.
    startplayback();
    pos = 90;
    hold({key_control, key_shift, key_right});
    playbackframe();
    EXPECT_EQ(pos.load(), 690);
}

TEST(Playback, SpaceThenEnterWhileSpaceIsHeldTogglesOnce) {
    startplayback();
    hold({key_space});
    playbackframe();
    EXPECT_EQ(paused.load(), 0);
    hold({key_space, key_return});
    playbackframe();
    hold({key_return});
    playbackframe();
    EXPECT_EQ(paused.load(), 0);
    hold({});
    playbackframe();
    hold({key_return});
    playbackframe();
    EXPECT_EQ(paused.load(), 1);
}

namespace {

// The playback stage run from its start (playbackloop) for as many frames
// as planned holds: planned[i] are the keys held in frame i, set as the
// frame is presented, just before its keys are read. paused after each
// frame goes to pausedafter.
std::vector<std::vector<int>> planned;
std::vector<int> pausedafter;
size_t framesstarted = 0;

void playplannedframe() {
    if (framesstarted > 0) pausedafter.push_back(paused.load());
    if (framesstarted == planned.size()) throw scriptexit{0};
    std::memset(scriptkeys, 0, sizeof scriptkeys);
    for (int vk : planned[framesstarted]) scriptkeys[vk] = true;
    ++framesstarted;
}

// Enters the playback stage with the keys held now, then plays the plan.
std::vector<int> playfromstart(std::vector<std::vector<int>> plan) {
    planned = std::move(plan);
    pausedafter.clear();
    framesstarted = 0;
    scriptcounterstep = 1000;  // no sound device: the loop paces by the counter
    scriptonpresent = playplannedframe;
    try {
        playbackloop();
    } catch (scriptexit&) {
    }
    scriptonpresent = nullptr;
    return pausedafter;
}

}  // namespace

TEST(Playback, AKeyHeldFromBeforeTheStageIsNoPress) {
    struct Case {
        const char* what;
        std::initializer_list<int> before;  // held as the stage begins
        std::vector<std::vector<int>> frames;
        std::vector<int> paused;
    };
    const Case cases[] = {
        {"Enter from the rate screen, then a press",
         {key_return},
         {{key_return}, {key_return}, {key_return}, {}, {key_return}, {}},
         {1, 1, 1, 1, 0, 0}},
        {"Space, then Enter pressed", {key_space}, {{key_space}, {}, {key_return}}, {1, 1, 0}},
        {"Enter up again before the first frame", {key_return}, {{}, {key_return}}, {1, 0}},
        {"Space going down as the frames begin", {}, {{key_space}, {key_space}}, {0, 0}},
        {"Enter held on, Space pressed meanwhile", {key_return}, {{key_return}, {key_return, key_space}}, {1, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startplayback();
        hold(c.before);
        EXPECT_EQ(playfromstart(c.frames), c.paused);
    }
}

TEST(Playback, AKeyStillDownAsTheSaveDialogClosesIsNoPress) {
    // Insert opens the dialog; Enter goes down in it, closes it, and is
    // still held when the loop reads the keys again.
    for (int before : {1, 0}) {
        SCOPED_TRACE(before ? "paused" : "playing");
        startplayback();
        paused = static_cast<uint8_t>(before);
        scriptondialog = [] { hold({key_return}); };
        const std::vector<int> after = playfromstart({{key_insert}, {key_return}, {key_return}, {}, {key_return}});
        const int toggled = before ? 0 : 1;
        EXPECT_EQ(after, (std::vector<int>{before, before, before, before, toggled}));
        EXPECT_EQ(scriptdialogcalls.size(), 1u);
    }
}

TEST(Playback, NoKeyActsWithoutTheFocusAndTheRepeatResumesWhereItWas) {
    startplayback();
    pos = 500;
    hold({key_left, key_space, key_r, key_p});
    scriptforeground = false;
    for (int i = 0; i < 5; ++i) playbackframe();
    EXPECT_EQ(pos.load(), 500);
    EXPECT_EQ(paused.load(), 1);
    EXPECT_EQ(scale, 5);
    EXPECT_EQ(scriptpresents.load(), 5u);  // the view is still drawn

    // Left: three frames held with the focus, then five without, then back.
    startplayback();
    pos = 500;
    hold({key_left});
    for (int i = 0; i < 3; ++i) playbackframe();  // acts, rests, rests
    scriptforeground = false;
    for (int i = 0; i < 20; ++i) playbackframe();
    scriptforeground = true;
    EXPECT_EQ(daskeys[2], 3);
    for (int i = 0; i < 5; ++i) playbackframe();  // rests 5 more frames
    EXPECT_EQ(pos.load(), 499);
    playbackframe();  // the ninth frame held with the focus acts
    EXPECT_EQ(pos.load(), 498);
}

TEST(Playback, ScaleStaysWithinOneToTen) {
    startplayback();
    hold({key_p});
    for (int i = 0; i < 30; ++i) playbackframe();
    EXPECT_EQ(scale, 10);
    EXPECT_EQ(daskeys[7], 8);  // the counters run on at the limit
    hold({key_next});          // Page Down
    for (int i = 0; i < 30; ++i) playbackframe();
    EXPECT_EQ(scale, 1);
    hold({key_o});
    playbackframe();
    EXPECT_EQ(scale, 1);
}

TEST(Playback, RewindPinsThePositionAndPauses) {
    startplayback();
    paused = 0;
    pos = 300;
    hold({key_home});
    playbackframe();
    EXPECT_EQ(paused.load(), 1);
    EXPECT_EQ(pos.load(), -60);
    // Held together with Right, R wins every frame: Right is handled first.
    hold({key_r, key_right});
    playbackframe();
    EXPECT_EQ(pos.load(), -60);
}

TEST(Playback, ExportKeyOpensTheSaveDialogEveryFrameItIsHeld) {
    startplayback();
    hold({key_insert});
    playbackframe();
    playbackframe();
    ASSERT_EQ(scriptdialogcalls.size(), 2u);
    EXPECT_TRUE(scriptdialogcalls[0].save);
    EXPECT_EQ(scriptdialogcalls[0].filtername, "WAV files");
    EXPECT_EQ(scriptdialogcalls[0].pattern, "*.wav");
    EXPECT_EQ(scriptdialogcalls[0].defext, "wav");
    hold({key_s});
    playbackframe();
    EXPECT_EQ(scriptdialogcalls.size(), 3u);
}

TEST(RateSelection, TheListHoldsTheSixtyFourDivisorsAscending) {
    std::vector<int32_t> rates = buildratelist();
    ASSERT_EQ(rates.size(), 64u);
    for (size_t i = 0; i < rates.size(); ++i) {
        EXPECT_EQ(48000 % rates[i], 0);
        if (i) {
            EXPECT_LT(rates[i - 1], rates[i]);
        }
    }
    EXPECT_EQ(rates[initialrateindex(rates)], 60);
    EXPECT_EQ(initialrateindex(rates), 19);
}

namespace {

// Runs selection frames with the given keys held until Enter accepts or
// `frames` pass; returns the frame (1-based) in which the rate was accepted,
// or 0.
int selectframes(std::vector<int32_t>& rates, int& index, int frames) {
    for (int f = 1; f <= frames; ++f) {
        if (fpsselectframe(rates, index)) return f;
    }
    return 0;
}

void startselection() {
    scriptreset();
    resetkeys();
    resizebackbuffer();
    scriptcounterstep = 1000;  // the pacer's spin needs a moving counter
    initscreen();
}

}  // namespace

TEST(RateSelection, UpHeldFromSixtyReachesTheTopInTheFiftyFirstFrame) {
    startselection();
    std::vector<int32_t> rates = buildratelist();
    int index = initialrateindex(rates);
    hold({key_up});
    selectframes(rates, index, 50);
    EXPECT_EQ(rates[index], 24000);
    selectframes(rates, index, 1);
    EXPECT_EQ(rates[index], 48000);
    selectframes(rates, index, 5);
    EXPECT_EQ(rates[index], 48000);
    // Down at the bottom does nothing either.
    index = 0;
    hold({key_down});
    selectframes(rates, index, 3);
    EXPECT_EQ(index, 0);
}

TEST(RateSelection, EnterAcceptsInTheFrameItIsFoundAfterTheMove) {
    startselection();
    std::vector<int32_t> rates = buildratelist();
    int index = initialrateindex(rates);
    hold({key_down, key_return});
    EXPECT_EQ(selectframes(rates, index, 1), 1);
    EXPECT_EQ(rates[index], 50);
    EXPECT_EQ(scriptpresents.load(), 0u);  // left before drawing that frame

    // Without the focus, Enter does nothing and the screen keeps refreshing.
    startselection();
    index = initialrateindex(rates);
    scriptforeground = false;
    hold({key_return, key_up});
    EXPECT_EQ(selectframes(rates, index, 10), 0);
    EXPECT_EQ(rates[index], 60);
    EXPECT_EQ(scriptpresents.load(), 10u);
}

namespace {

// The selection stage run whole (fpsselectstage): the keys held as it
// begins serve its first frame; each message pump, which follows a frame's
// keys, sets those of the next frame from planned (nothing held past its
// end). selectionframes counts the frames whose keys were read.
int selectionframes = 0;

void selectplannedframe() {
    std::memset(scriptkeys, 0, sizeof scriptkeys);
    if (static_cast<size_t>(selectionframes) < planned.size()) {
        for (int vk : planned[selectionframes]) scriptkeys[vk] = true;
    }
    if (++selectionframes > 50) throw scriptexit{0};  // never accepted
}

}  // namespace

TEST(RateSelection, AnEnterHeldAsTheStageBeginsIsNoChoice) {
    struct Case {
        const char* what;
        std::initializer_list<int> before;     // held as the stage begins
        std::vector<std::vector<int>> frames;  // from the second frame on
        int accepted;                          // in this frame
        int32_t rate;
    };
    const Case cases[] = {
        {"held on, released, Up, pressed", {key_return}, {{key_return}, {}, {key_up}, {key_return}}, 5, 64},
        {"up as the stage begins, then pressed", {}, {{key_return}}, 2, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        startselection();
        hold(c.before);
        planned = c.frames;
        selectionframes = 0;
        scriptonpump = selectplannedframe;
        try {
            fpsselectstage();
        } catch (scriptexit&) {
        }
        scriptonpump = nullptr;
        EXPECT_EQ(selectionframes + 1, c.accepted);
        EXPECT_EQ(framerate, c.rate);
    }
    acceptframerate(60);
}

TEST(RateSelection, AcceptedRatesDeriveTheirSettings) {
    struct Case {
        int32_t rate;
        int32_t samples;
        double fade;
    };
    for (Case c :
         {Case{60, 800, 0.9375}, Case{1, 48000, 0.0208102}, Case{48000, 1, 0.99991933}, Case{75, 640, 0.9496}}) {
        acceptframerate(c.rate);
        EXPECT_EQ(framerate, c.rate);
        EXPECT_EQ(sampleframe, c.samples);
        EXPECT_FLOAT_EQ(fadefactor, static_cast<float>(std::pow(0.9375, 60.0 / c.rate)));
        EXPECT_NEAR(fadefactor, c.fade, 1e-4);
    }
    acceptframerate(60);
    EXPECT_EQ(fadefactor, 0.9375f);
}
