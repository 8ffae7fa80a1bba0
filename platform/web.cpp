// The platform layer in a web browser (emscripten, see web.js). The program
// runs on a worker thread of its own (main is started on a pthread), so its
// loops may wait and sleep as they do on the desktop while the page stays
// responsive; the page's JavaScript, on the browser's main thread, keeps the
// key table, shows the presented frames on the <canvas>, plays the sound
// through Web Audio, and hands the chosen files over through the emscripten
// file system.
//
// What the two sides share lives in this file's memory: the flags below
// (read and written with atomics on both sides), the sound ring and the
// frame slots. The flag indices are repeated in web.js.
//
// Sound: audiostart starts a feeder thread that calls the program's
// callback one video frame at a time, exactly as the desktop sound device
// does (the callback synthesises the song's samples as it plays them), and
// copies each frame into a ring. An AudioWorklet reads the ring
// on the browser's audio thread and counts what it has played. The feeder
// keeps the ring a fixed time ahead of what has been played, so a wake-up
// of the feeder late by less than that does not cut the sound.
//
// Picture: presentframe stamps every frame with the sound ring's write
// position at that moment: what the program draws belongs with the sound it
// hands over next. The page shows a frame of playback once the sound up to
// its stamp has been played (less the output latency the browser reports),
// so the picture follows what is heard, not what is queued. A still frame
// (loading, paused) waits only for the song's sound queued before it, so a
// pause shows when the music stops and the paused view answers keys at once.
#include <emscripten.h>
#include <emscripten/heap.h>
#include <emscripten/threading.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/platform.h"

// The page's side, in web.js; each runs on the browser's main thread.
extern "C" {
void kravikwebstart(int32_t* flags, char* filename, const char* title, int32_t width, int32_t height);
void kravikwebwaitfile();
int kravikwebaudioopen(int16_t* ring, uint32_t capacity);
void kravikwebaudioclose();
double kravikwebmemory();
}

