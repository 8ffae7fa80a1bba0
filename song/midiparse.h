// The bytes of a track and their decoding, shared by the reader's stages
// (song/midiread.cpp): where a part's bytes come from, the stream of the
// file read front to back, the parser and the boundary scan.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "song/midistatus.h"
#include "song/song.h"

constexpr int groups = 8;                // lists of notes: 16 keys (a cache line of intensities) each
constexpr uint64_t blocksize = 1048576;  // skipped data goes through the stream in blocks of this size
constexpr size_t linesize = 512;

// A note on its way into song. Decoded, its times are ticks from the
// part's start (or, read with the clock of the file, frames already);
// converted, frames.
struct partnote {
    union {
        uint64_t tick;
        double frame;
    } start, end;
    uint32_t where;    // offset in the track of the event that ended it
    uint16_t slot;     // channel x 128 + key
    uint8_t velocity;  // of its note-on
    uint8_t state;
};
enum : uint8_t {
    inticks,   // start and end in ticks from the part's start
    openend,   // ended here, begun before the part: start not yet known
    dropped,   // an open end that closed nothing
    inframes,  // start and end in frames
    rejected,  // in frames, and not placed in song
};

// Notes in chunks of fixed size (64 KiB) from a pool the reader keeps: a
// list keeps its notes in order and never moves one, and the memory of the
// notes added is used again at once.
constexpr size_t chunknotes = (65536 - 16) / sizeof(partnote);
struct notechunk {
    notechunk* next;
    uint64_t size;
    partnote notes[chunknotes];
};

struct notepool {
    std::mutex lock;
    notechunk* free = nullptr;
    uint64_t made = 0;  // chunks in all
};

struct notelist {
    notechunk* head = nullptr;
    notechunk* tail = nullptr;
    uint64_t count = 0;
};

notechunk* takechunk(notepool& pool);
// Gives the list's chunks back to the pool and empties it.
void givechunks(notepool& pool, notelist& list);
// Frees the pool's chunks.
void freepool(notepool& pool);

// The slot state a part leaves: sounding from its start tick, or ended.
struct slotstate {
    uint16_t slot;
    uint8_t sounding;
    uint8_t velocity;
    uint64_t start;
};

// A tempo change or end of track in the first track, in order.
struct mapevent {
    uint64_t tick;
    int32_t tempo;
    bool trackend;
};

// ---------------------------------------------------------------------------
// Where the bytes are.

struct midisource {
    const uint8_t* memory = nullptr;  // the whole file in memory, or
    const char* path = nullptr;       // the file of that name
    uint64_t size = 0;
};

// Reads n bytes at offset; false when they cannot all be read. file is the
// calling thread's own handle on a file source.
bool readat(const midisource& src, std::FILE* file, uint64_t offset, uint8_t* out, size_t n);

// A track's bytes D .. D + L of the file from some offset on, a window at a
// time. Asking for more than the track holds marks it as overrunning.
struct trackcursor {
    const uint8_t* cur = nullptr;
    const uint8_t* end = nullptr;
    uint64_t next_ = 0;  // file offset of the first byte not yet in the window
    uint64_t last = 0;   // file offset just past the track
    const midisource* src = nullptr;
    std::FILE* file = nullptr;
    std::unique_ptr<uint8_t[]> window;
    size_t windowsize = 0;
    bool overran = false;
    bool failed = false;

    void open(const midisource& source, std::FILE* handle, uint64_t from, uint64_t trackend, size_t bytes);
    bool load();
    uint8_t next() {
        if (cur != end) [[likely]]
            return *cur++;
        if (!load()) return 0;
        return *cur++;
    }
    void skip(uint64_t length);
};

// ---------------------------------------------------------------------------
// The stream: the file read front to back as the format is read, bytes past
// the end of the file included. Every read goes into one read buffer, and a
// read past the end delivers nothing and leaves that buffer as it was: a
// byte read past the end is the buffer's first byte as the reads left it,
// and a chunk header read there is its first eight bytes. head mirrors them.
struct midistream {
    const uint8_t* cur = nullptr;
    const uint8_t* end = nullptr;
    const uint8_t* begin = nullptr;  // start of the window
    uint64_t base = 0;               // stream offset of begin
    const midisource* src = nullptr;
    std::FILE* file = nullptr;
    std::vector<uint8_t> window;
    bool ateof = false;
    bool failed = false;
    uint8_t head[8] = {};
    uint64_t headoffset = 0;  // stream offset where head[0] was last set

