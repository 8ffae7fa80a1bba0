// The video pipeline's threads (drawing, encoding, and the encoder's own)
// on both formats, also stopped halfway by a signal; the test command runs
// it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "render/render.h"
#include "tests/support/scratch.h"

namespace {

// The scratch folder, with a longer song of its own: two notes over four
// seconds.
class VideoThreads : public scratchsong {
protected:
    void SetUp() override {
        scratchsong::SetUp();
        renderstop = 0;
        miditrack t;
        tempo(t, 0, 500000);
        noteon(t, 0, 0, 60, 100);
        noteon(t, 480, 0, 67, 90);
        noteoff(t, 3000, 0, 60);
        noteoff(t, 360, 0, 67);
        endtrack(t, 0);
        midi = writefile("long.mid", midifile(480, {t}));
    }
    void TearDown() override {
        renderstop = 0;
        scratchsong::TearDown();
    }
};

TEST_F(VideoThreads, BothFormatsComplete) {
    for (const char* name : {"song.mp4", "song.mkv"}) {
        renderoptions options;
        options.midipath = midi;
        options.fps = 30;
        options.zoom = 1;
        options.videopath = (dir / name).string();
        renderfigures figures;
        EXPECT_EQ(renderrun(options, false, figures), 0) << name;
        EXPECT_GT(std::filesystem::file_size(dir / name), 1000u) << name;
    }
}

TEST_F(VideoThreads, AStopSignalEndsTheRunAndRemovesTheFile) {
    renderoptions options;
    options.midipath = midi;
    options.fps = 30;
    options.zoom = 1;
    options.videopath = (dir / "song.mp4").string();
    // The signal arrives while the video is written: set as the handler
    // sets it, from another thread, once the temporary file exists.
    std::thread stopper([&] {
        while (!std::filesystem::exists(dir / "song.mp4.part")) std::this_thread::yield();
        renderstop = SIGTERM;
    });
    renderfigures figures;
    EXPECT_EQ(renderrun(options, false, figures), renderwritestatus);
    stopper.join();
    EXPECT_FALSE(std::filesystem::exists(dir / "song.mp4"));
    EXPECT_FALSE(std::filesystem::exists(dir / "song.mp4.part"));
}

}  // namespace
