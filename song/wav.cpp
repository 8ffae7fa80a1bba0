#include "song/wav.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/atomicfile.h"
#include "core/globals.h"
#include "core/platform.h"
#include "song/parallel.h"
#include "song/synth.h"

static void put32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

static void put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

static void put64(uint8_t* at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v));
    put32(at + 4, static_cast<uint32_t>(v >> 32));
}

// The format chunk: 16-bit PCM at 48000 Hz, of channels channels.
static void formatchunk(uint8_t* at, int channels) {
    const uint16_t frame = static_cast<uint16_t>(2 * channels);
    std::memcpy(at, "fmt ", 4);
    put32(at + 4, 16);
    put16(at + 8, 1);  // PCM
    put16(at + 10, static_cast<uint16_t>(channels));
    put32(at + 12, 48000);
    put32(at + 16, 48000u * frame);
    put16(at + 20, frame);
    put16(at + 22, 16);
}

size_t wavheader(uint64_t n, uint8_t* header, int channels) {
    const uint64_t data = 2 * static_cast<uint64_t>(channels) * n;
    if (data <= maxriffdata) {
        std::memcpy(header, "RIFF", 4);
        put32(header + 4, static_cast<uint32_t>(36 + data));
        std::memcpy(header + 8, "WAVE", 4);
        formatchunk(header + 12, channels);
        std::memcpy(header + 36, "data", 4);
        put32(header + 40, static_cast<uint32_t>(data));
        return riffheaderbytes;
    }
    // RF64: the 32-bit sizes say "see ds64", which holds them in 64 bits.
    std::memcpy(header, "RF64", 4);
    put32(header + 4, 0xFFFFFFFFu);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "ds64", 4);
    put32(header + 16, 28);
    put64(header + 20, rf64headerbytes - 8 + data);  // RIFF size
    put64(header + 28, data);                        // data size
    put64(header + 36, n);                           // sample count
    put32(header + 44, 0);                           // no table of other sizes
    formatchunk(header + 48, channels);
    std::memcpy(header + 72, "data", 4);
    put32(header + 76, 0xFFFFFFFFu);
    return rf64headerbytes;
}

uint64_t songsamplecount() { return songsamplestotal; }

void songsamples16le(synthcontext& c, uint64_t first, size_t count, uint8_t* out) {
    for (size_t done = 0; done < count;) {
        const size_t n = count - done < size_t(synthpiece) ? count - done : size_t(synthpiece);
        songsamples16(c, first + done, n, c.scaled);
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(out + 2 * done, c.scaled, 2 * n);
        } else {
            for (size_t i = 0; i < n; ++i) put16(out + 2 * (done + i), static_cast<uint16_t>(c.scaled[i]));
        }
        done += n;
    }
}

// The main thread's context.
static synthcontext maincontext;

void songsamples16le(uint64_t first, size_t count, uint8_t* out) { songsamples16le(maincontext, first, count, out); }

