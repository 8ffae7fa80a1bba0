#include "app/audio.h"

#include <atomic>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/globals.h"
#include "core/platform.h"
#include "screens/screens.h"
#include "song/midiread.h"
#include "song/synth.h"
#include "song/wav.h"

std::mutex loadscreenlock;

namespace {

// One break in the stream: from sample at on, the stream holds frame
// `frame` from its sample `within` on, then the frames after it (playing),
// or silence while the player is paused or loading (not playing).
struct soundmark {
    uint64_t at;
    int32_t frame;
    int32_t within;
    bool playing;
};

// The callback's own state, touched by the audio thread only (and by
// soundreset while no callback runs).
uint64_t streamed = 0;      // samples delivered so far
int32_t within = 0;         // samples of the frame at pos already delivered
bool playedbefore = false;  // whether the last callback streamed frames
bool fedbefore = false;     // whether any frame was streamed yet
int32_t lastframe = 0;      // pos as the last streaming callback left it
constexpr int timingwindow = 8;
uint64_t callcounter[timingwindow];  // counter at the start of the last callbacks
uint64_t callstream[timingwindow];   // samples delivered before each of them
uint64_t callcount = 0;

// Shared with the main thread. The callback must never wait for the main
// thread (a main thread held up while it had a lock would hold up the
// sound), so the callback writes without a lock and the main thread reads
// again whenever a write overlapped its read: clockversion is odd while
// the callback writes and moves on with every write. Every field is an
// atomic with the default, sequentially consistent order, which is what
// makes the versions bracket the writes.
struct sharedmark {
    std::atomic<uint64_t> at{0};
    std::atomic<int32_t> frame{0};
    std::atomic<int32_t> within{0};
    std::atomic<bool> playing{false};
};
constexpr int markring = 256;
std::atomic<uint64_t> clockversion{0};
sharedmark marks[markring];               // the last breaks, oldest overwritten
std::atomic<uint64_t> markcount{0};       // breaks ever noted
std::atomic<uint64_t> sharedstreamed{0};  // samples delivered so far
std::atomic<uint64_t> refcounter{0};      // the reference callback of the sound clock:
std::atomic<uint64_t> refstream{0};       // its counter and the samples before it
std::atomic<bool> haveref{false};

// The callback's side of the protocol around a write.
void beginwrite() { clockversion.fetch_add(1); }

void endwrite() { clockversion.fetch_add(1); }

// The main thread's own: the sound clock never runs backwards.
uint64_t lastheard = 0;

// The callback's working storage for synthesising the song's samples: of
// fixed size, so that nothing is allocated on the audio thread.
synthcontext audiocontext;

// Fills count samples of frame p from its sample `from` on, synthesised
// now, or silence where the frame lies outside the song. from + count
// never exceeds sampleframe, so a frame before the song is silence
// throughout.
void fillframe(int32_t p, int32_t from, size_t count, uint8_t* out) {
    const int64_t start = static_cast<int64_t>(p) * sampleframe + from;
    if (p < 0 || start < 0) {
        std::memset(out, 0, 2 * count);
        return;
    }
    songsamples16le(audiocontext, static_cast<uint64_t>(start), count, out);
}

// Notes a break for the sound clock at once, before pos moves past it, so
// that the main thread never sees pos ahead of the breaks. A second break
// at the same sample replaces the first (a frame refilled from a new
// position). Audio thread.
void notemark(soundmark m) {
    beginwrite();
    uint64_t n = markcount.load();
    if (n == 0 || marks[(n - 1) % markring].at.load() != m.at) {
        markcount.store(n + 1);
    } else {
        n -= 1;
    }
    sharedmark& slot = marks[n % markring];
    slot.at.store(m.at);
    slot.frame.store(m.frame);
    slot.within.store(m.within);
    slot.playing.store(m.playing);
    endwrite();
}

// Which of the recent callbacks came earliest relative to the stream: the
// device asks for samples as it needs them, and a callback can only come
// late, never early, so the earliest one dates the stream best.
int bestcallback() {
    const uint64_t n = callcount < timingwindow ? callcount : timingwindow;
    const uint64_t freq = cputimersecond ? cputimersecond : 1;
    int best = static_cast<int>((callcount - 1) % timingwindow);
    for (uint64_t k = 0; k < n; ++k) {
        const int i = static_cast<int>((callcount - 1 - k) % timingwindow);
        // Earlier means: counter - stream * freq / 48000 is smaller.
        const double lead = static_cast<double>(static_cast<int64_t>(callcounter[i] - callcounter[best])) -
                            static_cast<double>(static_cast<int64_t>(callstream[i] - callstream[best])) *
                                static_cast<double>(freq) / 48000.0;
        if (lead < 0) best = i;
    }
    return best;
}

// The audio rate meter: one stamp per sampleframe samples of the stream,
// each at the moment the device is due to reach it. Only the last 61
// stamps of a callback can count in the meter's window.
void meterframes(uint64_t counter, uint64_t from, size_t count) {
    const uint64_t frame = static_cast<uint64_t>(sampleframe);
    uint64_t first = from / frame + 1;  // the first boundary after from
    const uint64_t last = (from + count) / frame;
    if (last < first) return;
    if (last - first > 60) first = last - 60;
    const double tickspersample = static_cast<double>(cputimersecond) / 48000.0;
    for (uint64_t b = first; b <= last; ++b) {
        fpsupdateat(counter + static_cast<uint64_t>(static_cast<double>(b * frame - from) * tickspersample));
    }
}

}  // namespace