namespace {

// Indices into webflags.
constexpr int flagfocus = 0;      // page: the page has the keyboard focus
constexpr int flagfileready = 1;  // page: a file waits in filename (1), taken (0)
constexpr int flagaudio = 2;      // page: 0 preparing, 1 ready, -1 no sound
constexpr int flagplayed = 3;     // worklet: samples played from the ring (wraps)
constexpr int flagwritten = 4;    // feeder: samples written to the ring (wraps)
constexpr int flagunderruns = 5;  // worklet: quanta it found the ring short
constexpr int flagfeeding = 6;    // feeder: 1 while the ring is fed
constexpr int flagkeys = 16;      // page: 256 key states by virtual key code
constexpr int flagcount = flagkeys + 256;

// A key state: bit 0 while the key is down, bit 1 once it went down, until
// a poll has seen it: a tap shorter than a frame still counts once.
constexpr int32_t keydown = 1;
constexpr int32_t keytapped = 2;

std::atomic<int32_t> webflags[flagcount];
char webfilename[256];

// The sound ring: how far ahead of what has been played the feeder keeps
// it, in samples (about 170 ms; at least one whole frame is always added).
// A worker of the page may wait that long for the processor on a busy
// machine; the picture is shown in step with what is heard, so the lead
// delays only the answer to keys while playing.
constexpr uint32_t soundlead = 8192;
std::vector<int16_t> ring;
uint32_t ringmask = 0;
audiocallback devicecallback = nullptr;
std::thread feederthread;
std::atomic<bool> feederstop{false};
bool deviceopen = false;

// How long the callback took while the song played, for diagnostics and
// the measurements of the synthesis: calls, their total and the longest,
// in milliseconds (the feeder's).
std::atomic<uint32_t> feedcalls{0};
std::atomic<double> feedtotal{0.0};
std::atomic<double> feedlongest{0.0};

// The frame slots between the program and the page. The page's side (the
// browser's main thread, which must never wait) takes no lock: each slot's
// state word holds its kind and a count of the frames written into it, and
// every change is a compare-and-exchange on that word, so a slot rewritten
// meanwhile is never taken for the frame that was read. The threads that
// present (workers) take presentlock among themselves.
constexpr int slotcount = 24;
constexpr uint32_t slotfree = 0;     // nothing in it
constexpr uint32_t slotwriting = 1;  // a frame going in
constexpr uint32_t slotfull = 2;     // a frame waiting for its time
constexpr uint32_t slotshowing = 3;  // being copied to the canvas
uint32_t kindof(uint32_t state) { return state & 3u; }
uint32_t nextstate(uint32_t state, uint32_t kind) { return ((state >> 2) + 1) << 2 | kind; }

struct frameslot {
    std::atomic<uint32_t> state{slotfree};
    // When it may be shown: a frame of playback once the sound has been
    // heard up to its stamp. A still frame (rate selection, loading,
    // paused) has nothing to wait for but the song's sound still queued
    // before it: it may be shown once that has been heard (soundend), at
    // once when there is none.
    std::atomic<bool> playing{false};
    std::atomic<uint32_t> stamp{0};     // the ring's write position when presented
    std::atomic<bool> sounded{false};   // some sound had been written by then
    std::atomic<uint32_t> soundend{0};  // the write position after that sound
    std::atomic<uint64_t> sequence{0};  // presentation order
    std::atomic<int32_t> loadphase{0};  // loading when presented (0: playback or selection)
    std::vector<uint32_t> pixels;       // RGBA bytes as the canvas takes them
};
std::mutex presentlock;
frameslot slots[slotcount];
uint64_t presented = 0;  // guarded by presentlock
int showing = -1;        // the page's: the slot it is copying

// Memory a song may take: fixed at start-up, before any song is held.
uint64_t songmemory = 0;

bool reached(uint32_t position, uint32_t stamp) { return static_cast<int32_t>(position - stamp) >= 0; }

// Where the song's sound written to the ring so far ends, and whether there
// is any (the feeder's).
std::atomic<uint32_t> soundend{0};
std::atomic<bool> sounded{false};

bool due(const frameslot& s, uint32_t position) {
    if (reached(position, s.stamp.load())) return true;
    return !s.playing.load() && (!s.sounded.load() || reached(position, s.soundend.load()));
}

// A slot for a frame stamped stamp, taken for writing: a free one, else
// among the waiting frames the one nearest in time to the frame after it,
// which the canvas could show only for an instant (the oldest of equals).
// Returns the slot and its new state, or -1 when every slot is the page's.
int takeslot(uint32_t stamp, uint32_t& taken) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (int i = 0; i < slotcount; ++i) {
            uint32_t state = slots[i].state.load();
            if (kindof(state) == slotfree &&
                slots[i].state.compare_exchange_strong(state, nextstate(state, slotwriting))) {
                taken = nextstate(state, slotwriting);
                return i;
            }
        }
        int order[slotcount];
        uint32_t states[slotcount];
        int n = 0;
        for (int i = 0; i < slotcount; ++i) {
            states[i] = slots[i].state.load();
            if (kindof(states[i]) == slotfull) order[n++] = i;
        }
        std::sort(order, order + n, [](int x, int y) { return slots[x].sequence.load() < slots[y].sequence.load(); });
        int victim = -1;
        uint32_t smallest = 0;
        for (int k = 0; k < n; ++k) {
            const uint32_t after = k + 1 < n ? slots[order[k + 1]].stamp.load() : stamp;
            const uint32_t gap = after - slots[order[k]].stamp.load();
            if (victim < 0 || gap < smallest) {
                victim = order[k];
                smallest = gap;
            }
        }
        if (victim < 0) return -1;
        uint32_t state = states[victim];
        if (slots[victim].state.compare_exchange_strong(state, nextstate(state, slotwriting))) {
            taken = nextstate(state, slotwriting);
            return victim;
        }
    }
    return -1;
}

}  // namespace

