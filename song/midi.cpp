// The MIDI file reader: walks the chunks of a Standard MIDI File from the
// first byte to the last, times every event through the tempo map, keeps the
// sounding notes in a table of 16 x 128 slots per track and adds each
// finished note to song.
//
// Files are read on every core (song/midischedule.h): tracks decoded in
// parallel, their notes added in the order of reading front to back, song
// sized once; black MIDI is first tried split in time, in slabs of frames
// (song/midisplit.h). The decoding is shared by every way of reading
// (song/mididecode.h). This file holds the entry points, the memory rule
// and the stream reader.
//
// The parallel reader plans from the chunk headers and so assumes that
// every track ends where its length says. A track whose meta data runs
// past its end moves the stream for everything after it; such a file goes
// through the stream reader, which reads front to back on one thread
// exactly as the format is read, bytes past the end of the file included.
// It too sizes song once: a first pass measures the song, a second adds
// the notes.
#include "song/midi.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "core/fileio.h"
#include "song/midiapply.h"
#include "song/mididecode.h"
#include "song/midischedule.h"
#include "song/synth.h"

std::atomic<uint64_t> maxbytes{0};
std::atomic<uint64_t> loadedbytes{0};
std::atomic<uint64_t> notes_{0};
uint16_t division = 0;

uint64_t memorylimit = 0;
std::atomic<uint64_t> streamreads{0};
bool streamreader = false;
uint64_t readholding = 0;
uint64_t readstaging = 0;
std::atomic<uint64_t> songreservations{0};

// ---------------------------------------------------------------------------
// The memory rule. A song of count frames holds its frames, and beside them
// whichever is larger: the working memory of its synthesis (no samples are
// kept), or the reader's work while it is read: the notes held back and
// what adding them takes, a thirty-second of the memory at most (64 MiB).
// The frames staged before song is sized are held only for songs far below
// the limit (at most a sixteenth of it each), so they never decide.

uint64_t songlimit() {
    if (memorylimit != 0) return memorylimit;
    const uint64_t physical = physicalmemory();
    return physical != 0 ? physical : std::numeric_limits<uint64_t>::max();
}

namespace {

uint64_t readingbytes(uint64_t limit) { return std::min<uint64_t>(uint64_t(64) << 20, limit / 32); }

// Half of it for the notes themselves.
uint64_t heldbudget(uint64_t limit) { return readingbytes(limit) / 2; }

}  // namespace

uint64_t heldlimit(uint64_t limit) {
    const uint64_t budget = heldbudget(limit);
    return readholding != 0 ? std::min(readholding, budget) : budget;
}

uint64_t staginglimit(uint64_t limit) {
    const uint64_t most = std::min<uint64_t>(uint64_t(256) << 20, limit / 16);
    return readstaging != 0 ? std::min(readstaging, most) : most;
}

uint64_t songbytes(uint64_t count, uint64_t limit) {
    const uint64_t beside = std::max(synthworkingbytes(), readingbytes(limit));
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    if (count > (most - beside) / sizeof(songframe)) return most;
    return count * sizeof(songframe) + beside;
}

uint64_t mostframes(uint64_t limit) {
    const uint64_t beside = std::max(synthworkingbytes(), readingbytes(limit));
    if (limit < beside) return 0;
    return (limit - beside) / sizeof(songframe);
}

bool songfits(double end, uint64_t limit, char* line) {
    const double frames = std::ceil(end);
    uint64_t count = 0;
    uint64_t need = std::numeric_limits<uint64_t>::max();
    if (frames < 1.8e19) {
        count = static_cast<uint64_t>(frames);
        need = songbytes(count, limit);
    }
    if (need <= limit) return true;
    if (count != 0) {
        formatline(line, linesize,
                   "kravik: %s: the song is too long to load: %llu frames would need %llu bytes of "
                   "memory, more than the %llu bytes available\n",
                   sourcename, static_cast<unsigned long long>(count), static_cast<unsigned long long>(need),
                   static_cast<unsigned long long>(limit));
    } else {
        formatline(line, linesize,
                   "kravik: %s: the song is too long to load: a note ends %.17g frames after the start, "
                   "more than any memory can hold\n",
                   sourcename, end);
    }
    return false;
}