void SoundCallback(void*, uint8_t* stream, int len) {
    const uint64_t counter = readcounter();
    newframe = 1;
    if (loading.load() == 1) wakereader();
    const size_t count = static_cast<size_t>(len / 2);
    if (len % 2 != 0) stream[len - 1] = 0;
    meterframes(counter, streamed, count);

    const uint8_t phase = loading.load();
    const bool playing = phase == 0 && paused.load() == 0;
    if (!playing) {
        std::memset(stream, 0, 2 * count);
        if (playedbefore || streamed == 0) notemark({streamed, pos.load(), within, false});
        playedbefore = false;
    } else {
        // Stream frames from pos. A frame is entered where the last callback
        // left it, unless pos was moved meanwhile (a seek or rewind): then
        // the new frame is played from its start.
        int32_t p = pos.load();
        if (!fedbefore || p != lastframe) within = 0;
        if (!playedbefore || !fedbefore || p != lastframe) notemark({streamed, p, within, true});
        bool rewound = false;
        size_t done = 0;
        while (done < count) {
            size_t take = count - done;
            if (take > static_cast<size_t>(sampleframe - within)) take = static_cast<size_t>(sampleframe - within);
            fillframe(p, within, take, stream + 2 * done);
            if (within + static_cast<int32_t>(take) < sampleframe) {
                within += static_cast<int32_t>(take);
                done += take;
                break;
            }
            // Advance pos past the finished frame without losing a seek or
            // rewind made meanwhile: if pos changed since it was read, this
            // frame is dropped and the buffer goes on from the new position.
            int32_t seen = p;
            if (pos.compare_exchange_strong(seen, p + 1)) {
                p += 1;
                within = 0;
                done += take;
                continue;
            }
            p = seen;
            within = 0;
            if (paused.load() != 0) {
                // Rewound (or paused and moved): silence from here on, and
                // pos stays where the main thread put it.
                std::memset(stream + 2 * done, 0, 2 * (count - done));
                notemark({streamed + done, p, 0, false});
                done = count;
                lastframe = p;
                fedbefore = true;
                playedbefore = false;
                rewound = true;
                break;
            }
            notemark({streamed + done, p, 0, true});
        }
        if (!rewound) {
            lastframe = p;
            fedbefore = true;
            playedbefore = true;
        }
    }

    // A callback that comes later than the device could have waited for
    // it (the last buffer and the latency it held ahead, and half a buffer
    // for a device that paces itself by sleeping) means the device ran dry
    // or stalled: the stream's timing starts afresh from this callback.
    if (callcount > 0) {
        const int previous = static_cast<int>((callcount - 1) % timingwindow);
        const uint64_t last = streamed - callstream[previous];
        const double freq = static_cast<double>(cputimersecond);
        const double due = static_cast<double>(last + last / 2 + audiolatency()) * freq / 48000.0;
        if (static_cast<double>(counter - callcounter[previous]) > due) callcount = 0;
    }
    callcounter[callcount % timingwindow] = counter;
    callstream[callcount % timingwindow] = streamed;
    ++callcount;
    streamed += count;
    const int best = bestcallback();
    beginwrite();
    sharedstreamed.store(streamed);
    refcounter.store(callcounter[best]);
    refstream.store(callstream[best]);
    haveref.store(true);
    endwrite();

    if (phase != 0) {
        // Drawing and presenting happen under the lock, and loading is read
        // again inside it: once the main thread has taken the lock after
        // clearing loading, no loading screen can be drawn over its frames.
        std::lock_guard<std::mutex> guard(loadscreenlock);
        const uint8_t now = loading.load();
        if (now != 0) {
            if (now == 1) {
                loadrender();
            } else {
                load2render();
            }
            presentframe();
        }
    }
}

