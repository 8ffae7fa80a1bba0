// kravik-render: one run. The player's own start-up tables and loading
// (reader, the peak of the sound), then the outputs: the WAV export, the
// playback frames as PNG files, the video, each synthesising the sound it
// needs.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "core/atomicfile.h"
#include "core/clock.h"
#include "core/globals.h"
#include "core/message.h"
#include "load/load.h"
#include "render/picture.h"
#include "render/png.h"
#include "render/render.h"
#include "render/soundfont.h"
#include "render/video.h"
#include "screens/imagerender.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/wav.h"

using renderclock = std::chrono::steady_clock;

namespace {

// The progress display: a thread that redraws one line on standard error
// every 100 ms from the counters the reader and the synthesiser keep, as the
// player's loading screens do: loadedbytes of maxbytes while loading is 1,
// loadedbytes (frames settled by the peak pass) of the song's frames while
// it is 2. The song is complete before loading turns 2 and no longer
// changes.
std::mutex progressmutex;
std::condition_variable progresswake;
bool progressstop = false;
std::thread progressthread;

double secondssince(renderclock::time_point start) {
    return std::chrono::duration<double>(renderclock::now() - start).count();
}

void progressloop() {
    // The rate is taken from the start of the current phase: the thread
    // starts as reading begins, and synthesis begins when loading turns 2.
    // A phase seen to have begun began after the look before: timed from
    // that look, its first rate is never too high (timed from this one,
    // the frames settled meanwhile once showed billions a second).
    uint8_t phase = 1;
    renderclock::time_point phasestart = renderclock::now();
    renderclock::time_point looked = phasestart;
    uint64_t shown = ~uint64_t(0);
    std::unique_lock<std::mutex> lock(progressmutex);
    while (!progresswake.wait_for(lock, std::chrono::milliseconds(100), [] { return progressstop; })) {
        const renderclock::time_point before = looked;
        looked = renderclock::now();
        const uint8_t now = loading.load();
        if (now != 1 && now != 2) continue;
        if (now != phase) {
            phase = now;
            phasestart = before;
            shown = ~uint64_t(0);
        }
        const uint64_t done = loadedbytes.load();
        // Nothing new to say: leave the line as it stands.
        if (done == shown) continue;
        shown = done;
        const uint64_t total = phase == 1 ? maxbytes.load() : static_cast<uint64_t>(song.size());
        const double elapsed = secondssince(phasestart);
        const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0.0;
        const double percent = total != 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100.0;
        std::string left = "--:--";
        if (rate > 0 && done <= total) left = clocktext(static_cast<double>(total - done) / rate);
        if (phase == 1) {
            printerror("\r\033[Kreading: %llu of %llu bytes (%.1f%%), %.2f MB/s, %s left",
                       static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent,
                       rate / 1e6, left.c_str());
        } else {
            printerror("\r\033[Ksynthesising: %llu of %llu frames (%.1f%%), %.0f frames/s, %s left",
                       static_cast<unsigned long long>(done), static_cast<unsigned long long>(total), percent, rate,
                       left.c_str());
        }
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
    printerror("\r\033[K");
}

// --threads and --memory for the length of a run: songthreads and
// memorylimit as they were afterwards.
struct threadsetting {
    int32_t before = songthreads;
    uint64_t memorybefore = memorylimit;
    threadsetting(int32_t threads, uint64_t memory) {
        if (threads > 0) songthreads = threads;
        if (memory > 0) memorylimit = memory;
    }
    ~threadsetting() {
        songthreads = before;
        memorylimit = memorybefore;
    }
};

}  // namespace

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

// Set while an output takes the font's sound (render/soundfont.h).
bool fontsound = false;

int renderrun(const renderoptions& options, bool progress, renderfigures& figures) {
    figures = renderfigures{};
    figures.file = options.midipath;
    const threadsetting threads(options.threads, options.memory);

    // The video writer is made ready first: one that cannot be had is
    // refused before anything is read or written.
    if (!options.videopath.empty()) {
        const std::string error = loadvideo();
        if (!error.empty()) {
            printerror("kravik-render: %s\n", error.c_str());
            return renderusagestatus;
        }
    }

    // Then the SoundFont is opened and loaded: one that cannot be used is
    // refused before anything is read or written.
    fontsound = false;
    if (!options.soundfont.empty()) {
        std::string path;
        const std::string error = opensoundfont(options.soundfont, path);
        if (!error.empty()) {
            std::fprintf(stderr, "kravik-render: %s\n", error.c_str());
            return rendersoundfontstatus;
        }
        figures.soundfont = path;
    }

    // What start-up prepares before loading.
    resizebackbuffer();
    startuptables();
    acceptframerate(options.fps);
    loading = 1;
    paused = 1;

    if (progress) startprogress();
    loadfigures loaded;
    const int result = loadsong(options.midipath.c_str(), loaded);
    stopprogress();
    figures.readseconds = loaded.readseconds;
    if (result != midiread) return result;

    figures.songread = true;
    figures.peakseconds = loaded.peakseconds;
    figures.peak = loaded.peak;
    figures.fps = framerate;
    figures.division = division;
    figures.notes = notes_.load();
    figures.frames = song.size();
    figures.totalticks = totalticks;
    figures.maxsong = maxsong;
    figures.samples = songsamplecount();

    int status = 0;
    if (!options.wavpath.empty()) {
        const renderclock::time_point exportstart = renderclock::now();
        std::string fonterror;
        const bool written = options.soundfont.empty()
                                 ? writewav(options.wavpath.c_str())
                                 : writefontwav(options.midipath.c_str(), options.wavpath.c_str(), progress, fonterror);
        if (!options.soundfont.empty()) {
            figures.samples = fontsamplecount();
            endfontsound();
        }
        if (written) {
            figures.exported = true;
            figures.synthseconds = secondssince(exportstart);
        } else if (!fonterror.empty()) {
            std::fprintf(stderr, "kravik-render: %s\n", fonterror.c_str());
            status = renderwritestatus;
        } else {
            if (outputstop.load() != 0) return renderwritestatus;
            printerror("kravik-render: %s: cannot write the WAV file: %s\n", options.wavpath.c_str(),
                       outputerrortext(outputerror).c_str());
            status = renderwritestatus;
        }
    }

    // The playback view as drawn at each position; the rate meters show
    // the nominal rate, as a player that keeps pace would measure it.
    scale = options.scale;
    paused = options.pausedview ? 1 : 0;
    fps = static_cast<uint32_t>(framerate) * 100;
    fps2 = static_cast<uint32_t>(framerate) * 100;
    const picturegeometry g = makegeometry(picturezoom(options), options.padwidth, options.padheight);
    const bool plain = g.zoom == 1 && g.framewidth == width && g.frameheight == height;
    std::vector<uint32_t> framed;
    if (!plain && !options.pictures.empty()) {
        framed.resize(static_cast<size_t>(g.framewidth) * static_cast<size_t>(g.frameheight));
    }
    for (const renderpicture& picture : options.pictures) {
        if (outputstop.load() != 0) return renderwritestatus;
        imagerender(picture.position);
        const uint32_t* pixels = bitmapdata.data();
        if (!plain) {
            composepicture(bitmapdata.data(), g, framed.data(), g.framewidth);
            pixels = framed.data();
        }
        if (!writepng(picture.path.c_str(), pixels, g.framewidth, g.frameheight)) {
            if (outputstop.load() != 0) return renderwritestatus;
            printerror("kravik-render: %s: cannot write the PNG file: %s\n", picture.path.c_str(),
                       outputerrortext(outputerror).c_str());
            status = renderwritestatus;
        }
    }

    // The video shows the view playing, whatever --paused says of the
    // pictures.
    if (!options.videopath.empty()) {
        if (outputstop.load() != 0) return renderwritestatus;
        paused = 0;
        std::string fonterror;
        if (!options.soundfont.empty() && !beginfontsound(options.midipath.c_str(), fonterror)) {
            std::fprintf(stderr, "kravik-render: %s\n", fonterror.c_str());
            return renderwritestatus;
        }
        fontsound = !options.soundfont.empty();
        if (fontsound) figures.samples = fontsamplecount();
        const int written = writevideo(options, progress);
        fontsound = false;
        endfontsound();
        if (written != 0) status = written;
    }
    return status;
}