namespace {

// ---------------------------------------------------------------------------
// The stream reader: one thread, front to back, every rule of the stream.

// A decoded block of notes is added before the parse goes on.
constexpr size_t streamblock = 8192;

// What one pass over the stream found.
struct streampass {
    int result = midiread;
    std::string line;
    uint64_t loaded = 0;  // loadedbytes at its end
    uint16_t ticksperquarter = 0;
    uint64_t accepted = 0;
    double maxend = 0;
};

// Reads the whole stream of size bytes: measuring (song untouched), or
// adding the notes to song, sized for them, and showing the counters.
void readstream(midistream& s, uint64_t size, bool adding, streampass& out) {
    tempoticks.assign(1, 0);
    tempovalues.assign(1, 333333);
    const uint64_t limit = songlimit();
    std::unique_ptr<trackstate> state(new trackstate);
    trackstate& t = *state;
    t.T = &tempoticks;
    t.M = &tempovalues;
    noteblocks held;
    held.emplace_back(adding ? streamblock + 16 * 128 : 0);
    framestore store;
    store.frames = song.data();
    uint64_t loaded = 0;
    uint64_t trackcount = 0;
    auto show = [adding, &loaded](uint64_t position) {
        loaded = position;
        if (adding) loadedbytes.store(position, std::memory_order_relaxed);
    };
    for (;;) {
        if (loaded >= size || size - loaded < 8) break;
        readhead(s, 8);
        const uint64_t D = loaded + 8;
        show(D);
        const uint64_t length = (uint64_t(s.head[4]) << 24) | (uint64_t(s.head[5]) << 16) | (uint64_t(s.head[6]) << 8) |
                                uint64_t(s.head[7]);
        if (std::memcmp(s.head, "MThd", 4) == 0 && length == 6) {
            if (size - D < 6) break;
            readhead(s, 6);
            out.ticksperquarter = static_cast<uint16_t>((s.head[4] << 8) | s.head[5]);
            show(D + 6);
        } else if (std::memcmp(s.head, "MTrk", 4) == 0) {
            if (out.ticksperquarter == 0) {
                char text[linesize];
                formatline(text, sizeof text,
                           "kravik: %s: not a playable MIDI file: track at offset %llu comes before a "
                           "header chunk that gives the time division\n",
                           sourcename, static_cast<unsigned long long>(D - 8));
                out.line = text;
                out.result = exitnotplayable;
                break;
            }
            const uint64_t L = length < size - D ? length : size - D;
            if (L > 0) {
                t.begin(D, L, trackcount == 0, out.ticksperquarter, limit);
                trackfound found;
                notesink<true> sink{t, found, adding ? &held[0] : nullptr, streamblock, 0, adding};
                int result;
                {
                    streamcursor in(s);
                    do {
                        result = parsetrack(in, t, sink);
                        sink.settle();
                        if (adding) {
                            applynotes(held, 0, INT64_MAX, store, true);
                            notes_.store(out.accepted + found.accepted, std::memory_order_relaxed);
                        }
                    } while (result == trackpaused);
                }
                out.accepted += found.accepted;
                out.maxend = std::max(out.maxend, found.maxend);
                if (result != midiread) {
                    loaded = t.position;
                    out.line = found.line;
                    out.result = result;
                    break;
                }
            }
            show(D + L);
            ++trackcount;
        } else {
            show(D + length);
            skipbytes(s, length);
        }
        if (s.failed) break;
    }
    out.loaded = loaded;
    if (s.failed && out.result == midiread) {
        char text[linesize];
        formatline(text, sizeof text, "kravik: %s: cannot read the file: %s\n", sourcename, std::strerror(s.error));
        out.line = text;
        out.result = exitcantread;
    }
}

// Puts the stream back at its first byte, as new.
bool rewindstream(midistream& s, const uint8_t* data, uint64_t size) {
    s.base = 0;
    s.ateof = false;
    s.failed = false;
    s.error = 0;
    std::memset(s.head, 0, sizeof s.head);
    s.headoffset = 0;
    if (!s.file) {
        s.begin = s.cur = data;
        s.end = data + size;
        return true;
    }
    if (!seekfile(s.file, 0)) return false;
    s.begin = s.cur = s.end = s.window.data();
    refill(s);
    return true;
}

// Reads the stream front to back: measured, then, song sized, read again
// into it.
int readsong(midistream& s, const uint8_t* data, uint64_t size) {
    streamreads.fetch_add(1);
    maxbytes.store(size, std::memory_order_relaxed);
    loadedbytes.store(0, std::memory_order_relaxed);
    notes_.store(0, std::memory_order_relaxed);
    division = 0;
    dropsong();
    streampass measured;
    readstream(s, size, false, measured);
    if (measured.result != midiread) {
        loadedbytes.store(measured.loaded, std::memory_order_relaxed);
        notes_.store(measured.accepted, std::memory_order_relaxed);
        division = measured.ticksperquarter;
        if (measured.result == exitnotplayable || measured.result == exittoolong || measured.result == exitcantread) {
            std::fputs(measured.line.c_str(), stderr);
        }
        return measured.result;
    }
    const uint64_t frames = measured.accepted > 0 ? static_cast<uint64_t>(ceilframe(measured.maxend)) : 0;
    if (!buildsong(frames)) return nomemory(frames);
    if (!rewindstream(s, data, size)) {
        dropsong();
        std::fprintf(stderr, "kravik: %s: cannot read the file: %s\n", sourcename, std::strerror(errno));
        return exitcantread;
    }
    streampass read;
    readstream(s, size, true, read);
    if (read.result != midiread) {
        // The same bytes read the same way: only a file changed under the
        // reader can get here.
        dropsong();
        if (read.line.empty()) return read.result;
        std::fputs(read.line.c_str(), stderr);
        return read.result;
    }
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    division = read.ticksperquarter;
    loadedbytes.store(read.loaded, std::memory_order_relaxed);
    notes_.store(read.accepted, std::memory_order_relaxed);
    finishsong();
    return midiread;
}

}  // namespace

