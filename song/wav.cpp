#include "song/wav.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "core/atomicfile.h"
#include "core/globals.h"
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

// The format chunk: 16-bit mono PCM at 48000 Hz.
static void formatchunk(uint8_t* at) {
    std::memcpy(at, "fmt ", 4);
    put32(at + 4, 16);
    put16(at + 8, 1);   // PCM
    put16(at + 10, 1);  // mono
    put32(at + 12, 48000);
    put32(at + 16, 96000);
    put16(at + 20, 2);
    put16(at + 22, 16);
}

size_t wavheader(uint64_t n, uint8_t* header) {
    const uint64_t data = 2 * n;
    if (data <= maxriffdata) {
        std::memcpy(header, "RIFF", 4);
        put32(header + 4, static_cast<uint32_t>(36 + data));
        std::memcpy(header + 8, "WAVE", 4);
        formatchunk(header + 12);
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
    formatchunk(header + 48);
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

// The samples of a WAV file, made on every thread and written in order:
// the file is cut into pieces of whole frames; each thread takes the next
// piece while fewer than `slots` pieces wait to be written, makes it into
// the slot of its number, and the calling thread (index 0) writes the
// pieces in order, making pieces itself while the next is not ready.
struct wavjob {
    std::FILE* file = nullptr;
    uint64_t total = 0;  // samples
    uint64_t piece = 0;  // samples per piece
    uint64_t pieces = 0;
    uint64_t slots = 0;
    std::unique_ptr<uint8_t[]> bytes;  // slots x piece samples
    std::unique_ptr<synthcontext[]> contexts;
    std::mutex lock;
    std::condition_variable changed;
    uint64_t taken = 0;             // pieces handed out
    uint64_t written = 0;           // pieces written
    std::vector<uint64_t> ready;    // per slot: the number of the piece made in it, plus one
    bool failed = false;            // a write failed
    std::atomic<bool> stop{false};  // the process is ending
};

void wavbody(int32_t index, void* context) {
    wavjob& job = *static_cast<wavjob*>(context);
    synthcontext& c = job.contexts[static_cast<size_t>(index)];
    std::unique_lock<std::mutex> guard(job.lock);
    for (;;) {
        // A stop signal ends the export between pieces.
        if (job.failed || job.stop.load() || outputstop.load() != 0 || job.written == job.pieces) break;
        const uint64_t slot = job.written % job.slots;
        if (index == 0 && job.ready[slot] == job.written + 1) {
            // The next piece is made: write it.
            const uint64_t at = job.written * job.piece;
            const size_t count = static_cast<size_t>(std::min(job.piece, job.total - at));
            const uint8_t* bytes = job.bytes.get() + 2 * slot * job.piece;
            guard.unlock();
            const bool ok = std::fwrite(bytes, 1, 2 * count, job.file) == 2 * count;
            guard.lock();
            job.failed = !ok;
            job.ready[slot] = 0;
            ++job.written;
            job.changed.notify_all();
            continue;
        }
        if (job.taken < job.pieces && job.taken - job.written < job.slots) {
            // Room for one more piece: make it.
            const uint64_t number = job.taken++;
            const uint64_t into = number % job.slots;
            const uint64_t at = number * job.piece;
            const size_t count = static_cast<size_t>(std::min(job.piece, job.total - at));
            guard.unlock();
            songsamples16le(c, at, count, job.bytes.get() + 2 * into * job.piece);
            guard.lock();
            job.ready[into] = number + 1;
            job.changed.notify_all();
            continue;
        }
        if (index != 0 && job.taken == job.pieces) break;
        // The stop flags are set without the lock: look again now and then.
        job.changed.wait_for(guard, std::chrono::milliseconds(20));
    }
}

}  // namespace

// Samples per piece of the file, and pieces in flight per thread.
static uint64_t wavpiece() { return std::max<uint64_t>(1, 65536 / static_cast<uint64_t>(sampleframe)) * sampleframe; }
static constexpr uint64_t wavslotsperthread = 2;

uint64_t wavworkingbytes(uint64_t threads) {
    return threads * (wavslotsperthread * 2 * wavpiece() + sizeof(synthcontext) + sizeof(uint64_t));
}

bool writewavstream(std::FILE* file) {
    const uint64_t total = songsamplecount();
    uint8_t header[rf64headerbytes];
    const size_t length = wavheader(total, header);
    if (std::fwrite(header, 1, length, file) != length) return false;
    if (total == 0) return true;
    wavjob job;
    const int32_t threads = jobthreads();
    job.file = file;
    job.total = total;
    job.piece = wavpiece();
    job.pieces = (total + job.piece - 1) / job.piece;
    job.slots = wavslotsperthread * static_cast<uint64_t>(threads);
    job.bytes.reset(new uint8_t[2 * job.slots * job.piece]);
    job.contexts.reset(new synthcontext[static_cast<size_t>(threads)]);
    job.ready.assign(job.slots, 0);
    runjob(threads, wavbody, &job, &job.stop);
    return !job.failed && job.written == job.pieces && outputstop.load() == 0;
}

static bool writesamples(std::FILE* file, void*) { return writewavstream(file); }

bool writewav(const char* path) { return writefileatomic(path, writesamples, nullptr); }