namespace {

// A WAV file, made on every thread and written in order. The file is cut
// into pieces of its bytes: the first block (the header and the first
// samples) alone, then pieces of exportpiecebytes (whole blocks); piece n
// is made into
// slot n % slots of a ring. Every thread takes the next piece while fewer
// than `slots` pieces wait to be written and makes it, outside the lock;
// the calling thread (index 0) writes the pieces in order, every piece
// ready after the next one with it as far as the ring runs on, and makes
// pieces itself: the next one when nobody has taken it, a later one while
// the next is being made and no helper is idle. The
// pieces lie on whole blocks of the file, in memory aligned as much, so
// that a file is written past the system's cache (writeuncached).
//
// A thread waits only for what another is about to do, and is woken by
// that change alone: the writer for the piece it writes next, which a
// helper is making (it is woken when that piece is ready); a helper for a
// free slot, which the writer frees (one helper woken per slot). A stop
// signal is seen by the writer between writes (what it waits for is
// always being made); the writer's end, a failed write or the exit handler
// wake every helper.
struct wavjob {
    std::FILE* file = nullptr;
    uint64_t total = 0;  // samples
    size_t header = 0;   // bytes of the header
    uint64_t bytes = 0;  // of the whole file
    uint64_t piece = 0;  // bytes per piece after the first
    uint64_t pieces = 0;
    uint64_t slots = 0;
    uint8_t headerbytes[rf64headerbytes];
    std::unique_ptr<uint8_t[]> storage;  // the ring, with room to align it
    uint8_t* ring = nullptr;             // slots x piece bytes
    std::unique_ptr<synthcontext[]> contexts;
    std::mutex lock;
    std::condition_variable made;   // the writer waits here for its next piece
    std::condition_variable freed;  // helpers wait here for a free slot
    uint64_t taken = 0;             // pieces handed out
    uint64_t written = 0;           // pieces written
    std::vector<uint64_t> ready;    // per slot: the number of the piece made in it, plus one
    bool writerwaits = false;       // the writer waits for piece `written`
    int32_t helperswait = 0;        // helpers waiting for a free slot
    bool ended = false;             // the writer is done (all written, failed or stopped)
    bool failed = false;            // a write failed
    std::atomic<bool> stop{false};  // the process is ending
};

static_assert(rf64headerbytes <= uncachedblock, "the header within the first block");

// Where piece n begins in the file.
uint64_t piecestart(const wavjob& job, uint64_t n) { return n == 0 ? 0 : uncachedblock + (n - 1) * job.piece; }

// Where piece n ends in the file.
uint64_t pieceend(const wavjob& job, uint64_t n) { return std::min(piecestart(job, n + 1), job.bytes); }

uint8_t* slotof(const wavjob& job, uint64_t n) { return job.ring + (n % job.slots) * job.piece; }

// The bytes of piece n, as the file holds them: the header, then the
// samples, 16 bits each, low byte first.
void makepiece(wavjob& job, synthcontext& c, uint64_t n) {
    uint8_t* into = slotof(job, n);
    const uint64_t start = piecestart(job, n);
    const uint64_t end = pieceend(job, n);
    uint64_t from = start;
    if (from < job.header) {
        const size_t head = static_cast<size_t>(std::min<uint64_t>(job.header, end) - from);
        std::memcpy(into, job.headerbytes + from, head);
        from += head;
    }
    if (from == end) return;
    // The header's length is even: every sample lies whole in one piece,
    // on an even offset.
    const size_t count = static_cast<size_t>((end - from) / 2);
    int16_t* samples = reinterpret_cast<int16_t*>(into + (from - start));
    songsamples16(c, (from - job.header) / 2, count, samples);
    if constexpr (std::endian::native != std::endian::little) {
        for (size_t i = 0; i < count; ++i) {
            const uint16_t v = static_cast<uint16_t>(samples[i]);
            samples[i] = static_cast<int16_t>(static_cast<uint16_t>(v >> 8 | v << 8));
        }
    }
}

// Takes the next piece when a slot is free, makes it with the lock let go
// and marks it ready; false when there is no room (or nothing left).
bool makenext(wavjob& job, synthcontext& c, std::unique_lock<std::mutex>& guard) {
    if (job.taken == job.pieces || job.taken - job.written == job.slots) return false;
    const uint64_t number = job.taken++;
    guard.unlock();
    makepiece(job, c, number);
    guard.lock();
    job.ready[number % job.slots] = number + 1;
    if (job.writerwaits && number == job.written) {
        guard.unlock();
        job.made.notify_one();
        guard.lock();
    }
    return true;
}

// The writer: the pieces in order, until all are written, a write fails or
// a stop arrives.
void wavwriter(wavjob& job) {
    synthcontext& c = job.contexts[0];
    std::unique_lock<std::mutex> guard(job.lock);
    for (;;) {
        // A stop signal ends the export between writes.
        if (job.failed || job.stop.load() || outputstop.load() != 0 || job.written == job.pieces) break;
        const uint64_t first = job.written;
        if (job.ready[first % job.slots] == first + 1) {
            // The next piece is made: write it, and the ready ones after
            // it up to the ring's end (the first block goes alone).
            uint64_t last = first + 1;
            while (first != 0 && last < job.pieces && last % job.slots != 0 && job.ready[last % job.slots] == last + 1)
                ++last;
            const size_t count = static_cast<size_t>(pieceend(job, last - 1) - piecestart(job, first));
            guard.unlock();
            const bool ok = writeuncached(job.file, slotof(job, first), count);
            guard.lock();
            job.failed = !ok;
            for (uint64_t n = first; n < last; ++n) job.ready[n % job.slots] = 0;
            job.written = last;
            // Slots are free: as many waiting helpers can make pieces.
            const uint64_t freed = last - first;
            if (job.helperswait > 0 && job.taken < job.pieces) {
                const bool all = freed >= static_cast<uint64_t>(job.helperswait);
                guard.unlock();
                if (all) {
                    job.freed.notify_all();
                } else {
                    for (uint64_t i = 0; i < freed; ++i) job.freed.notify_one();
                }
                guard.lock();
            }
            continue;
        }
        // The next piece not yet taken: make it. Being made, and no helper
        // idle: make a later one meanwhile.
        if ((job.taken == first || job.helperswait == 0) && makenext(job, c, guard)) continue;
        // The next piece is being made: its helper wakes this thread when
        // it is ready.
        job.writerwaits = true;
        job.made.wait(guard);
        job.writerwaits = false;
    }
    job.ended = true;
    guard.unlock();
    job.freed.notify_all();
}

void wavbody(int32_t index, void* context) {
    wavjob& job = *static_cast<wavjob*>(context);
    if (index == 0) {
        wavwriter(job);
        return;
    }
    synthcontext& c = job.contexts[static_cast<size_t>(index)];
    std::unique_lock<std::mutex> guard(job.lock);
    // A stop signal is left to the writer, which may be waiting for the
    // piece this helper takes next.
    while (!job.ended && !job.stop.load() && job.taken < job.pieces) {
        if (makenext(job, c, guard)) continue;
        // Every slot is taken: the writer frees slots as it writes.
        ++job.helperswait;
        job.freed.wait(guard);
        --job.helperswait;
    }
}

// The exit handler's stop: every waiting thread looks at it.
void wavwake(void* context) {
    wavjob& job = *static_cast<wavjob*>(context);
    { std::lock_guard<std::mutex> guard(job.lock); }
    job.made.notify_all();
    job.freed.notify_all();
}

}  // namespace

