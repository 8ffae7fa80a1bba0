// Decoding MIDI tracks: where the bytes come from, the state of a track being
// parsed, the parser itself and the sink that takes its notes. Every way of
// reading a file (song/midi.cpp, song/midischedule.cpp) decodes through
// these, so that every way gives the same notes, counters and failures.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/platform.h"
#include "song/midi.h"
#include "song/song.h"

// Exit statuses of the reader, and what a parse can end in besides them.
constexpr int exitcantread = 3;
constexpr int exitnotplayable = 4;
constexpr int exittoolong = 5;
constexpr int trackpaused = 1000;  // stopped between two events, to go on later

// Size of the read buffers and of the blocks in which skipped data is read.
constexpr uint64_t blocksize = 1048576;

// The file's name, for the failure messages.
extern const char* sourcename;

constexpr size_t linesize = 512;
void formatline(char* line, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The memory rule (song/midi.cpp): what a song of count frames takes with
// everything the load holds beside it, the most frames that fit in limit
// bytes, and whether a song whose last note ends at end (frames) fits (when
// it does not, the failure line goes into line).
uint64_t songlimit();
uint64_t songbytes(uint64_t count, uint64_t limit);
uint64_t mostframes(uint64_t limit);
bool songfits(double end, uint64_t limit, char* line);
// Bytes of decoded notes the reader may hold back, and of song frames it
// may hold before the song is sized, within limit.
uint64_t heldlimit(uint64_t limit);
uint64_t staginglimit(uint64_t limit);

// One window message per audio callback: only the main thread pumps.
inline void pump() {
    if (newframe.load(std::memory_order_relaxed)) {
        pumpmessage();
        newframe.store(0, std::memory_order_relaxed);
    }
}

// ---------------------------------------------------------------------------
// The stream: the file read front to back as the format is read, bytes past
// the end of the file included.
//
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

// Brings a new window in; false when nothing more can be delivered.
bool refill(midistream& s);
// A byte when the window has run dry.
uint8_t slowbyte(midistream& s);
// One read of n <= 8 bytes into the start of the read buffer (head).
void readhead(midistream& s, int n);
// Reads len bytes and discards them, in blocks of at most blocksize.
void skipbytes(midistream& s, uint64_t len);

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

    uint8_t next() {
        if (cur != end) [[likely]]
            return *cur++;
        s.cur = cur;
        const uint8_t b = slowbyte(s);
        cur = s.cur;
        end = s.end;
        return b;
    }
    void skip(uint64_t length) {
        s.cur = cur;
        skipbytes(s, length);
        cur = s.cur;
        end = s.end;
    }
};

// ---------------------------------------------------------------------------
// One track's own bytes, read part way: D .. D + L of the file only.

// Where the bytes are: in memory, or in the named file.
struct midisource {
    const uint8_t* memory = nullptr;
    const char* path = nullptr;
    uint64_t size = 0;
};

// Reads n bytes at offset from the source into out; false when they cannot
// all be read.
bool readat(const midisource& src, std::FILE* file, uint64_t offset, uint8_t* out, size_t n);

// A decoder's view of its track. Asking for more than the track holds (meta
// data running past it) marks the track as overrunning: the file must then
// be read as a stream.
struct trackcursor {
    const uint8_t* cur = nullptr;
    const uint8_t* end = nullptr;
    uint64_t next_ = 0;              // file offset of the first byte not yet in the window
    uint64_t last = 0;               // file offset just past the track
    const uint8_t* bytes = nullptr;  // the whole track in memory, or null
    uint64_t bytesoffset = 0;        // file offset of bytes[0]
    std::unique_ptr<uint8_t[]> window;
    size_t windowsize = 0;
    const midisource* src = nullptr;
    std::FILE* file = nullptr;  // the decoding thread's own
    bool overran = false;       // the track needs bytes beyond its length
    bool failed = false;        // a read failed or came short

    uint8_t next() {
        if (cur != end) [[likely]]
            return *cur++;
        if (!load()) return 0;
        return *cur++;
    }
    // Brings the next window in; false (and marked) when nothing is left.
    bool load();
    void skip(uint64_t length);
};

// The parser's hold on a trackcursor, as streamcursor's on the stream.
struct localcursor {
    trackcursor& c;
    const uint8_t* cur;
    const uint8_t* end;