int loadmidifile(const char* path) {
    sourcename = path;
    midistream s;
    s.file = openfile(path, "rb");
    if (!s.file) {
        std::fprintf(stderr, "kravik: %s: cannot open the file: %s\n", path, std::strerror(errno));
        return exitcantread;
    }
    // The window is our buffer; the stream needs none of its own.
    std::setvbuf(s.file, nullptr, _IONBF, 0);
    uint64_t size = 0;
    if (!filelength(s.file, size)) {
        std::fprintf(stderr, "kravik: %s: cannot read the file: %s\n", path, std::strerror(errno));
        return exitcantread;
    }
    // A first read at once, so that a path that opens but cannot be read
    // (a directory) is refused before anything else happens; the stream's
    // own window only when the file is read as a stream.
    s.window.resize(64);
    s.begin = s.cur = s.end = s.window.data();
    refill(s);
    if (s.failed) {
        std::fprintf(stderr, "kravik: %s: cannot read the file: %s\n", path, std::strerror(s.error));
        return exitcantread;
    }
    midisource src;
    src.path = path;
    src.size = size;
    const int result = streamreader ? readasstream : readparallel(src, s.file);
    if (result != readasstream) return result;
    s.window.resize(blocksize);
    if (!rewindstream(s, nullptr, size)) {
        std::fprintf(stderr, "kravik: %s: cannot read the file: %s\n", path, std::strerror(errno));
        return exitcantread;
    }
    return readsong(s, nullptr, size);
}

int loadmidimemory(const uint8_t* data, size_t size) {
    sourcename = "(memory)";
    midisource src;
    src.memory = data;
    src.size = size;
    const int result = streamreader ? readasstream : readparallel(src, nullptr);
    if (result != readasstream) return result;
    midistream s;
    rewindstream(s, data, size);
    return readsong(s, data, size);
}
