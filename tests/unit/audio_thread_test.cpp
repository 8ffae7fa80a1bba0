// The audio callback on its own thread against the main thread: neither
// loses the other's writes of pos, the callback synthesises exactly the
// frames pos names while the main thread seeks or exports the song on
// several threads, a rewind is never played over, the sound clock reads
// what the callback notes, and no loading screen is drawn over the first
// playback frame. Run under ThreadSanitizer by the test command.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "app/audio.h"
#include "core/clock.h"
#include "core/globals.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "song/wav.h"
#include "tests/support/scriptplatform.h"
#include "tests/support/songsamples.h"

namespace {

// A song of 63 frames of 8 samples, synthesised as the callback plays it;
// ref holds the literal reference's samples of it, 64 frames with the
// closing one.
std::vector<int16_t> ref;

void setup() {
    scriptreset();
    initscreen();
    resizebackbuffer();
    initperiods();
    acceptframerate(6000);
    newframe = 0;
    ref = loadsongframes(randomsong(63, 4, 0.5));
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

// The callback synthesises each frame as it plays it while the main thread
// seeks back and forth: every buffer of one frame delivered while no seek
// was under way holds exactly the reference's samples of the frame pos
// held, and a seek never tears a frame.
TEST(AudioThread, TheCallbackSynthesisesBesideTheSeeks) {
    setup();
    loading = 0;
    paused = 0;
    pos = 0;
    // Odd while the main thread is moving pos.
    std::atomic<uint32_t> seeking{0};
    std::atomic<bool> done{false};
    std::atomic<int> calls{0};
    int checked = 0, sounding = 0, wrong = 0;
    std::thread audio([&] {
        std::vector<uint8_t> buffer(16);
        for (int i = 0; i < 20000; ++i) {
            const uint32_t before = seeking.load();
            const int32_t p = pos.load();
            SoundCallback(nullptr, buffer.data(), 16);
            calls.fetch_add(1);
            if (before % 2 != 0 || seeking.load() != before) continue;
            ++checked;
            bool heard = false;
            for (int j = 0; j < 8; ++j) {
                const int64_t t = static_cast<int64_t>(p) * 8 + j;
                const int16_t want = t >= 0 && t < static_cast<int64_t>(ref.size()) ? ref[static_cast<size_t>(t)] : 0;
                const int16_t got = static_cast<int16_t>(buffer[2 * j] | buffer[2 * j + 1] << 8);
                wrong += got != want;
                heard = heard || got != 0;
            }
            sounding += heard;
        }
        done = true;
    });
    for (int i = 0; !done.load(); ++i) {
        seeking.fetch_add(1);
        if (i % 3 == 0) {
            pos = i % 70 - 3;  // anywhere in the song, the lead-in or past its end
        } else {
            pos.fetch_add(i % 2 ? 6 : -5);
        }
        seeking.fetch_add(1);
        if (i % 4 == 0) {
            // Now and then the callback has a frame to itself, however
            // slowly it runs beside the seeks (under a sanitizer, say).
            const int at = calls.load();
            while (!done.load() && calls.load() < at + 2) std::this_thread::yield();
        } else {
            std::this_thread::yield();
        }
    }
    audio.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(checked, 1000);
    EXPECT_GT(sounding, 10);  // the song sounds: the first frames at least
}

// S while the song plays: the WAV export makes its samples on three
// threads, in pieces of 8192 frames here, and writes them in order while
// the callback synthesises the frames it plays, each with its own working
// storage.
TEST(AudioThread, AWavExportBesideTheCallback) {
    setup();
    ref = loadsongframes(randomsong(40000, 5, 0.04));
    loading = 0;
    paused = 0;
    pos = -10;
    std::atomic<bool> done{false};
    std::thread audio([&done] {
        std::vector<uint8_t> buffer(2 * 2400);
        while (!done.load()) {
            SoundCallback(nullptr, buffer.data(), static_cast<int>(buffer.size()));
            if (pos.load() > 70) pos = 0;
        }
    });
    songthreads = 3;
    std::FILE* file = std::tmpfile();
    ASSERT_NE(file, nullptr);
    const bool written = writewavstream(file);
    songthreads = 0;
    done = true;
    audio.join();
    EXPECT_TRUE(written);
    std::vector<uint8_t> bytes(44 + 2 * ref.size());
    std::rewind(file);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    EXPECT_EQ(std::fgetc(file), EOF);
    std::fclose(file);
    size_t wrong = 0;
    for (size_t i = 0; i < ref.size(); ++i)
        wrong += static_cast<int16_t>(bytes[44 + 2 * i] | bytes[45 + 2 * i] << 8) != ref[i];
    EXPECT_EQ(wrong, 0u);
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