int platformstart() {
    for (std::atomic<int32_t>& f : webflags) f.store(0);
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    for (frameslot& s : slots) s.pixels.assign(count, 0xFF000000u);
    // Files chosen on the page land in this folder, the save dialog's in
    // /downloads (web.js turns a file completed there into a download).
    mkdir("/files", 0755);
    mkdir("/downloads", 0755);
    chdir("/files");
    // Memory a song may take. A 32-bit program indexes no buffer larger
    // than 2 GiB - 1 (pointer differences are signed 32-bit), and the
    // reader counts the song's frames (one buffer) and the working memory
    // of their synthesis together: holding the sum below that keeps the
    // frames below it. No more than what is left
    // of the largest memory the page may grow to (less a margin for
    // everything else), nor than the machine's memory where the browser
    // tells it.
    const uint64_t most = emscripten_get_heap_max();
    const uint64_t used = reinterpret_cast<uintptr_t>(sbrk(0));
    const uint64_t margin = uint64_t(64) << 20;
    songmemory = most > used + margin ? most - used - margin : 0;
    const uint64_t indexable = 0x7FFFFFFF;
    if (songmemory > indexable) songmemory = indexable;
    const double machine = kravikwebmemory();
    if (machine > 0 && machine < static_cast<double>(songmemory)) songmemory = static_cast<uint64_t>(machine);
    kravikwebstart(reinterpret_cast<int32_t*>(webflags), webfilename, windowtitle, width, height);
    return 0;
}

void presentframe() {
    const uint32_t* from = bitmapdata.data();
    const size_t count = bitmapdata.size();
    const uint32_t stamp = static_cast<uint32_t>(webflags[flagwritten].load());
    const bool playing = deviceopen && loading.load() == 0 && paused.load() == 0;
    const bool anysound = sounded.load();
    const uint32_t end = soundend.load();
    std::lock_guard<std::mutex> guard(presentlock);
    uint32_t taken = 0;
    const int chosen = takeslot(stamp, taken);
    if (chosen < 0) return;
    frameslot& s = slots[chosen];
    if (s.pixels.size() == count) {
        // 0x00RRGGBB to the canvas's bytes R, G, B, A (little-endian words).
        uint32_t* to = s.pixels.data();
        for (size_t i = 0; i < count; ++i) {
            const uint32_t p = from[i];
            to[i] = 0xFF000000u | ((p & 0xFFu) << 16) | (p & 0xFF00u) | ((p >> 16) & 0xFFu);
        }
    }
    s.playing.store(playing);
    s.stamp.store(stamp);
    s.sounded.store(anysound);
    s.soundend.store(end);
    s.sequence.store(++presented);
    s.loadphase.store(loading.load());
    s.state.store((taken & ~3u) | slotfull);
}

// The page asks, once per animation frame, for the frame to show when the
// sound has played up to position: the newest frame due by then, or null
// when none is newer than what the canvas shows. Frames older than the one
// returned are dropped. The slot stays the page's until kravikwebframedone.
extern "C" EMSCRIPTEN_KEEPALIVE const uint32_t* kravikwebframe(uint32_t position) {
    uint32_t states[slotcount];
    int chosen = -1;
    uint64_t newest = 0;
    for (int i = 0; i < slotcount; ++i) {
        states[i] = slots[i].state.load();
        if (kindof(states[i]) != slotfull || !due(slots[i], position)) continue;
        const uint64_t sequence = slots[i].sequence.load();
        if (chosen < 0 || sequence > newest) {
            chosen = i;
            newest = sequence;
        }
    }
    // A frame rewritten since it was read changed its state word: it is
    // left for the next animation frame.
    if (chosen < 0 ||
        !slots[chosen].state.compare_exchange_strong(states[chosen], nextstate(states[chosen], slotshowing))) {
        return nullptr;
    }
    for (int i = 0; i < slotcount; ++i) {
        if (i == chosen || kindof(states[i]) != slotfull || slots[i].sequence.load() >= newest) continue;
        slots[i].state.compare_exchange_strong(states[i], nextstate(states[i], slotfree));
    }
    showing = chosen;
    return slots[chosen].pixels.data();
}

