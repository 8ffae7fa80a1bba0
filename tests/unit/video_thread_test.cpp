// The video pipeline's threads (drawing, encoding, and the encoder's own)
// on both formats, also stopped halfway by a signal; the test command runs
// it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/atomicfile.h"
#include "render/render.h"
#include "tests/support/scratch.h"

namespace {

// The scratch folder, with a longer song of its own: two notes over four
// seconds.
class VideoThreads : public scratchsong {
protected:
    void SetUp() override {
        scratchsong::SetUp();
        outputstop = 0;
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
        outputstop = 0;
        scratchsong::TearDown();
    }
    // Whether a temporary file beside the output has bytes in it.
    bool temporarywritten() {
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
            const std::string name = entry.path().filename();
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".part") == 0 && entry.file_size(ec) > 0)
                return true;
        }
        return false;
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
        while (!temporarywritten()) std::this_thread::yield();
        outputstop = SIGTERM;
    });
    renderfigures figures;
    EXPECT_EQ(renderrun(options, false, figures), renderwritestatus);
    stopper.join();
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"long.mid", "song.mid"}));
    EXPECT_EQ(atomicfilespending(), 0);
}

}  // namespace
