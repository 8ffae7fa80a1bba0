// The MIDI file reader: walks the chunks of a Standard MIDI File from the
// first byte to the last, times every event through the tempo map, keeps the
// sounding notes in a table of 16 x 128 slots per track and hands each
// finished note to song.
//
// Tracks are decoded on every core and applied to song in file order. A
// plan walks the chunk headers first. Then the first track, which builds
// the tempo map, is decoded; the later tracks, all timed by the finished
// map, are decoded in parallel. A decoder does not touch song: it records
// the additions each note makes (spreadnote), in blocks, and the main
// thread adds the blocks to song track by track, in the order the notes
// ended, so every sum rounds as it would on one core. Errors, counters and
// the tempo map's last tick are taken in the same order, so the first
// failure in the file wins, as it would reading front to back.
//
// The song's frames are sized once: while every block fits the look-ahead
// (about 2 million additions, 32 MiB) and takes less memory than twice the
// song's frames, nothing is applied until all tracks are decoded, and song
// is sized for its last note at once. A file with more notes (black MIDI,
// whose song is short for its notes) is applied as it is decoded, song
// growing in doubling steps, while the decoders run up to 16 million
// additions (256 MiB) ahead of the track being applied.
//
// The plan assumes that every track ends where its length says. A track
// whose meta data runs past its end moves the stream for everything after
// it, and a file that cannot be read part way has its own rules: either
// sends the whole file through the stream reader, which reads front to
// back on one thread exactly as the format is read, bytes past the end of
// the file included. So does a file whose tempo map's last entry would
// move the timing of later tracks (a first track without its end).
//
// The stream reader's bytes come through midistream, our own sequential
// reader: a file is read in large blocks into one window, bytes in memory
// are used in place, and the parser takes them one at a time from the
// window. A decoder reads its track through a window of its own.
#include "song/midi.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "core/fileio.h"
#include "core/globals.h"
#include "core/platform.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"

std::atomic<uint64_t> maxbytes{0};
std::atomic<uint64_t> loadedbytes{0};
std::atomic<uint64_t> notes_{0};
uint16_t division = 0;

uint64_t memorylimit = 0;
std::atomic<uint64_t> streamreads{0};
bool streamreader = false;
uint64_t readlookahead = 2u << 20;

namespace {

// Size of the read buffer and of the blocks in which skipped data is read.
constexpr uint64_t blocksize = 1048576;

// A sequential stream of bytes. cur..end is the part of the window not yet
// consumed; a file refills the window with one large read when it runs dry.
//
// Every read of the stream goes into one read buffer, and a read past the
// end delivers nothing and leaves that buffer as it was. So a byte read past
// the end is whatever the buffer's first byte last received, and a chunk
// header read there is made of the buffer's first eight bytes. head mirrors
// those first eight bytes; head[0] is brought up to date lazily: after
// single-byte reads it is the last byte consumed.
struct midistream {
    const uint8_t* cur = nullptr;
    const uint8_t* end = nullptr;
    const uint8_t* begin = nullptr;  // start of the window
    uint64_t base = 0;               // stream offset of begin
    std::FILE* file = nullptr;       // null when reading bytes in memory
    std::vector<uint8_t> window;
    bool ateof = false;   // nothing more will ever be delivered
    bool failed = false;  // a read reported an error
    int error = 0;        // errno of that error
    uint8_t head[8] = {};
    uint64_t headoffset = 0;  // stream offset where head[0] was last set

    midistream() = default;
    midistream(const midistream&) = delete;
    midistream& operator=(const midistream&) = delete;
    ~midistream() {
        if (file) std::fclose(file);
    }
};

uint64_t streamoffset(const midistream& s) { return s.base + static_cast<uint64_t>(s.cur - s.begin); }

// Brings a new window in; false when nothing more can be delivered.
bool refill(midistream& s) {
    if (s.ateof || !s.file) {
        s.ateof = true;
        return false;
    }
    const size_t n = std::fread(s.window.data(), 1, s.window.size(), s.file);
    if (n == 0) {
        if (std::ferror(s.file)) {
            s.failed = true;
            s.error = errno;
        }
        s.ateof = true;
        return false;
    }
    s.base += static_cast<uint64_t>(s.end - s.begin);
    s.begin = s.cur = s.window.data();
    s.end = s.begin + n;
    return true;
}

// The read buffer's first byte, as the reads so far left it.
void settlehead(midistream& s) {
    const uint64_t offset = streamoffset(s);
    if (offset != s.headoffset) {
        s.head[0] = s.cur[-1];
        s.headoffset = offset;
    }
}

uint8_t slowbyte(midistream& s) {
    if (refill(s)) return *s.cur++;
    settlehead(s);
    return s.head[0];
}

// The parser's hold on the stream: the window's cursor and end in local
// variables, so that they stay in registers across the byte loop, written
// back to the stream whenever the stream itself is used and when the
// parser lets go.
struct streamcursor {
    midistream& s;
    const uint8_t* cur;
    const uint8_t* end;

    explicit streamcursor(midistream& stream) : s(stream), cur(stream.cur), end(stream.end) {}
    streamcursor(const streamcursor&) = delete;
    streamcursor& operator=(const streamcursor&) = delete;
    ~streamcursor() { s.cur = cur; }

    // One byte of the stream.
    uint8_t next() {
        if (cur != end) [[likely]]
            return *cur++;
        s.cur = cur;
        const uint8_t b = slowbyte(s);
        cur = s.cur;
        end = s.end;
        return b;
    }

