// kravik-render: one run. The same steps as the player's loading sequence
// (tuning, colour lookup, frame rate, reader, synthesis, normalisation),
// then the outputs: the WAV export, the playback frames as PNG files.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>

#include "app/clock.h"
#include "app/globals.h"
#include "song/midi.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "song/wav.h"
#include "tools/pngfile.h"
#include "tools/render.h"
#include "view/colour.h"
#include "view/imagerender.h"

namespace fs = std::filesystem;
using renderclock = std::chrono::steady_clock;

namespace {

// The progress display: a thread that redraws one line on standard error
// every 100 ms from the counters the reader and the synthesiser keep, as
// the player's loading screens do: loadedbytes of maxbytes while loading
// is 1, loadedbytes (synthesised frames) of progressframes while it is 2.
std::atomic<uint64_t> progressframes{0};
std::mutex progressmutex;
std::condition_variable progresswake;
bool progressstop = false;
std::thread progressthread;

double secondssince(renderclock::time_point start) {
    return std::chrono::duration<double>(renderclock::now() - start).count();
}

// "1:05" or "2:03:45".
std::string clocktext(double seconds) {
    const uint64_t s = static_cast<uint64_t>(seconds + 0.5);
    char text[32];
    if (s >= 3600) {
        std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s / 60 % 60), static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(text, sizeof text, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    }
    return text;
}

void progressloop() {
    // The rate is taken from the start of the current phase: the thread
    // starts as reading begins, and synthesis begins when loading turns 2.
    uint8_t phase = 1;
    renderclock::time_point phasestart = renderclock::now();
    uint64_t shown = ~uint64_t(0);
    std::unique_lock<std::mutex> lock(progressmutex);
    while (!progresswake.wait_for(lock, std::chrono::milliseconds(100), [] { return progressstop; })) {
        const uint8_t now = loading.load();
        if (now != 1 && now != 2) continue;
        if (now != phase) {
            phase = now;
            phasestart = renderclock::now();
            shown = ~uint64_t(0);
        }
        const uint64_t done = loadedbytes.load();
        // Nothing new to say: leave the line as it stands.
        if (done == shown) continue;
        shown = done;
        const uint64_t total = phase == 1 ? maxbytes.load() : progressframes.load();
        const double elapsed = secondssince(phasestart);
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
        const double percent = total != 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
        std::string left = "--:--";
        if (rate > 0 && done <= total) left = clocktext(static_cast<double>(total - done) / rate);
        if (phase == 1) {
            std::fprintf(stderr, "\r\033[Kreading: %llu of %llu bytes (%.1f%%), %.2f MB/s, %s left",
                         static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent,
                         rate / 1e6, left.c_str());
        } else {
            std::fprintf(stderr, "\r\033[Ksynthesising: %llu of %llu frames (%.1f%%), %.0f frames/s, %s left",
                         static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent,
                         rate, left.c_str());
        }
        std::fflush(stderr);
    }
}

void startprogress() {
    progressstop = false;
    progressthread = std::thread(progressloop);
}

// Stops the display and clears its line, before anything else is written.
void stopprogress() {
    if (!progressthread.joinable()) return;
    {
        std::lock_guard<std::mutex> guard(progressmutex);
        progressstop = true;
    }
    progresswake.notify_one();
    progressthread.join();
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
}

}  // namespace

bool writeframepng(const char* path) {
    // The temporary name is taken with "x", so an existing file of that
    // name is never overwritten; it lies beside the target so that the
    // rename stays within one file system.
    std::error_code ec;
    std::string temporary;
    bool reserved = false;
    for (int attempt = 0; attempt < 100 && !reserved; ++attempt) {
        temporary = path;
        if (attempt != 0) {
            temporary += '.';
            temporary += std::to_string(attempt);
        }
        temporary += ".part";
        std::FILE* file = std::fopen(temporary.c_str(), "wbx");
        if (file) {
            std::fclose(file);
            reserved = true;
        } else if (!fs::exists(temporary, ec)) {
            break;
        }
    }
    if (!reserved) return false;
    bool complete = writepng(temporary.c_str(), bitmapdata.data(), width, height);
    if (complete) {
        fs::rename(temporary, path, ec);
        complete = !ec;
    }
    if (!complete) fs::remove(temporary, ec);
    return complete;
}

int renderrun(const renderoptions& options, bool progress, renderfigures& figures) {
    figures = renderfigures{};
    figures.file = options.midipath;

    // What start-up prepares before loading.
    resizebackbuffer();
    initperiods();
    kvl_initlineartosRGBlookup();
    for (float& v : blanksongframe.intensity) v = 0.0f;
    song.clear();
    acceptframerate(options.fps);
    loading = 1;
    paused = 1;

    if (progress) startprogress();

    // Loading phase 1: the reader.
    const renderclock::time_point readstart = renderclock::now();
    const int result = loadmidifile(options.midipath.c_str());
    figures.readseconds = secondssince(readstart);
    if (result != midiread) {
        stopprogress();
        return result;
    }

    // Loading phase 2: synthesis and normalisation. The peak is taken
    // before the normalisation divides by it.
    progressframes = song.size();
    loadedbytes = 0;
    loading = 2;
    pos = -framerate;
    renderclock::time_point synthstart = renderclock::now();
    soundrender();
    figures.synthseconds = secondssince(synthstart);
    figures.peak = waveformpeak();
    synthstart = renderclock::now();
    normalisewaveform();
    figures.synthseconds += secondssince(synthstart);
    paused = 1;
    loading = 0;
    stopprogress();

    figures.songread = true;
    figures.fps = framerate;
    figures.division = division;
    figures.notes = notes_.load();
    figures.frames = song.size();
    figures.totalticks = totalticks;
    figures.maxsong = maxsong;
    figures.samples = waveform.size();

    int status = 0;
    if (!options.wavpath.empty() && !writewav(options.wavpath.c_str())) {
        std::fprintf(stderr, "kravik-render: %s: cannot write the WAV file\n", options.wavpath.c_str());
        status = renderwritestatus;
    }

    // The playback view as drawn at each position; the rate meters show
    // the nominal rate, as a player that keeps pace would measure it.
    scale = options.scale;
    paused = options.pausedview ? 1 : 0;
    fps = static_cast<uint32_t>(framerate) * 100;
    fps2 = static_cast<uint32_t>(framerate) * 100;
    for (const renderpicture& picture : options.pictures) {
        imagerender(picture.position);
        if (!writeframepng(picture.path.c_str())) {
            std::fprintf(stderr, "kravik-render: %s: cannot write the PNG file\n", picture.path.c_str());
            status = renderwritestatus;
        }
    }
    return status;
}