    // Stands at offset, the read buffer's first eight bytes as given.
    void open(const midisource& source, std::FILE* handle, uint64_t offset, const uint8_t* buffer);
    bool refill();
    uint8_t slowbyte();
    uint8_t next() {
        if (cur != end) [[likely]]
            return *cur++;
        return slowbyte();
    }
    void readhead(int n);
    void skip(uint64_t length);
    uint64_t offset() const { return base + static_cast<uint64_t>(cur - begin); }
};

// ---------------------------------------------------------------------------
// Decoding.

// Every slot's state in a part, valid where its generation is the part's:
// nothing is cleared from one part to the next.
struct slottable {
    uint32_t generation = 0;
    uint32_t seen[16 * 128] = {};
    uint8_t sounding[16 * 128];
    uint8_t velocity[16 * 128];
    uint64_t start[16 * 128];
    uint16_t touched[16 * 128];
    unsigned touchedcount = 0;
};

// What a part is given and what its decoding found.
struct partdecode {
    // Given.
    uint64_t L = 0;         // the track's length
    uint64_t from = 0;      // offset of the first event
    uint8_t running = 0;    // running status there
    uint64_t to = 0;        // stop at the event beginning here (UINT64_MAX: none)
    uint8_t torunning = 0;  // which must find this running status
    bool known = false;     // the part begins the track: nothing sounds yet
    bool firsttrack = false;
    // Read with the file's clock (exact): the tempo map, timing the track
    // as it goes (the first track builds it; a later track moves its last
    // tick up at its ends of track), frames per microsecond-tick.
    std::vector<uint64_t>* T = nullptr;
    std::vector<int32_t>* M = nullptr;
    double factor = 0;
    // With the file's clock the part may begin inside the track: the clock
    // there, and the notes sounding (their starts in microsecond-ticks).
    uint64_t tick0 = 0;
    uint64_t elapsed0 = 0;
    size_t segment0 = 0;
    std::vector<slotstate> seed;

    // Found.
    notepool* pool = nullptr;
    notelist notes[groups];
    std::vector<partnote*> opens;  // every open end
    std::vector<slotstate> slots;
    std::vector<mapevent> map;  // first track, not exact
    uint64_t ticks = 0;         // the delta times' sum
    bool wrapped = false;       // and it passed 2^64
    bool trackends = false;     // ends of track in a later track
    uint64_t trackend = 0;      // the largest tick of those
    int result = midiread;      // an exit status when it failed
    uint64_t failat = 0;        // offset of the failing event
    uint8_t failbyte = 0;       // the data byte that began it (status 4)
    bool joined = false;        // reached to with its running status
    bool ended = false;         // the track's bytes ran out (or it failed)
    uint64_t stopped = 0;       // offset where decoding stopped
    uint8_t endrunning = 0;     // and the running status there
    bool mapped = false;        // its last event changed the map (first track)
    uint64_t elapsed = 0;       // with the file's clock: where it stopped
    size_t segment = 0;
    // The last skip of meta data: the offset and size of its final block,
    // and the offset after it (what the stream's read buffer last took).
    bool skipped = false;
    uint64_t skipblock = 0;
    uint64_t skipsize = 0;
    uint64_t skipend = 0;
};

// Decodes a part: in ticks from its start, or with the file's clock
// (exact; the whole track, from its start).
void decodepart(trackcursor& in, partdecode& d, slottable& s, bool exact);
void decodepart(midistream& in, partdecode& d, slottable& s, bool exact);

// Scans a track for event boundaries from offset from (running status
// running) on: after every part bytes, the next event's offset and running
// status go to found(offset, running, context). Stops where the track's
// bytes run out or decoding would stop.
void scantrack(trackcursor& in, uint64_t L, uint64_t part, void (*found)(uint64_t, uint8_t, void*), void* context);

void formatline(char* line, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