    void skip(uint64_t length);
};

// One read of n <= 8 bytes into the start of the read buffer (head).
void readhead(midistream& s, int n) {
    settlehead(s);
    int got = 0;
    while (got < n) {
        if (s.cur == s.end && !refill(s)) break;
        s.head[got++] = *s.cur++;
    }
    if (got > 0) s.headoffset = streamoffset(s);
}

// Reads len bytes and discards them, in blocks of at most blocksize. Once
// the stream has run dry, the remaining blocks deliver nothing, so any
// length is skipped in time bounded by the stream's size.
void skipbytes(midistream& s, uint64_t len) {
    settlehead(s);
    while (len > 0) {
        const uint64_t block = len < blocksize ? len : blocksize;
        uint64_t got = 0;
        while (got < block) {
            if (s.cur == s.end && !refill(s)) {
                if (got > 0) s.headoffset = streamoffset(s);
                return;
            }
            const uint64_t available = static_cast<uint64_t>(s.end - s.cur);
            const uint64_t take = available < block - got ? available : block - got;
            for (uint64_t i = got; i < 8 && i < got + take; ++i) s.head[i] = s.cur[i - got];
            s.cur += take;
            got += take;
        }
        s.headoffset = streamoffset(s);
        len -= block;
    }
}

void streamcursor::skip(uint64_t length) {
    s.cur = cur;
    skipbytes(s, length);
    cur = s.cur;
    end = s.end;
}

constexpr int exitcantread = 3;
constexpr int exitnotplayable = 4;
constexpr int exittoolong = 5;
// A decoder's results: a track paused at a block's end, and a track that
// must go through the stream reader.
constexpr int trackpaused = 1000;
constexpr int trackneedsstream = 1001;

const char* sourcename = "";  // the file's name, for the failure messages

uint64_t songlimit() {
    if (memorylimit != 0) return memorylimit;
    const uint64_t physical = physicalmemory();
    return physical != 0 ? physical : std::numeric_limits<uint64_t>::max();
}

// Bytes that a song of count frames takes: the frames and the working
// memory of its synthesis (no samples are kept), saturated at the largest
// 64-bit value.
uint64_t songbytes(uint64_t count) {
    const uint64_t working = synthworkingbytes();
    if (count > (std::numeric_limits<uint64_t>::max() - working) / sizeof(songframe)) {
        return std::numeric_limits<uint64_t>::max();
    }
    return count * sizeof(songframe) + working;
}

// The most frames a song may have within limit bytes.
uint64_t mostframes(uint64_t limit) {
    const uint64_t working = synthworkingbytes();
    if (limit < working) return 0;
    return (limit - working) / sizeof(songframe);
}

void formatline(char* line, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, size, format, args);
    va_end(args);
}

constexpr size_t linesize = 512;

