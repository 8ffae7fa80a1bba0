// The MIDI file reader: walks the chunks of a Standard MIDI File from the
// first byte to the last, times every event through the tempo map, keeps the
// sounding notes in a fixed table of 16 x 128 slots and hands each finished
// note to processNoteEvent.
//
// Bytes come through midistream, our own sequential reader: a file is read
// in large blocks into one window, bytes in memory are used in place, and
// the parser takes them one at a time from the window.
#include "song/midi.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "core/globals.h"
#include "core/platform.h"
#include "song/song.h"

std::atomic<uint64_t> maxbytes{0};
std::atomic<uint64_t> loadedbytes{0};
std::atomic<uint64_t> notes_{0};
uint16_t division = 0;

uint64_t memorylimit = 0;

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

// One slot of the note table: a note that has begun and not yet ended. The
// note is kept as the event it will become, its end filled in when it ends.
struct noteslot {
    NoteEvent note;
    bool sounding;
};

noteslot slots[16 * 128];
uint64_t trackcount = 0;      // MTrk chunks met so far
const char* sourcename = "";  // the file's name, for the failure messages

uint64_t songlimit() {
    if (memorylimit != 0) return memorylimit;
    const uint64_t physical = physicalmemory();
    return physical != 0 ? physical : std::numeric_limits<uint64_t>::max();
}

// Whether song may grow to hold a note ending at end, with the waveform the
// frames imply; prints why not when it may not. When it may, room is made
// ahead: twice the old room, as a growing array would take, but never more
// frames than the limit allows, so that growth never asks for more memory
// than the check allowed.
bool songfits(double end) {
    const double frames = std::ceil(end);
    if (frames <= static_cast<double>(song.size())) return true;
    const uint64_t limit = songlimit();
    const uint64_t samplebytes = static_cast<uint64_t>(sampleframe) * sizeof(float);
    const uint64_t perframe = sizeof(songframe) + samplebytes;
    // Bytes for frames song frames and (frames + 1) x sampleframe samples,
    // saturated at the largest 64-bit value.
    uint64_t need = std::numeric_limits<uint64_t>::max();
    uint64_t count = 0;
    if (frames < 1.8e19) {
        count = static_cast<uint64_t>(frames);
        if (count <= (std::numeric_limits<uint64_t>::max() - samplebytes) / perframe) {
            need = count * perframe + samplebytes;
        }
    }
    if (need <= limit) {
        if (count <= song.capacity()) return true;
        // While song moves to its new room, the old room is still held: the
        // two together must stay within the limit too.
        const uint64_t held = static_cast<uint64_t>(song.capacity()) * sizeof(songframe);
        const uint64_t most = (limit - samplebytes) / perframe;
        const uint64_t movable = held < limit ? (limit - held) / sizeof(songframe) : 0;
        uint64_t room = 2 * static_cast<uint64_t>(song.capacity());
        if (room > most) room = most;
        if (room > movable) room = movable;
        if (room < count && count <= movable) room = count;
        if (room >= count) {
            song.reserve(static_cast<size_t>(room));
            return true;
        }
        need = held + count * sizeof(songframe);
    }
    if (count != 0) {
        std::fprintf(stderr,
                     "kravik: %s: the song is too long to load: %llu frames would need %llu bytes of "
                     "memory, more than the %llu bytes available\n",
                     sourcename, static_cast<unsigned long long>(count), static_cast<unsigned long long>(need),
                     static_cast<unsigned long long>(limit));
    } else {
        std::fprintf(stderr,
                     "kravik: %s: the song is too long to load: a note ends %.17g frames after the start, "
                     "more than any memory can hold\n",
                     sourcename, end);
    }
    return false;
}

constexpr int exitcantread = 3;
constexpr int exitnotplayable = 4;
constexpr int exittoolong = 5;