    explicit localcursor(trackcursor& cursor) : c(cursor), cur(cursor.cur), end(cursor.end) {}
    localcursor(const localcursor&) = delete;
    localcursor& operator=(const localcursor&) = delete;
    ~localcursor() { c.cur = cur; }

    uint8_t next() {
        if (cur != end) [[likely]]
            return *cur++;
        c.cur = cur;
        const uint8_t b = c.next();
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

// ---------------------------------------------------------------------------
// A track being parsed.

inline uint64_t tempoproduct(uint64_t ticks, int32_t tempo) {
    return ticks * static_cast<uint64_t>(static_cast<int64_t>(tempo));
}

// The note table: 16 x 128 slots, slot index = channel x 128 + key. A
// sounding slot holds a note that has begun and not yet ended, kept as the
// event it will become, its end filled in when it ends. The sounding flags
// lie apart, so that clearing them and looking for the sounding ones among
// all 2048 (at every end of track) takes a few words.
constexpr unsigned slotcount = 16 * 128;

// One track being parsed: where it lies, the parser's position and clock,
// and its note slots. A parse may stop between events and go on later,
// perhaps on another thread.
struct trackstate {
    uint64_t D = 0;                      // file offset of the track's data
    uint64_t L = 0;                      // its length, L > 0
    uint64_t p = 0;                      // position of the next byte within the track
    uint64_t tick = 0;                   // sum of the delta times
    uint64_t elapsed = 0;                // microsecond-ticks since the track's start
    size_t segment = 0;                  // tempo-map entry in force at tick
    uint8_t running = 0;                 // running status
    bool first = false;                  // the file's first track: it builds the tempo map
    double factor = 0;                   // frames per microsecond-tick
    std::vector<uint64_t>* T = nullptr;  // the tempo map that times the track
    std::vector<int32_t>* M = nullptr;
    double fitsupto = 0;    // the latest end known to fit in memory
    uint64_t position = 0;  // D + p at the start of the last event begun
    uint64_t limit = 0;     // memory a song may take
    NoteEvent slots[slotcount];
    alignas(8) uint8_t sounding[slotcount];

    void begin(uint64_t d, uint64_t l, bool isfirst, uint16_t ticksperquarter, uint64_t memory) {
        D = d;
        L = l;
        p = tick = elapsed = 0;
        position = 0;
        segment = 0;
        running = 0;
        first = isfirst;
        factor = static_cast<double>(framerate) / (static_cast<double>(ticksperquarter) * 1000000.0);
        limit = memory;
        // Every note ending up to the most frames the memory holds fits.
        fitsupto = static_cast<double>(mostframes(memory));
        std::memset(sounding, 0, sizeof sounding);
    }
};

// The first frame any later note of the track can add to: the frame of the
// current time, or of the earliest note still sounding that will be placed.
int64_t trackhorizon(const trackstate& t);

// Ends the sounding notes among slots first .. first + count - 1 (count a
// multiple of 8), in ascending order, at time now: 0 or the sink's exit
// status.
template <class Sink>
int endslots(trackstate& t, Sink& sink, unsigned first, unsigned count, double now) {
    for (unsigned word = first; word < first + count; word += 8) {
        uint64_t flags;
        std::memcpy(&flags, t.sounding + word, sizeof flags);
        if (flags == 0) continue;
        for (unsigned i = word; i < word + 8; ++i) {
            if (!t.sounding[i]) continue;
            const int result = sink.endnote(t.slots[i], t.sounding[i], now);
            if (result != 0) return result;
        }
    }
    return 0;
}

// Parses track t from where it stands. Returns midiread when the track's
// bytes are used up, trackpaused when the sink asks for a pause (between
// two events), else an exit status. The cursor gives the bytes, the sink
// takes the notes and the counters:
//   pause(events, elapsed) true to stop before the next event, elapsed the
//                          clock of the last event (microsecond-ticks)
//   top(position)          at every event's start, position = D + p
//   endnote(note, sounding, now)  ends the note of a sounding slot: 0 or an
//                          exit status
//   notplayable(byte, offset)  a data byte begins an event: the status 4
//   trackend(tick)         an end of track in a later track
template <class Cursor, class Sink>
int parsetrack(Cursor& in, trackstate& t, Sink& sink) {
    // Bytes are kept in unsigned ints: a byte spilled and reloaded as a
    // wider value would stall the loop.
    uint64_t p = t.p;
    uint64_t tick = t.tick;
    uint64_t elapsed = t.elapsed;
    size_t segment = t.segment;
    unsigned running = t.running;
    const uint64_t D = t.D;
    const uint64_t L = t.L;
    const double factor = t.factor;
    const bool firsttrack = t.first;
    std::vector<uint64_t>& T = *t.T;
    std::vector<int32_t>& M = *t.M;
    NoteEvent* const slots = t.slots;
    uint8_t* const sounding = t.sounding;
    // The tick of the next tempo change and the tempo in force, as the map
    // stands: read again where the clock crosses a change and after the
    // first track's meta events, which alone change the map under it.
    uint64_t boundary = 0;
    int32_t tempo = 0;
    auto clock = [&T, &M, &segment, &boundary, &tempo]() {
        boundary = segment + 1 < T.size() ? T[segment + 1] : UINT64_MAX;
        tempo = M[segment];
    };
    clock();
    // The start of the event being parsed, kept in t however the parse
    // ends, and the events parsed in this call.
    struct keeper {
        trackstate& t;
        uint64_t position;
        ~keeper() { t.position = position; }
    } eventtop{t, t.position};
    uint64_t events = 0;

    for (;;) {
        if (sink.pause(events, elapsed)) {
            t.p = p;
            t.tick = tick;
            t.elapsed = elapsed;
            t.segment = segment;
            t.running = static_cast<uint8_t>(running);
            return trackpaused;
        }
        eventtop.position = D + p;
        ++events;
        sink.top(D + p);

        // Delta time; a byte that is the track's last is not used.
        uint64_t delta = 0;
        unsigned b;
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
            if (next >= boundary && segment + 1 < T.size()) [[unlikely]] {
                const size_t n = T.size();
                elapsed += tempoproduct(T[segment + 1] - tick, M[segment]);
                ++segment;
                while (segment + 1 < n && next >= T[segment + 1]) {
                    elapsed += tempoproduct(T[segment + 1] - T[segment], M[segment]);
                    ++segment;
                }
                elapsed += tempoproduct(next - T[segment], M[segment]);
                clock();
            } else {
                elapsed += tempoproduct(next - tick, tempo);
            }
            tick = next;
        }

        // The event's first byte.
        const uint64_t eventstart = p;
        b = in.next();
        if (p + 1 >= L) return midiread;
        ++p;
        unsigned status = b;
        const bool isrunning = (b & 0x80) == 0;
        if (isrunning) {
            if (running == 0) return sink.notplayable(static_cast<uint8_t>(b), D + eventstart);
            status = running;
        }

        if (status < 0xF0) {
            running = status;
            // The first data byte: the byte itself under running status,
            // else the byte after the status, read without a bounds test.
            unsigned data1 = b;
            if (!isrunning) {
                data1 = in.next();
                ++p;
            }
            const unsigned kind = status >> 4;
            if (kind != 0xC && kind != 0xD) {
                if (p >= L) return midiread;
                const unsigned data2 = in.next();
                ++p;
                const unsigned channel = status & 0x0F;
                const unsigned slot = channel * 128 + (data1 & 0x7F);
                if (kind == 0x9 && data2 != 0) {
                    NoteEvent& note = slots[slot];
                    sounding[slot] = 1;
                    note.start = static_cast<double>(elapsed) * factor;
                    note.loudness = static_cast<float>(data2 * 0.0078125);
                    note.key = static_cast<uint8_t>(data1 & 0x7F);
                    note.drum = channel == 9 ? -1 : 0;
                } else if (kind == 0x8 || kind == 0x9) {
                    if (sounding[slot]) {
                        const int result =
                            sink.endnote(slots[slot], sounding[slot], static_cast<double>(elapsed) * factor);
                        if (result != 0) return result;
                    }
                } else if (kind == 0xB && data1 == 0x7B) {
                    const int result = endslots(t, sink, channel * 128, 128, static_cast<double>(elapsed) * factor);
                    if (result != 0) return result;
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
                const unsigned c = in.next();
                ++p;
                if (c & 0x80) break;
            }
        } else if (status == 0xFF) {
            running = 0xFF;
            unsigned type = b;
            if (!isrunning) {
                type = in.next();
                if (p + 1 >= L) return midiread;
                ++p;
            }
            uint64_t length = 0;
            bool complete = false;
            while (p < L) {
                const unsigned c = in.next();
                ++p;
                length = (length << 7) | (c & 0x7F);
                if ((c & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
            if (!complete) return midiread;
            if (type == 0x51 && length == 3) {
                const unsigned t0 = in.next();
                const unsigned t1 = in.next();
                const unsigned t2 = in.next();
                p += 3;
                if (firsttrack) {
                    const int32_t value = static_cast<int32_t>((t0 << 16) | (t1 << 8) | t2);
                    if (T.back() == tick) {
                        M.back() = value;
                    } else {
                        T.push_back(tick);
                        M.push_back(value);
                    }
                    clock();
                }
            } else if (type == 0x2F && length == 0) {
                if (firsttrack) {
                    const int32_t last = M.back();
                    T.push_back(tick);
                    M.push_back(last);
                    clock();
                } else {
                    sink.trackend(tick);
                }
                const int result = endslots(t, sink, 0, slotcount, static_cast<double>(elapsed) * factor);
                if (result != 0) return result;
            } else {
                // Consumed by its length, whatever the track's length says.
                in.skip(length);
                p += length;
            }
        } else {
            // Any other system message cannot be interpreted.
            return static_cast<int>(status);
        }

        if (p >= L) return midiread;
    }
}

// ---------------------------------------------------------------------------
// Where the notes go.

// What the decoding of a track has found so far.
struct trackfound {
    uint64_t accepted = 0;      // notes accepted into song
    double maxend = 0;          // the latest end of those
    bool trackends = false;     // end-of-track events met (later tracks)
    uint64_t trackendtick = 0;  // the largest tick of those
    std::string line;           // the failure's message
};

// The parser's sink. Accepted notes go to held (or are only counted when
// held is null), failures are kept with their message for the caller to
// print. Reading as a stream (streaming), every event pumps the window
// messages and shows the position, end-of-track events move the tempo map's
// last tick at once, and the parse pauses only to empty held. The notes
// accepted are counted here and handed to found by settle.
template <bool streaming>
struct notesink {
    trackstate& t;
    trackfound& found;
    noteblock* held;       // room for blocknotes and an event's 2048 more
    size_t blocknotes;     // a pause once held has so many notes
    uint64_t blockevents;  // and after so many events (not streaming)
    bool show = false;     // streaming: loadedbytes follows the position
    bool full = false;     // held has blocknotes notes
    uint64_t accepted = 0;
    double maxend = 0;

    bool pause(uint64_t events, uint64_t) {
        if (streaming) return full;
        return full || events >= blockevents;
    }
    // Hands the notes counted to found.
    void settle() {
        found.accepted += accepted;
        if (maxend > found.maxend) found.maxend = maxend;
        accepted = 0;
        full = false;
    }
    void top(uint64_t position) {
        if (streaming) {
            pump();
            if (show) loadedbytes.store(position, std::memory_order_relaxed);
        }
    }
    int fail(int status, const char* text) {
        found.line = text;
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
        if (!found.trackends || found.trackendtick < tick) found.trackendtick = tick;
        found.trackends = true;
        if (streaming && t.T->back() < tick) t.T->back() = tick;
    }
    // A note ending later than any so far: whether the song still fits.
    __attribute__((noinline)) int later(const NoteEvent& note, double now) {
        // Only a note that will be placed can lengthen song.
        if (note.drum >= 0 && note.start < now) {
            char text[linesize];
            if (!songfits(now, t.limit, text)) return fail(exittoolong, text);
            t.fitsupto = now;
        }
        return 0;
    }
    __attribute__((always_inline)) int endnote(NoteEvent& note, uint8_t& sounding, double now) {
        sounding = 0;
        if (now > t.fitsupto) [[unlikely]] {
            const int result = later(note, now);
            if (result != 0) return result;
        }
        note.end = now;
        if (!acceptednote(note)) return 0;
        accepted += 1;
        if (now > maxend) maxend = now;
        if (held) {
            held->notes[held->size++] = holdnote(note);
            full = held->size >= blocknotes;
        }
        return 0;
    }
};
