// The audio callback on its own thread against the main thread: neither
// loses the other's writes of pos, a rewind is never played over, the
// sound clock reads what the callback notes, and no loading screen is
// drawn over the first playback frame. Run under ThreadSanitizer by the
// test command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/audio.h"
#include "core/clock.h"
#include "core/globals.h"
#include "song/song.h"
#include "song/synth.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/songsamples.h"

namespace {

void setup() {
    scriptreset();
    initscreen();
    resizebackbuffer();
    sampleframe = 8;
    framerate = 6000;
    setsongsamples(std::vector<float>(8 * 64, 0.25f));
    song.assign(63, songframe{{}, 0, 0, 333333});
    soundreset();
}

}  // namespace

TEST(AudioThread, SeeksAndTheCallbacksAdvanceAreNeverLost) {
    setup();
    loading = 0;
    paused = 0;
    pos = 0;
    constexpr int callbacks = 20000;
    constexpr int seeks = 20000;
    std::thread audio([] {
        std::vector<uint8_t> buffer(16);
        for (int i = 0; i < callbacks; ++i) SoundCallback(nullptr, buffer.data(), 16);
    });
    for (int i = 0; i < seeks; ++i) {
        pos.fetch_add(i % 2 ? 600 : -599);  // what Right and Left do
    }
    audio.join();
    // Every advance and every seek counted: 20000 callbacks, net +10000 from seeks.
    EXPECT_EQ(pos.load(), callbacks + seeks / 2);
}

// R sets paused and then pos while a callback streams several frames: the
// callback stops at the rewind, so pos stays at the start of the lead-in.
TEST(AudioThread, ARewindIsNeverPlayedOver) {
    setup();
    loading = 0;
    int movedon = 0;
    for (int i = 0; i < 200; ++i) {
        paused = 0;
        pos = 10;
        std::thread audio([] {
            std::vector<uint8_t> buffer(16 * 4000);  // 4000 frames
            SoundCallback(nullptr, buffer.data(), static_cast<int>(buffer.size()));
        });
        // Once the callback is streaming (pos has moved), rewind.
        while (pos.load() == 10) {
        }
        paused = 1;
        pos = -6000;
        audio.join();
        movedon += pos.load() != -6000;
    }
    EXPECT_EQ(movedon, 0);
}

// The main thread reads the sound clock while the callback streams: what
// is heard never runs backwards, nor does the picture while nothing seeks.
TEST(AudioThread, TheSoundClockWhileTheCallbackRuns) {
    setup();
    scriptcounterstep = 1;
    scriptaudiolatency = 16;
    loading = 0;
    paused = 0;
    pos = -100;
    std::atomic<bool> done{false};
    std::thread audio([&done] {
        std::vector<uint8_t> buffer(48);
        for (int i = 0; i < 5000; ++i) SoundCallback(nullptr, buffer.data(), 48);
        done = true;
    });
    uint64_t heard = 0;
    int32_t frame = -100;
    int backwards = 0;
    while (!done.load()) {
        soundnow now = soundclock();
        backwards += now.heard < heard || now.frame < frame;
        heard = now.heard;
        frame = now.frame;
    }
    audio.join();
    scriptcounterstep = 0;
    EXPECT_EQ(backwards, 0);
    EXPECT_EQ(pos.load(), -100 + 5000 * 24 / 8);
}

TEST(AudioThread, NoLoadingScreenOverTheFirstPlaybackFrame) {
    setup();
    loading = 2;
    paused = 1;
    // A callback that has seen loading 2 and waits for the loading screen's
    // lock while the main thread ends loading and draws its first frame.
    std::unique_lock<std::mutex> mainholds(loadscreenlock);
    std::thread audio([] {
        std::vector<uint8_t> buffer(16);
        SoundCallback(nullptr, buffer.data(), 16);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    loading = 0;
    std::fill(bitmapdata.begin(), bitmapdata.end(), 0x00123456u);
    mainholds.unlock();
    audio.join();
    size_t overwritten = 0;
    for (uint32_t p : bitmapdata) overwritten += p != 0x00123456u;
    EXPECT_EQ(overwritten, 0u);
    EXPECT_EQ(scriptpresents.load(), 0u);
}