// Ends the note in a slot at time now (video frames). 0, or the exit status
// when the song would not fit in memory.
inline int endnote(noteslot& slot, double now) {
    if (!slot.sounding) return 0;
    slot.sounding = false;
    // Only a note that will be placed can grow song.
    if (now > static_cast<double>(song.size()) && slot.note.drum >= 0 && slot.note.start < now && !songfits(now)) {
        return exittoolong;
    }
    slot.note.end = now;
    if (processNoteEvent(slot.note)) {
        notes_.store(notes_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    return 0;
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

// Parses one track of L > 0 bytes whose data begins at file offset D.
// Returns midiread when the track's bytes are used up, else an exit status.
int readtrack(midistream& s, uint64_t D, uint64_t L) {
    uint64_t p = 0;        // position of the next byte within the track
    uint64_t tick = 0;     // sum of the delta times
    uint64_t elapsed = 0;  // microsecond-ticks since the track's start
    size_t segment = 0;    // tempo-map entry in force at tick
    uint8_t running = 0;   // running status
    for (noteslot& slot : slots) slot.sounding = false;
    const double factor = static_cast<double>(framerate) / (static_cast<double>(division) * 1000000.0);
    const bool firsttrack = trackcount == 0;
    std::vector<uint64_t>& T = tempoticks;
    std::vector<int32_t>& M = tempovalues;

    streamcursor in(s);
    pump();
    for (;;) {
        loadedbytes.store(D + p, std::memory_order_relaxed);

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
            if (running == 0) {
                std::fprintf(stderr,
                             "kravik: %s: not a playable MIDI file: data byte 0x%02X at offset %llu begins an "
                             "event, but the track has no running status yet\n",
                             sourcename, b, static_cast<unsigned long long>(D + eventstart));
                return exitnotplayable;
            }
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
                        endnote(slots[channel * 128 + (data1 & 0x7F)], static_cast<double>(elapsed) * factor);
                    if (result != 0) return result;
                } else if (kind == 0xB && data1 == 0x7B) {
                    const double now = static_cast<double>(elapsed) * factor;
                    for (unsigned key = 0; key < 128; ++key) {
                        const int result = endnote(slots[channel * 128 + key], now);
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
                } else if (T.back() < tick) {
                    T.back() = tick;
                }
                const double now = static_cast<double>(elapsed) * factor;
                for (noteslot& slot : slots) {
                    const int result = endnote(slot, now);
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
        pump();
    }
}

// Reads the whole stream of size bytes; finishsong runs when it was read.
int readsong(midistream& s, uint64_t size, const char* name) {
    sourcename = name;
    maxbytes.store(size, std::memory_order_relaxed);
    loadedbytes.store(0, std::memory_order_relaxed);
    notes_.store(0, std::memory_order_relaxed);
    division = 0;
    tempoticks.assign(1, 0);
    tempovalues.assign(1, 333333);
    trackcount = 0;
    song.clear();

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
                             name, static_cast<unsigned long long>(loaded));
                return exitnotplayable;
            }
            const uint64_t L = length < size - D ? length : size - D;
            if (L > 0) {
                const int result = readtrack(s, D, L);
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
        std::fprintf(stderr, "kravik: %s: cannot read the file: %s\n", name, std::strerror(s.error));
        return exitcantread;
    }
    if (s.file) {
        std::fclose(s.file);
        s.file = nullptr;
    }
    finishsong();
    return midiread;
}

}  // namespace

int loadmidifile(const char* path) {
    midistream s;
    s.file = std::fopen(path, "rb");
    if (!s.file) {
        std::fprintf(stderr, "kravik: %s: cannot open the file: %s\n", path, std::strerror(errno));
        return exitcantread;
    }
    // The window is our buffer; the stream needs none of its own.
    std::setvbuf(s.file, nullptr, _IONBF, 0);
    long size = -1;
    if (std::fseek(s.file, 0, SEEK_END) == 0) size = std::ftell(s.file);
    if (size < 0 || std::fseek(s.file, 0, SEEK_SET) != 0) {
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
    return readsong(s, static_cast<uint64_t>(size), path);
}

int loadmidimemory(const uint8_t* data, size_t size) {
    midistream s;
    s.begin = s.cur = data;
    s.end = data + size;
    return readsong(s, size, "(memory)");
}