// Whether a song whose last note ends at end (frames) fits in limit bytes;
// when it does not, the failure line goes into line.
bool songfits(double end, uint64_t limit, char* line) {
    const double frames = std::ceil(end);
    uint64_t count = 0;
    uint64_t need = std::numeric_limits<uint64_t>::max();
    if (frames < 1.8e19) {
        count = static_cast<uint64_t>(frames);
        need = songbytes(count);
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

inline void pump() {
    if (newframe.load(std::memory_order_relaxed)) {
        pumpmessage();
        newframe.store(0, std::memory_order_relaxed);
    }
}

inline uint64_t tempoproduct(uint64_t ticks, int32_t tempo) {
    return ticks * static_cast<uint64_t>(static_cast<int64_t>(tempo));
}

// One slot of the note table: a note that has begun and not yet ended. The
// note is kept as the event it will become, its end filled in when it ends.
struct noteslot {
    NoteEvent note;
    bool sounding;
};

// One track being parsed: where it lies, the parser's position and clock,
// and its note slots. A decoder may stop between events and go on later,
// perhaps on another thread.
struct trackstate {
    uint64_t D = 0;        // file offset of the track's data
    uint64_t L = 0;        // its length, L > 0
    uint64_t p = 0;        // position of the next byte within the track
    uint64_t tick = 0;     // sum of the delta times
    uint64_t elapsed = 0;  // microsecond-ticks since the track's start
    size_t segment = 0;    // tempo-map entry in force at tick
    uint8_t running = 0;   // running status
    bool first = false;    // the file's first track: it builds the tempo map
    double factor = 0;     // frames per microsecond-tick
    std::vector<uint64_t>* T = nullptr;
    std::vector<int32_t>* M = nullptr;
    double fitsupto = 0;    // the latest end known to fit in memory
    uint64_t position = 0;  // D + p at the start of the last event begun
    uint64_t limit = 0;     // memory a song may take
    fadecache cache;
    noteslot slots[16 * 128];

    void begin(uint64_t d, uint64_t l, bool isfirst, uint16_t ticksperquarter) {
        D = d;
        L = l;
        p = tick = elapsed = 0;
        position = 0;
        segment = 0;
        running = 0;
        first = isfirst;
        factor = static_cast<double>(framerate) / (static_cast<double>(ticksperquarter) * 1000000.0);
        fitsupto = 0;
        for (noteslot& slot : slots) slot.sounding = false;
    }
};

// Parses track t from where it stands. Returns midiread when the track's
// bytes are used up, trackpaused when the sink asks for a pause (between
// two events), else an exit status. The cursor gives the bytes, the sink
// takes the notes and the counters:
//   pause()          true to stop before the next event
//   top(position)    at every event's start, position = D + p
//   endnote(slot, now)     ends the note in a slot: 0 or an exit status
//   notplayable(byte, offset)  a data byte begins an event: the status 4
//   trackend(tick)   an end of track in a later track
template <class Cursor, class Sink>
int parsetrack(Cursor& in, trackstate& t, Sink& sink) {
    uint64_t p = t.p;
    uint64_t tick = t.tick;
    uint64_t elapsed = t.elapsed;
    size_t segment = t.segment;
    uint8_t running = t.running;
    const uint64_t D = t.D;
    const uint64_t L = t.L;
    const double factor = t.factor;
    const bool firsttrack = t.first;
    std::vector<uint64_t>& T = *t.T;
    std::vector<int32_t>& M = *t.M;
    noteslot* const slots = t.slots;
    // The start of the event being parsed, kept in t.position however the
    // parse ends, and the events parsed in this call.
    struct keeper {
        trackstate& t;
        uint64_t position;
        ~keeper() { t.position = position; }
    } eventtop{t, t.position};
    uint64_t events = 0;

    for (;;) {
        if (sink.pause(events)) {
            t.p = p;
            t.tick = tick;
            t.elapsed = elapsed;
            t.segment = segment;
            t.running = running;
            return trackpaused;
        }
        eventtop.position = D + p;
        ++events;
        sink.top(D + p);

        // Delta time; a byte that is the track's last is not used.
        uint64_t delta = 0;
        uint8_t b;
        do {
            b = in.next();
            if (p + 1 >= L) return midiread;
            ++p;
            delta = (delta << 7) | (b & 0x7F);
        } while (b & 0x80);

        // Advance the clock across any tempo changes on the way. A delta of
        // 0 adds nothing: a change it would cross lies at the current tick
        // (after every advance the next change lies beyond the tick, and
        // changes are only ever added at the tick or moved up to it), so
        // crossing it later gives the same sum.
        if (delta != 0) {
            const uint64_t next = tick + delta;
            const size_t n = T.size();
            if (segment + 1 < n && next >= T[segment + 1]) {
                elapsed += tempoproduct(T[segment + 1] - tick, M[segment]);
                ++segment;
                while (segment + 1 < n && next >= T[segment + 1]) {
                    elapsed += tempoproduct(T[segment + 1] - T[segment], M[segment]);
                    ++segment;
                }
                elapsed += tempoproduct(next - T[segment], M[segment]);
            } else {
                elapsed += tempoproduct(next - tick, M[segment]);
            }
            tick = next;
        }

        // The event's first byte.
        const uint64_t eventstart = p;
        b = in.next();
        if (p + 1 >= L) return midiread;
        ++p;
        uint8_t status = b;
        const bool isrunning = (b & 0x80) == 0;
        if (isrunning) {
            if (running == 0) return sink.notplayable(b, D + eventstart);
            status = running;
        }

        if (status < 0xF0) {
            running = status;
            // The first data byte: the byte itself under running status,
            // else the byte after the status, read without a bounds test.
            uint8_t data1 = b;
            if (!isrunning) {
                data1 = in.next();
                ++p;
            }
            const uint8_t kind = status >> 4;
            if (kind != 0xC && kind != 0xD) {
                if (p >= L) return midiread;
                const uint8_t data2 = in.next();
                ++p;
                const unsigned channel = status & 0x0F;
                if (kind == 0x9 && data2 != 0) {
                    noteslot& slot = slots[channel * 128 + (data1 & 0x7F)];
                    slot.sounding = true;
                    slot.note.start = static_cast<double>(elapsed) * factor;
                    slot.note.loudness = static_cast<float>(data2 * 0.0078125);
                    slot.note.key = data1 & 0x7F;
                    slot.note.drum = channel == 9 ? -1 : 0;
                } else if (kind == 0x8 || kind == 0x9) {
                    const int result =
                        sink.endnote(slots[channel * 128 + (data1 & 0x7F)], static_cast<double>(elapsed) * factor);
                    if (result != 0) return result;
                } else if (kind == 0xB && data1 == 0x7B) {
                    const double now = static_cast<double>(elapsed) * factor;
                    for (unsigned key = 0; key < 128; ++key) {
                        const int result = sink.endnote(slots[channel * 128 + key], now);
                        if (result != 0) return result;
                    }
                }
            }
        } else if (status == 0xF0) {
            running = 0xF0;
            // The byte after the status (or the data byte standing in its
            // place) is consumed unread; then the body runs up to and
            // including a byte with bit 7 set.
            if (!isrunning) {
                in.next();
                ++p;
            }
            while (p < L) {
                const uint8_t c = in.next();
                ++p;
                if (c & 0x80) break;
            }
        } else if (status == 0xFF) {
            running = 0xFF;
            uint8_t type = b;
            if (!isrunning) {
                type = in.next();
                if (p + 1 >= L) return midiread;
                ++p;
            }
            uint64_t length = 0;
            bool complete = false;
            while (p < L) {
                const uint8_t c = in.next();
                ++p;
                length = (length << 7) | (c & 0x7F);
                if ((c & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
            if (!complete) return midiread;
            if (type == 0x51 && length == 3) {
                const uint8_t t0 = in.next();
                const uint8_t t1 = in.next();
                const uint8_t t2 = in.next();
                p += 3;
                if (firsttrack) {
                    const int32_t tempo = (t0 << 16) | (t1 << 8) | t2;
                    if (T.back() == tick) {
                        M.back() = tempo;
                    } else {
                        T.push_back(tick);
                        M.push_back(tempo);
                    }
                }
            } else if (type == 0x2F && length == 0) {
                if (firsttrack) {
                    const int32_t last = M.back();
                    T.push_back(tick);
                    M.push_back(last);
                } else {
                    sink.trackend(tick);
                }
                const double now = static_cast<double>(elapsed) * factor;
                for (unsigned i = 0; i < 16 * 128; ++i) {
                    const int result = sink.endnote(slots[i], now);
                    if (result != 0) return result;
                }
            } else {
                // Consumed by its length, whatever the track's length says.
                in.skip(length);
                p += length;
            }
        } else {
            // Any other system message cannot be interpreted.
            return status;
        }

        if (p >= L) return midiread;
    }
}

// ---------------------------------------------------------------------------
// The stream reader: one thread, front to back, every rule of the stream.

// The stream reader's sink: counters, message pump and notes straight into
// song, failures printed at once.
struct streamsink {
    trackstate& t;
    uint64_t limit;

    bool pause(uint64_t) { return false; }
    void top(uint64_t position) {
        pump();
        loadedbytes.store(position, std::memory_order_relaxed);
    }
    int notplayable(uint8_t b, uint64_t offset) {
        std::fprintf(stderr,
                     "kravik: %s: not a playable MIDI file: data byte 0x%02X at offset %llu begins an "
                     "event, but the track has no running status yet\n",
                     sourcename, b, static_cast<unsigned long long>(offset));
        return exitnotplayable;
    }
    void trackend(uint64_t tick) {
        if (tempoticks.back() < tick) tempoticks.back() = tick;
    }
    // Ends the note in a slot at time now (video frames). 0, or the exit
    // status when the song would not fit in memory.
    int endnote(noteslot& slot, double now) {
        if (!slot.sounding) return 0;
        slot.sounding = false;
        // Only a note that will be placed can lengthen song. Room is made
        // ahead, twice the old, never more than the memory allows.
        if (now > static_cast<double>(song.size()) && slot.note.drum >= 0 && slot.note.start < now) {
            char line[linesize];
            if (!songfits(now, limit, line)) {
                std::fputs(line, stderr);
                return exittoolong;
            }
            const uint64_t count = static_cast<uint64_t>(std::ceil(now));
            if (count > song.capacity()) {
                const uint64_t room = std::min<uint64_t>(2 * static_cast<uint64_t>(song.capacity()), mostframes(limit));
                song.reserve(static_cast<size_t>(std::max(room, count)));
            }
        }
        slot.note.end = now;
        if (processNoteEvent(slot.note)) {
            notes_.store(notes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }
        return 0;
    }
};

// Reads the whole stream of size bytes; finishsong runs when it was read.
int readsong(midistream& s, uint64_t size) {
    streamreads.fetch_add(1);
    maxbytes.store(size, std::memory_order_relaxed);
    loadedbytes.store(0, std::memory_order_relaxed);
    notes_.store(0, std::memory_order_relaxed);
    division = 0;
    tempoticks.assign(1, 0);
    tempovalues.assign(1, 333333);
    song.clear();
    uint64_t trackcount = 0;
    std::vector<trackstate> state(1);
    trackstate& t = state[0];
    t.T = &tempoticks;
    t.M = &tempovalues;
    streamsink sink{t, songlimit()};

    for (;;) {
        const uint64_t loaded = loadedbytes.load(std::memory_order_relaxed);
        if (loaded >= size || size - loaded < 8) break;
        readhead(s, 8);
        const uint64_t D = loaded + 8;
        loadedbytes.store(D, std::memory_order_relaxed);
        const uint64_t length = (uint64_t(s.head[4]) << 24) | (uint64_t(s.head[5]) << 16) | (uint64_t(s.head[6]) << 8) |
                                uint64_t(s.head[7]);
        if (std::memcmp(s.head, "MThd", 4) == 0 && length == 6) {
            if (size - D < 6) break;
            readhead(s, 6);
            division = static_cast<uint16_t>((s.head[4] << 8) | s.head[5]);
            loadedbytes.store(D + 6, std::memory_order_relaxed);
        } else if (std::memcmp(s.head, "MTrk", 4) == 0) {
            if (division == 0) {
                std::fprintf(stderr,
                             "kravik: %s: not a playable MIDI file: track at offset %llu comes before a "
                             "header chunk that gives the time division\n",
                             sourcename, static_cast<unsigned long long>(loaded));
                return exitnotplayable;
            }
            const uint64_t L = length < size - D ? length : size - D;
            if (L > 0) {
                t.begin(D, L, trackcount == 0, division);
                t.limit = sink.limit;
                streamcursor in(s);
                const int result = parsetrack(in, t, sink);
                if (result != midiread) return result;
            }
            loadedbytes.store(D + L, std::memory_order_relaxed);
            ++trackcount;
        } else {
            loadedbytes.store(D + length, std::memory_order_relaxed);
            skipbytes(s, length);
        }
        if (s.failed) break;
    }
    if (s.failed) {
        std::fprintf(stderr, "kravik: %s: cannot read the file: %s\n", sourcename, std::strerror(s.error));
        return exitcantread;
    }
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    finishsong();
    return midiread;
}

// ---------------------------------------------------------------------------
// The parallel reader.

// Where the bytes are: in memory, or in the named file.
struct midisource {
    const uint8_t* memory = nullptr;
    const char* path = nullptr;
    uint64_t size = 0;
};

// Reads n bytes at offset from the source into out; false when they cannot
// all be read.
bool readat(const midisource& src, std::FILE* file, uint64_t offset, uint8_t* out, size_t n) {
    if (offset > src.size || n > src.size - offset) return false;
    if (src.memory) {
        std::memcpy(out, src.memory + offset, n);
        return true;
    }
    if (!seekfile(file, offset)) return false;
    return std::fread(out, 1, n, file) == n;
}

// A decoder's view of its track: the bytes D .. D + L only. Asking for more
// (meta data running past the track) marks the track for the stream reader.
struct trackcursor {
    const uint8_t* cur = nullptr;
    const uint8_t* end = nullptr;
    uint64_t next_ = 0;  // file offset of the first byte not yet in the window
    uint64_t last = 0;   // file offset just past the track
    std::vector<uint8_t> window;
    const midisource* src = nullptr;
    std::FILE* file = nullptr;  // the decoding thread's own
    bool overran = false;       // the track needs bytes beyond its length
    bool failed = false;        // a read failed or came short

    uint8_t next() {
        if (cur != end) [[likely]]
            return *cur++;
        return slownext();
    }
    uint8_t slownext() {
        if (!load()) return 0;
        return *cur++;
    }
    // Brings the next window in; false (and marked) when nothing is left.
    bool load() {
        if (next_ >= last) {
            overran = true;
            cur = end = nullptr;
            return false;
        }
        if (src->memory) {
            cur = src->memory + next_;
            end = src->memory + last;
            next_ = last;
            return true;
        }
        const uint64_t n = std::min<uint64_t>(last - next_, window.size());
        if (!readat(*src, file, next_, window.data(), static_cast<size_t>(n))) {
            failed = true;
            cur = end = nullptr;
            return false;
        }
        cur = window.data();
        end = cur + n;
        next_ += n;
        return true;
    }
    void skip(uint64_t length) {
        const uint64_t here = static_cast<uint64_t>(end - cur);
        if (length <= here) {
            cur += length;
            return;
        }
        length -= here;
        cur = end;
        if (length > last - next_) {
            overran = true;
            next_ = last;
            return;
        }
        next_ += length;
    }
};

// The parser's hold on a trackcursor: the window's cursor and end in local
// variables, so that they stay in registers across the byte loop (nothing
// the parser calls sees this object), written back when the window runs
// dry and when the parser lets go.
struct localcursor {
    trackcursor& c;
    const uint8_t* cur;
    const uint8_t* end;

    explicit localcursor(trackcursor& cursor) : c(cursor), cur(cursor.cur), end(cursor.end) {}
    localcursor(const localcursor&) = delete;
    localcursor& operator=(const localcursor&) = delete;
    void release() { c.cur = cur; }

    uint8_t next() {
        if (cur != end) [[likely]]
            return *cur++;
        c.cur = cur;
        const uint8_t b = c.slownext();
        cur = c.cur;
        end = c.end;
        return b;
    }
    void skip(uint64_t length) {
        c.cur = cur;
        c.skip(length);
        cur = c.cur;
        end = c.end;
    }
};

// Additions a block holds before the decoder pauses, and blocks queued for
// the track being applied (readlookahead bounds the additions queued in
// all blocks while song is not yet sized, and streamahead times it ahead of
// that track once it is).
constexpr size_t blockadditions = 32768;
constexpr size_t currentblocks = 32;
constexpr uint64_t blockevents = 1u << 20;
constexpr uint64_t streamahead = 8;

// A piece of a decoded track.
struct noteblock {
    std::vector<songaddition> additions;
    uint64_t notes = 0;     // accepted notes
    uint64_t frames = 0;    // frames song needs for them
    uint64_t position = 0;  // loadedbytes once they are applied
};

// One track chunk of the plan and what its decoding found.
struct trackjob {
    uint64_t D = 0;
    uint64_t L = 0;
    uint16_t ticksperquarter = 0;
    bool first = false;
    trackstate* state = nullptr;  // while being decoded
    trackcursor cursor;
    bool claimed = false;
    bool decoded = false;
    std::vector<noteblock*> blocks;
    size_t applied = 0;         // blocks already added to song
    int result = midiread;      // once decoded: midiread or an exit status
    uint64_t failposition = 0;  // loadedbytes at a failure
    std::vector<char> line;     // the failure's message
    bool trackends = false;     // end-of-track events met (later tracks)
    uint64_t trackendtick = 0;  // the largest tick of those
};

// The shared state of one parallel read.
struct readjob {
    midisource src;
    std::vector<trackjob> tracks;
    uint64_t finalposition = 0;  // loadedbytes after the last chunk
    uint16_t finaldivision = 0;  // division after the last chunk
    int finalresult = midiread;  // the plan's own failure after the tracks
    char finalline[linesize] = {};
    uint64_t limit = 0;

    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> stop{false};
    size_t current = 0;     // track being applied
    size_t undecoded = 0;   // first track not yet decoded
    uint64_t queued = 0;    // additions in blocks not yet applied
    bool sized = false;     // song sized: blocks are being applied
    bool mapready = false;  // the first track is decoded: the map is final
    bool needsstream = false;
    uint64_t frames = 0;      // frames the decoded notes need
    std::vector<uint64_t> T;  // the tempo map that times the later tracks
    std::vector<int32_t> M;
    std::vector<noteblock*> spare;
    std::vector<std::vector<trackstate>> states;  // trackstates, reused
    std::vector<trackstate*> freestates;
};

// A decoder's sink: notes become additions in the current block, failures
// are kept for the moment the track is applied.
struct decodesink {
    trackjob& job;
    trackstate& t;
    noteblock* block;

    // A block ends after so many additions, or so many events without
    // notes, so that a decoder hears a stop soon.
    bool pause(uint64_t events) { return block->additions.size() >= blockadditions || events >= blockevents; }
    void top(uint64_t) {}
    int fail(int status, const char* text) {
        job.line.assign(text, text + std::strlen(text) + 1);
        return status;
    }
    int notplayable(uint8_t b, uint64_t offset) {
        char text[linesize];
        formatline(text, sizeof text,
                   "kravik: %s: not a playable MIDI file: data byte 0x%02X at offset %llu begins an event, but "
                   "the track has no running status yet\n",
                   sourcename, b, static_cast<unsigned long long>(offset));
        return fail(exitnotplayable, text);
    }
    void trackend(uint64_t tick) {
        if (!job.trackends || job.trackendtick < tick) job.trackendtick = tick;
        job.trackends = true;
    }
    int endnote(noteslot& slot, double now) {
        if (!slot.sounding) return 0;
        slot.sounding = false;
        if (now > t.fitsupto && slot.note.drum >= 0 && slot.note.start < now) {
            char text[linesize];
            if (!songfits(now, t.limit, text)) return fail(exittoolong, text);
            t.fitsupto = now;
        }
        slot.note.end = now;
        if (!acceptednote(slot.note)) return 0;
        block->notes += 1;
        const uint64_t frames = static_cast<uint64_t>(ceilframe(now));
        if (frames > block->frames) block->frames = frames;
        const uint64_t key = static_cast<uint64_t>(slot.note.key) << 1;
        std::vector<songaddition>& out = block->additions;
        spreadnote(slot.note, fadefactor, t.cache, [&out, key](int64_t frame, double value, bool first) {
            out.push_back(songaddition{static_cast<uint64_t>(frame) << 8 | key | (first ? 1u : 0u), value});
        });
        return 0;
    }
};

// Walks the chunk headers as the stream reader would, given that every
// track ends where its length says. False when the file cannot be read.
bool plan(readjob& job, std::FILE* file) {
    const uint64_t size = job.src.size;
    uint64_t loaded = 0;
    uint16_t ticksperquarter = 0;
    uint64_t trackcount = 0;
    uint8_t head[8];
    for (;;) {
        if (loaded >= size || size - loaded < 8) break;
        if (!readat(job.src, file, loaded, head, 8)) return false;
        const uint64_t D = loaded + 8;
        const uint64_t length =
            (uint64_t(head[4]) << 24) | (uint64_t(head[5]) << 16) | (uint64_t(head[6]) << 8) | uint64_t(head[7]);
        if (std::memcmp(head, "MThd", 4) == 0 && length == 6) {
            if (size - D < 6) {
                loaded = D;
                break;
            }
            uint8_t data[6];
            if (!readat(job.src, file, D, data, 6)) return false;
            ticksperquarter = static_cast<uint16_t>((data[4] << 8) | data[5]);
            loaded = D + 6;
        } else if (std::memcmp(head, "MTrk", 4) == 0) {
            if (ticksperquarter == 0) {
                job.finalresult = exitnotplayable;
                formatline(job.finalline, linesize,
                           "kravik: %s: not a playable MIDI file: track at offset %llu comes before a header chunk "
                           "that gives the time division\n",
                           sourcename, static_cast<unsigned long long>(loaded));
                loaded = D;
                break;
            }
            trackjob track;
            track.D = D;
            track.L = length < size - D ? length : size - D;
            track.ticksperquarter = ticksperquarter;
            track.first = trackcount == 0;
            track.decoded = track.L == 0;
            job.tracks.push_back(std::move(track));
            loaded = D + job.tracks.back().L;
            ++trackcount;
        } else {
            loaded = D + length;
        }
    }
    job.finalposition = loaded;
    job.finaldivision = ticksperquarter;
    return true;
}

noteblock* takeblock(readjob& job) {
    if (job.spare.empty()) {
        noteblock* block = new noteblock;
        block->additions.reserve(blockadditions + 4096);
        return block;
    }
    noteblock* block = job.spare.back();
    job.spare.pop_back();
    block->additions.clear();
    block->notes = block->frames = block->position = 0;
    return block;
}

trackstate* takestate(readjob& job) {
    if (job.freestates.empty()) {
        job.states.emplace_back(1);
        return &job.states.back()[0];
    }
    trackstate* t = job.freestates.back();
    job.freestates.pop_back();
    return t;
}

// A track a decoder may take now, or tracks.size(). Under the lock.
size_t claimable(readjob& job) {
    for (size_t i = job.undecoded; i < job.tracks.size(); ++i) {
        trackjob& track = job.tracks[i];
        if (track.claimed || track.decoded) continue;
        if (!track.first && !job.mapready) return job.tracks.size();
        const size_t waiting = track.blocks.size() - track.applied;
        if (job.sized && i == job.current) {
            if (waiting < currentblocks) return i;
            continue;
        }
        // Before song is sized, the look-ahead bounds what is held back.
        // Once blocks are being added, the decoders may run further ahead:
        // a track is decoded by one thread at a time, so the other cores
        // stay busy only while they may decode a whole later track (a
        // track of black MIDI is millions of additions) before the current
        // one is done.
        if (job.queued < (job.sized ? streamahead * readlookahead : readlookahead)) {
            return i;
        }
        // Later tracks come after this one: none may go further ahead.
        return job.tracks.size();
    }
    return job.tracks.size();
}

// Decodes one block of track i, claimed by this thread, and hands it over.
// Called with the lock held; unlocks while decoding.
void decodeblock(readjob& job, size_t i, std::FILE* file, std::unique_lock<std::mutex>& held) {
    trackjob& track = job.tracks[i];
    track.claimed = true;
    if (!track.state) {
        track.state = takestate(job);
        track.state->begin(track.D, track.L, track.first, track.ticksperquarter);
        track.state->limit = job.limit;
        // Every note ending up to the most frames the memory holds fits.
        track.state->fitsupto = static_cast<double>(mostframes(job.limit));
        track.state->T = track.first ? &tempoticks : &job.T;
        track.state->M = track.first ? &tempovalues : &job.M;
        track.cursor.src = &job.src;
        track.cursor.next_ = track.D;
        track.cursor.last = track.D + track.L;
        if (!job.src.memory) track.cursor.window.resize(static_cast<size_t>(std::min<uint64_t>(track.L, blocksize)));
    }
    noteblock* block = takeblock(job);
    held.unlock();

    trackstate& t = *track.state;
    track.cursor.file = file;
    decodesink sink{track, t, block};
    localcursor in(track.cursor);
    int result = parsetrack(in, t, sink);
    in.release();
    block->position = t.position;
    if (result != trackpaused && result != midiread) track.failposition = t.position;
    if (track.cursor.overran || track.cursor.failed) result = trackneedsstream;

    held.lock();
    track.claimed = false;
    job.queued += block->additions.size();
    job.frames = std::max(job.frames, block->frames);
    track.blocks.push_back(block);
    if (result != trackpaused) {
        track.decoded = true;
        track.result = result;
        track.cursor.window = std::vector<uint8_t>();
        job.freestates.push_back(track.state);
        track.state = nullptr;
        while (job.undecoded < job.tracks.size() && job.tracks[job.undecoded].decoded) ++job.undecoded;
        if (track.first) {
            // The map is final. Later tracks move its last tick up to their
            // own ends; that changes their timing only when the last entry's
            // tempo differs from the one before it.
            const size_t n = tempoticks.size();
            if (n >= 2 && tempovalues[n - 1] != tempovalues[n - 2]) {
                for (size_t k = i + 1; k < job.tracks.size(); ++k) {
                    if (job.tracks[k].L > 0) job.needsstream = true;
                }
            }
            job.T = tempoticks;
            job.M = tempovalues;
            job.mapready = true;
        }
    }
    job.wake.notify_all();
}

void decodebody(int32_t, void* context) {
    readjob& job = *static_cast<readjob*>(context);
    std::FILE* file = nullptr;
    if (!job.src.memory) {
        file = openfile(job.src.path, "rb");
        if (!file) return;  // the others do the work
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    std::unique_lock<std::mutex> held(job.lock);
    while (!job.stop.load()) {
        const size_t i = claimable(job);
        if (i < job.tracks.size()) {
            decodeblock(job, i, file, held);
        } else {
            job.wake.wait_for(held, std::chrono::milliseconds(20));
        }
    }
    held.unlock();
    if (file) std::fclose(file);
}

// What the main thread's part of a parallel read found.
struct readoutcome {
    readjob* job;
    std::FILE* file;  // the main thread's handle on the file
    int result = midiread;
    bool needsstream = false;
};

// Makes song hold frames frames, in room sized ahead.
void growsong(uint64_t frames, uint64_t limit) {
    if (frames <= song.size()) return;
    if (frames > song.capacity()) {
        const uint64_t room = std::min<uint64_t>(2 * static_cast<uint64_t>(song.capacity()), mostframes(limit));
        song.reserve(static_cast<size_t>(std::max(room, frames)));
    }
    song.resize(static_cast<size_t>(frames), blanksongframe);
}

// The main thread: pumps window messages, decodes when it has nothing else
// to do, sizes song and adds the blocks to it in file order.
void mainbody(int32_t, void* context) {
    readoutcome& outcome = *static_cast<readoutcome*>(context);
    readjob& job = *outcome.job;
    uint64_t shown = 0;  // loadedbytes, only ever raised while reading
    auto show = [&shown](uint64_t position) {
        if (position > shown) {
            shown = position;
            loadedbytes.store(position, std::memory_order_relaxed);
        }
    };
    std::unique_lock<std::mutex> held(job.lock);
    for (;;) {
        held.unlock();
        pump();
        held.lock();
        if (job.needsstream) {
            outcome.needsstream = true;
            break;
        }
        if (!job.sized) {
            // Nothing is applied before song is sized: once every track up
            // to the first failure is decoded, or the look-ahead is full.
            size_t i = job.undecoded;
            bool ready = job.undecoded == job.tracks.size();
            for (size_t k = 0; k < job.undecoded && !ready; ++k) ready = job.tracks[k].result != midiread;
            // Meanwhile the count shows the tracks decoded so far.
            if (job.undecoded > 0) show(job.tracks[job.undecoded - 1].D + job.tracks[job.undecoded - 1].L);
            // Holding the notes back costs fresh memory; it is worth it
            // only while it is small beside the song it saves a copy of.
            const bool costly = job.queued >= (uint64_t(1) << 16) &&
                                job.queued * sizeof(songaddition) > 2 * job.frames * sizeof(songframe);
            if (ready || costly || job.queued >= readlookahead) {
                uint64_t frames = 0;
                // When the look-ahead filled before every track was decoded,
                // the song goes on past the frames seen so far: a track
                // decoded in part is taken to go on as it began, so that a
                // long song is not grown and copied twice or more on the way.
                uint64_t guess = 0;
                for (size_t k = 0; k < job.tracks.size(); ++k) {
                    const trackjob& track = job.tracks[k];
                    uint64_t trackframes = 0;
                    for (const noteblock* block : track.blocks) trackframes = std::max(trackframes, block->frames);
                    frames = std::max(frames, trackframes);
                    if (!track.decoded && !track.blocks.empty() && track.blocks.back()->position > track.D) {
                        const double done = static_cast<double>(track.blocks.back()->position - track.D);
                        const double whole = static_cast<double>(trackframes) * static_cast<double>(track.L) / done;
                        const uint64_t most = whole < 1e18 ? static_cast<uint64_t>(whole) : uint64_t(1) << 60;
                        guess = std::max(guess, most);
                    }
                    if (k < i && track.result != midiread) break;
                }
                guess = std::min({guess, 4 * frames, mostframes(job.limit), uint64_t(song.max_size())});
                job.sized = true;
                held.unlock();
                if (frames > song.capacity()) song.reserve(static_cast<size_t>(frames));
                if (guess > song.capacity()) {
                    try {
                        song.reserve(static_cast<size_t>(guess));
                    } catch (const std::bad_alloc&) {
                        // Only a guess: the song grows as it needs to.
                    }
                }
                held.lock();
                job.wake.notify_all();
                continue;
            }
        } else if (job.current < job.tracks.size()) {
            trackjob& track = job.tracks[job.current];
            if (track.applied < track.blocks.size()) {
                noteblock* block = track.blocks[track.applied];
                held.unlock();
                growsong(block->frames, job.limit);
                applyadditions(block->additions.data(), block->additions.size(), song.data());
                notes_.store(notes_.load(std::memory_order_relaxed) + block->notes, std::memory_order_relaxed);
                show(block->position);
                held.lock();
                track.applied += 1;
                job.queued -= block->additions.size();
                job.spare.push_back(block);
                track.blocks[track.applied - 1] = nullptr;
                job.wake.notify_all();
                continue;
            }
            if (track.decoded) {
                if (track.result == trackneedsstream) {
                    outcome.needsstream = true;
                    break;
                }
                if (track.result != midiread) {
                    loadedbytes.store(track.failposition, std::memory_order_relaxed);
                    division = track.ticksperquarter;
                    outcome.result = track.result;
                    if (track.result == exitnotplayable || track.result == exittoolong) {
                        std::fputs(track.line.data(), stderr);
                    }
                    break;
                }
                if (track.trackends && tempoticks.back() < track.trackendtick) tempoticks.back() = track.trackendtick;
                show(track.D + track.L);
                track.blocks = std::vector<noteblock*>();
                job.current += 1;
                continue;
            }
        } else {
            // Every track applied: what the plan found after them.
            loadedbytes.store(job.finalposition, std::memory_order_relaxed);
            division = job.finaldivision;
            outcome.result = job.finalresult;
            if (job.finalresult != midiread) std::fputs(job.finalline, stderr);
            break;
        }
        const size_t i = claimable(job);
        if (i < job.tracks.size()) {
            decodeblock(job, i, outcome.file, held);
        } else {
            job.wake.wait_for(held, std::chrono::milliseconds(2));
        }
    }
    job.stop.store(true);
    job.wake.notify_all();
}

void jobbody(int32_t index, void* context) {
    readoutcome& outcome = *static_cast<readoutcome*>(context);
    if (index == 0) {
        mainbody(0, context);
    } else {
        decodebody(index, outcome.job);
    }
}

// Reads the source on every core; trackneedsstream when it must go through
// the stream reader instead. file is the main thread's handle on a file.
int readparallel(const midisource& src, std::FILE* file) {
    maxbytes.store(src.size, std::memory_order_relaxed);
    loadedbytes.store(0, std::memory_order_relaxed);
    notes_.store(0, std::memory_order_relaxed);
    division = 0;
    tempoticks.assign(1, 0);
    tempovalues.assign(1, 333333);
    song.clear();

    readjob job;
    job.src = src;
    job.limit = songlimit();
    if (!plan(job, file)) return trackneedsstream;
    job.mapready = job.tracks.empty() || !job.tracks[0].first || job.tracks[0].decoded;
    while (job.undecoded < job.tracks.size() && job.tracks[job.undecoded].decoded) ++job.undecoded;
    readoutcome outcome{&job, file};
    struct cleanup {
        readjob& job;
        ~cleanup() {
            for (trackjob& track : job.tracks) {
                for (noteblock* block : track.blocks) delete block;
            }
            for (noteblock* block : job.spare) delete block;
        }
    } release{job};
    runjob(jobthreads(), jobbody, &outcome, &job.stop);
    if (outcome.needsstream) return trackneedsstream;
    if (outcome.result != midiread) return outcome.result;
    // A guess at the song's length that went far past it gives the room
    // back (growing by doubling never holds more than twice the song), so
    // that the samples find it where memory is committed at once.
    if (song.capacity() / 2 > song.size()) song.shrink_to_fit();
    division = job.finaldivision;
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
    s.window.resize(blocksize);
    s.begin = s.cur = s.end = s.window.data();
    // The first block is read at once, so that a path that opens but cannot
    // be read (a directory) is refused before anything else happens.
    refill(s);
    if (s.failed) {
        std::fprintf(stderr, "kravik: %s: cannot read the file: %s\n", path, std::strerror(s.error));
        return exitcantread;
    }
    midisource src;
    src.path = path;
    src.size = size;
    const int result = streamreader ? trackneedsstream : readparallel(src, s.file);
    if (result != trackneedsstream) return result;
    // Front to back through the stream, from the first byte.
    if (!seekfile(s.file, 0)) {
        std::fprintf(stderr, "kravik: %s: cannot read the file: %s\n", path, std::strerror(errno));
        return exitcantread;
    }
    s.base = 0;
    s.ateof = false;
    s.begin = s.cur = s.end = s.window.data();
    refill(s);
    return readsong(s, size);
}

int loadmidimemory(const uint8_t* data, size_t size) {
    sourcename = "(memory)";
    midisource src;
    src.memory = data;
    src.size = size;
    const int result = streamreader ? trackneedsstream : readparallel(src, nullptr);
    if (result != trackneedsstream) return result;
    midistream s;
    s.begin = s.cur = data;
    s.end = data + size;
    return readsong(s, size);
}