bool writewavstream(std::FILE* file) {
    wavjob job;
    job.total = songsamplecount();
    job.header = wavheader(job.total, job.headerbytes);
    job.bytes = job.header + 2 * job.total;
    if (job.total == 0) return std::fwrite(job.headerbytes, 1, job.header, file) == job.header;
    const int32_t threads = jobthreads();
    job.file = file;
    job.piece = exportpiecebytes(static_cast<uint64_t>(threads));
    job.pieces = job.bytes <= uncachedblock ? 1 : 2 + (job.bytes - uncachedblock - 1) / job.piece;
    job.slots = exportpiecesperthread * static_cast<uint64_t>(threads);
    const size_t ringbytes = static_cast<size_t>(job.slots * job.piece);
    job.storage.reset(new uint8_t[ringbytes + uncachedblock]);
    void* aligned = job.storage.get();
    size_t room = ringbytes + uncachedblock;
    job.ring = static_cast<uint8_t*>(std::align(uncachedblock, ringbytes, aligned, room));
    // Few page faults for the ring, and few pages for the disk to take.
    adviselargebuffer(job.ring, ringbytes);
    job.contexts.reset(new synthcontext[static_cast<size_t>(threads)]);
    job.ready.assign(job.slots, 0);
    runjob(threads, wavbody, &job, &job.stop, wavwake);
    return !job.failed && job.written == job.pieces && outputstop.load() == 0;
}

static bool writesamples(std::FILE* file, void*) { return writewavstream(file); }

bool writewav(const char* path) { return writefileatomic(path, writesamples, nullptr); }