// Whether the frame the page took last was drawn while loading (its phase),
// read between kravikwebframe and kravikwebframedone.
extern "C" EMSCRIPTEN_KEEPALIVE int32_t kravikwebframephase() {
    return showing >= 0 ? slots[showing].loadphase.load() : 0;
}

extern "C" EMSCRIPTEN_KEEPALIVE void kravikwebframedone() {
    if (showing < 0) return;
    frameslot& s = slots[showing];
    s.state.store(nextstate(s.state.load(), slotfree));
    showing = -1;
}

// The playback position and the quanta the sound ring ran short, for the
// page's tests and diagnostics.
extern "C" EMSCRIPTEN_KEEPALIVE int32_t kravikwebposition() { return pos.load(); }
extern "C" EMSCRIPTEN_KEEPALIVE int32_t kravikwebunderruns() { return webflags[flagunderruns].load(); }

// The callback's time while playing: the mean and the longest, in
// milliseconds, and the calls timed.
extern "C" EMSCRIPTEN_KEEPALIVE double kravikwebfeedmean() {
    const uint32_t calls = feedcalls.load();
    return calls > 0 ? feedtotal.load() / calls : 0.0;
}
extern "C" EMSCRIPTEN_KEEPALIVE double kravikwebfeedlongest() { return feedlongest.load(); }
extern "C" EMSCRIPTEN_KEEPALIVE uint32_t kravikwebfeedcalls() { return feedcalls.load(); }

// Events are the page's: nothing waits here.
void pumpmessage() {}

bool keyheld(int vk) {
    if (vk < 0 || vk > 255) return false;
    std::atomic<int32_t>& state = webflags[flagkeys + vk];
    const int32_t s = state.fetch_and(~keytapped);
    return (s & (keydown | keytapped)) != 0;
}

bool windowforeground() { return webflags[flagfocus].load() != 0; }

uint64_t readcounter() { return static_cast<uint64_t>(emscripten_get_now() * 1000.0); }

uint64_t counterfrequency() { return 1000000; }

void sleepms(uint32_t ms) { usleep(ms * 1000); }

bool filedialog(bool save, const char*, const char*, const char* defext, char* path) {
    std::memset(path, 0, dialogpathsize);
    if (save) {
        // No dialog in a page: the song goes to the browser's downloads,
        // named after the MIDI file. A dialog would hold the program until
        // the key that opened it is released; so does this, so that one
        // press gives one download.
        while (keyheld(key_s) || keyheld(key_insert)) sleepms(10);
        std::string name = webfilename[0] ? webfilename : "kravik";
        const size_t dot = name.find_last_of('.');
        if (dot != std::string::npos && dot > 0) name.resize(dot);
        name = "/downloads/" + name + "." + defext;
        if (name.size() >= dialogpathsize) name = std::string("/downloads/kravik.") + defext;
        std::memcpy(path, name.data(), name.size());
        return true;
    }
    // The open dialog is the page's file input, the drop target and the
    // file named in the address: wait until one of them delivers.
    kravikwebwaitfile();
    while (webflags[flagfileready].load() == 0) {
        emscripten_futex_wait(&webflags[flagfileready], 0, 100.0);
    }
    std::strncpy(path, webfilename, dialogpathsize - 1);
    webflags[flagfileready].store(0);
    return path[0] != 0;
}

// The page has no message box of its own: the line the player writes on
// standard error goes to the browser's console.
void errordialog(const char*, const char*) {}

uint64_t physicalmemory() { return songmemory; }

// The page's memory, fixed at start-up; the workers' stacks are in it
// already.
memoryroom memoryroomfor(int32_t) {
    memoryroom room;
    room.bytes = room.limit = songmemory;
    room.bound = boundpage;
    return room;
}