namespace {

soundmark readmark(uint64_t k) {
    const sharedmark& m = marks[k % markring];
    return {m.at.load(), m.frame.load(), m.within.load(), m.playing.load()};
}

// The sound clock from what the callback published, with heard at least
// `floor`. Main thread, inside a read of the protocol.
soundnow readclock(uint64_t now, uint64_t latency, uint64_t floor) {
    const uint64_t frame = static_cast<uint64_t>(sampleframe);
    const uint64_t count = markcount.load();
    if (count == 0) return {floor, pos.load(), 0};

    // Heard now: the reference callback's first sample was heard `latency`
    // samples after it came, and the device has played on since.
    uint64_t heard = floor;
    if (haveref.load()) {
        const double since = static_cast<double>(now - refcounter.load()) * 48000.0 /
                             static_cast<double>(cputimersecond ? cputimersecond : 1);
        const double estimate = static_cast<double>(refstream.load()) - static_cast<double>(latency) + since;
        heard = estimate <= 0 ? 0 : static_cast<uint64_t>(estimate);
        const uint64_t delivered = sharedstreamed.load();
        if (heard > delivered) heard = delivered;  // never ahead of what was delivered
        if (heard < floor) heard = floor;
    }

    // The last break at or before heard (the oldest kept one if all are
    // later, which the ring's length rules out in practice).
    const uint64_t kept = count < markring ? count : markring;
    uint64_t k = count - 1;
    soundmark m = readmark(k);
    while (k > count - kept && m.at > heard) m = readmark(--k);

    soundnow result{heard, 0, 0};
    if (m.playing) {
        const uint64_t into = static_cast<uint64_t>(m.within) + (heard >= m.at ? heard - m.at : 0);
        result.frame = m.frame + static_cast<int32_t>(into / frame);
        result.change = m.at + (into / frame + 1) * frame - static_cast<uint64_t>(m.within);
        if (k + 1 < count) {
            const uint64_t next = readmark(k + 1).at;
            if (next < result.change) result.change = next;
        }
        return result;
    }
    // Silence of a pause: the frame that sounds when play resumes, if that
    // is already queued, or else the one pos holds now.
    for (uint64_t j = k + 1; j < count; ++j) {
        const soundmark n = readmark(j);
        if (n.playing) {
            result.frame = n.frame;
            result.change = n.at;
            return result;
        }
    }
    result.frame = pos.load();
    return result;
}

}  // namespace

soundnow soundclock() {
    const uint64_t now = readcounter();
    const uint64_t latency = audiolatency();
    soundnow result;
    for (;;) {
        const uint64_t version = clockversion.load();
        if (version % 2 != 0) {
            std::this_thread::yield();
            continue;
        }
        result = readclock(now, latency, lastheard);
        if (clockversion.load() == version) break;
    }
    lastheard = result.heard;
    return result;
}

void soundreset() {
    streamed = 0;
    within = 0;
    playedbefore = false;
    fedbefore = false;
    lastframe = 0;
    callcount = 0;
    markcount = 0;
    sharedstreamed = 0;
    refcounter = 0;
    refstream = 0;
    haveref = false;
    lastheard = 0;
}