void adviselargebuffer(void*, size_t) {}

// The browser's count of logical processors (navigator.hardwareConcurrency):
// a page learns nothing of what else runs on them. One without threads.
int32_t usableprocessors() {
#ifdef __EMSCRIPTEN_PTHREADS__
    const int cores = emscripten_num_logical_cores();
    return cores > 0 ? cores : 1;
#else
    return 1;
#endif
}

namespace {

// The feeder thread: one callback per video frame while the ring holds less
// than soundlead samples not yet played; otherwise it waits for the
// worklet to play some.
void feeder() {
    const size_t frame = static_cast<size_t>(sampleframe);
    std::vector<uint8_t> bytes(2 * frame);
    std::vector<int16_t> samples(frame);
    uint32_t written = 0;
    while (!feederstop.load()) {
        const uint32_t played = static_cast<uint32_t>(webflags[flagplayed].load());
        if (written - played < soundlead) {
            const bool playing = loading.load() == 0 && paused.load() == 0;
            const double before = emscripten_get_now();
            devicecallback(nullptr, bytes.data(), static_cast<int>(bytes.size()));
            if (playing) {
                const double spent = emscripten_get_now() - before;
                feedcalls.fetch_add(1);
                feedtotal.store(feedtotal.load() + spent);
                if (spent > feedlongest.load()) feedlongest.store(spent);
            }
            // The callback's bytes are 16-bit little-endian, as is wasm.
            std::memcpy(samples.data(), bytes.data(), bytes.size());
            bool sound = false;
            for (size_t i = 0; i < frame; ++i) {
                ring[(written + i) & ringmask] = samples[i];
                sound = sound || samples[i] != 0;
            }
            written += static_cast<uint32_t>(frame);
            if (sound) {
                soundend.store(written);
                sounded.store(true);
            }
            webflags[flagwritten].store(static_cast<int32_t>(written));
        } else {
            emscripten_futex_wait(&webflags[flagplayed], static_cast<uint32_t>(played), 20.0);
        }
    }
}

}  // namespace

int audiostart(audiocallback callback) {
    // The page prepares Web Audio at start-up; wait for it to be ready.
    for (int waited = 0; webflags[flagaudio].load() == 0; ++waited) {
        if (waited >= 1000) break;
        sleepms(10);
    }
    if (webflags[flagaudio].load() != 1) {
        std::fprintf(stderr, "kravik: cannot open the audio device: this browser offers no Web Audio worklet\n");
        return 1;
    }
    uint32_t capacity = 1;
    while (capacity < soundlead + static_cast<uint32_t>(sampleframe)) capacity *= 2;
    ring.assign(capacity, 0);
    ringmask = capacity - 1;
    devicecallback = callback;
    webflags[flagplayed].store(0);
    webflags[flagwritten].store(0);
    webflags[flagunderruns].store(0);
    soundend.store(0);
    sounded.store(false);
    if (kravikwebaudioopen(ring.data(), capacity) != 0) {
        std::fprintf(stderr, "kravik: cannot open the audio device: the page could not start its sound\n");
        return 1;
    }
    deviceopen = true;
    feederstop = false;
    webflags[flagfeeding].store(1);
    feederthread = std::thread(feeder);
    return 0;
}

// The program's sound clock takes each frame as heard when the feeder hands
// it over; the page itself holds every frame of playback back until its
// sound has been played (see the frame slots), so no latency is added here.
uint32_t audiolatency() { return 0; }

void audiostop() {
    if (!deviceopen) return;
    feederstop = true;
    if (feederthread.joinable()) feederthread.join();
    webflags[flagfeeding].store(0);
    kravikwebaudioclose();
    deviceopen = false;
}

bool stderrterminal() { return false; }

// The page passes the arguments in UTF-8 already.
void startprocess(int&, char**&) {}

void endprocess(int status) {
    // The callback reads the song and the back buffer: stop it first. The
    // runtime's exit then tells the page the status (web.js).
    audiostop();
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}
