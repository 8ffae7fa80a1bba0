// The MIDI file reader on every core.
//
// The order of work, for every file:
//   1. Plan: the chunk headers are walked as the format reads them, a track
//      at a time, as far ahead of the decoders as they need.
//   2. Parts: a track is read in parts of about partbytes. On one thread a
//      part ends at the first event past its size and the next begins
//      there; on several, a scan of the track's event boundaries (fast over
//      plain running status) runs ahead and sets where each part begins
//      and its running status.
//   3. Decode: every part on its own, its clock in ticks from its start, its
//      notes kept in eight lists by key (16 keys, a cache line of
//      intensities, each) in the order they end. A note ending in the part
//      but begun before it is an open end; the slots a part leaves
//      sounding go with it.
//   4. Merge, in file order: the part's start tick, the notes its open ends
//      close, the tempo map (first track), the slots sounding after it.
//   5. Convert: ticks to frames through the map; notes accepted, too long
//      for the memory, the latest end, the frames each list touches.
//   6. Settle, in file order: counts, and the first failure of the file.
//   7. Add: for each list, the parts add their notes to blocks of frames
//      (or, when every note was held until the end, to the song, sized and
//      blanked at once), so that every intensity gets its additions in file
//      order: a part may add beside earlier ones only where none of them
//      touches its frames. The eight lists run in parallel.
//   8. Finish, by stretches of frames on every thread: the blocks move into
//      the song, which gets ticks, tempos, running note counts and its
//      loudest intensity.
// Not every file keeps to what the parts assume, and then a track is read
// whole, front to back, with the file's own clock (exact): one whose ticks
// pass 2^64 (the map's order then no longer holds), every track after a
// first track like that, and one whose parts do not meet. A track whose
// meta data runs past its end moves the stream for everything after it:
// its last part and the rest of the file are read front to back through
// the stream, exactly as the format reads them.
//
// Threads and locks. Every thread runs work(): it takes a task under
// job.lock, runs it unlocked and reports under the lock. job.lock guards
// the job's lists, the stages of every part, the merge's state, the map's
// length and the outcome. A task has its part (or track) to itself: it is
// claimed under the lock, and only the task writes the part's results
// until it reports. A finished stage is read without the lock by the
// stages after it, which start only once it is marked done. The lists of
// keys, and the parts of a list added at once, write disjoint intensities
// and counts of the same blocks (the song's note counts, in the song
// itself, by atomic additions); a block is made by compare-and-exchange.
// Finishing runs after the job, each thread on stretches of its own. No
// function is handed the lock.
// Waiting threads block on job.wake until a task is there. A thread that
// changes the stages looks for a task itself next, and a thread that takes
// one wakes one sleeper, so that a task made ready is always looked for;
// the end of the job wakes them all. The calling thread is woken by the
// audio callback too, to pump window messages.
#include "song/midiread.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <new>

#include "core/fileio.h"
#include "core/globals.h"
#include "core/platform.h"
#include "song/memory.h"
#include "song/midiparse.h"
#include "song/parallel.h"
#include "song/synth.h"

namespace {

constexpr uint64_t defaultpart = 1 << 18;

// The notes held ahead of the frames, as the chunks they take: a
// thirty-second of the memory, at most 18 MiB (the parts in flight on
// every thread come beside them).
uint64_t heldbudget(uint64_t limit) { return std::min<uint64_t>(uint64_t(18) << 20, limit / 32); }
constexpr int64_t blockframes = 1024;
// The song sized at once is blanked, and the song finished, by stretches:
// short enough that a song of a few thousand frames is shared among the
// threads too.
constexpr uint64_t blankframes = 256;
constexpr uint64_t finishstretch = 2 * blockframes;
constexpr size_t planahead = 256;  // tracks planned ahead of the first not settled
// A list adds up to so many parts at once, each of frames no part before
// it still to add touches, found among so many parts from its first.
constexpr int addsatonce = 4;
constexpr int addwindow = 8;
constexpr uint64_t never = UINT64_MAX;
// A part whose meta data ran past its track's end: the stream moved.
constexpr int overran = -1;

// A block of frames, by lists of keys: each list's intensities and note
// counts of its frames apart, so that the lists' threads share no cache
// line, and each list's frames follow one another.
struct frameblock {
    alignas(64) float intensity[groups][blockframes][16];
    uint32_t counts[groups][blockframes];
    void* memory;  // as allocated
};

// The blocks of the song, made on first use: a fixed directory of chunks of
// 4096 block pointers each.
constexpr size_t chunkblocks = 4096;
constexpr size_t directorysize = 1 << 16;

// The tempo map, grown only by the merge; entries never move once written,
// so that conversions read the entries they were given while it grows.
constexpr size_t mapchunk = 1 << 14;
struct mapentry {
    uint64_t tick;
    uint64_t elapsed;  // microsecond-ticks at it
    int32_t tempo;
};

struct part {
    partdecode d;
    bool claimed = false;
    bool decodable = false;  // where it ends is known
    bool decoded = false;
    bool merged = false;
    bool converted = false;
    bool settled = false;
    bool exact = false;  // decoded with the file's clock
    bool dead = false;   // given up: past its track's end, or read again
    uint8_t added = 0;   // the lists that added it
    uint8_t adding = 0;  // the lists adding it
    // Per list, the frames its notes touch (none when first > last).
    int64_t firstframe[groups];
    int64_t lastframe[groups];
    uint64_t base = 0;    // the track's tick at its start
    size_t mapcount = 0;  // map entries it is converted with
    uint64_t held = 0;    // bytes of its notes
    uint64_t accepted = 0;
    double latest = 0;
    bool toolong = false;  // the first note that is: at where and slot
    uint32_t toolongwhere = 0;
    uint16_t toolongslot = 0;
    double toolongend = 0;
};

struct trackjob {
    uint64_t D = 0;
    uint64_t L = 0;
    uint64_t number = 0;
    uint16_t ticksperquarter = 0;
    bool first = false;
    bool scanning = false;  // a thread scans its boundaries
    bool scanned = false;   // every part known
    bool split = false;     // parts from the scan
    bool exact = false;     // read whole with the file's clock
    bool dropped = false;   // after the stream moved: read again through it
    bool stream = false;    // read through the stream
    std::deque<part> parts;
    size_t merged = 0;      // parts merged
    uint64_t tick = 0;      // at the end of the parts merged
    uint64_t lasttick = 0;  // the map's last tick for its timing
    bool lagging = false;   // the map's last entry came with the last event merged: not yet crossed
    // Read with the file's clock: the clock where the parts merged end.
    uint64_t elapsed = 0;
    size_t segment = 0;
    // The last skip of meta data before the merge point: its final block's
    // offset and size, and the offset after it.
    bool skipped = false;
    uint64_t skipblock = 0;
    uint64_t skipsize = 0;
    uint64_t skipend = 0;
};

// What the walk to the next track chunk found.
struct walked {
    bool track = false;  // a track chunk of data at D, L long
    uint64_t D = 0;
    uint64_t L = 0;
    int result = midiread;  // or the end of the file's reading in failure
    std::string line;
    uint64_t failed = 0;
};

struct readjob {
    midisource src;
    std::string name;
    int32_t threads = 1;
    uint64_t limit = 0;
    memoryroom room;        // the limit, and which one it is
    double mostframes = 0;  // a later end is too long
    uint64_t heldmost = 0;
    uint64_t partbytes = defaultpart;
    double fade = 0;
    std::FILE* mainfile = nullptr;  // the calling thread's handle on a file
    std::FILE* planfile = nullptr;  // the plan's, under the lock
    std::atomic<uint64_t>* shownbytesto = nullptr;
    std::atomic<uint64_t>* shownnotesto = nullptr;

    // The plan.
    uint64_t loaded = 0;  // loadedbytes as reading front to back has it
    uint16_t ticksperquarter = 0;
    uint64_t trackcount = 0;
    bool plandone = false;
    int planresult = midiread;
    std::string planline;
    uint64_t planfailed = 0;  // loadedbytes there
    std::deque<trackjob> tracks;
    uint64_t retired = 0;  // track numbers before tracks.front()

    // The merge: its track, and the state of every slot after the parts merged.
    uint64_t mergetrack = 0;
    uint8_t sounding[16 * 128] = {};
    uint8_t velocity[16 * 128] = {};
    uint64_t start[16 * 128] = {};
    mapentry* map[1 << 12] = {};
    size_t mapsize = 0;
    bool mapordered = true;  // the first track's ticks ascend
    bool trackends = false;  // ends of track in later tracks, the largest tick
    uint64_t trackend = 0;

    // Settling.
    uint64_t settletrack = 0;
    size_t settlepart = 0;
    uint64_t accepted = 0;
    double latest = 0;
    uint64_t shownbytes = 0;

    // Adding: each list's next part.
    uint64_t addtrack[groups] = {};
    size_t addpart[groups] = {};
    int adding[groups] = {};  // adds under way
    std::atomic<frameblock*>* directory[directorysize] = {};
    uint64_t held = 0;
    notepool pool;
    // Notes are held until every track is settled, and then added straight
    // into the song, sized for them (direct); once they outgrow heldmost
    // they are added as they come, into blocks moved into the song at the
    // end (staging).
    bool staging = false;
    bool direct = false;
    uint64_t blanks = 0;     // stretches of the song to blank before adding
    uint64_t blanknext = 0;  // the next one to take
    uint64_t blanked = 0;
    midisong* out = nullptr;

    // Work ready to be taken: parts to decode by their place in the file
    // (a heap, earliest first), parts merged and not yet converted, tracks
    // to scan.
    std::vector<std::pair<uint64_t, uint64_t>> decodable;  // track number, part index
    std::deque<std::pair<uint64_t, uint64_t>> convertible;
    std::deque<uint64_t> scannable;

    // The map as vectors for the parts read with the file's clock.
    std::vector<uint64_t> exactT;
    std::vector<int32_t> exactM;

    // After a track ran past its end, everything through the stream: its
    // state, the track read and the part it reads next, whether a thread
    // has it, the chunk walk's state.
    bool streaming = false;
    bool streamclaimed = false;
    midistream stream;
    std::FILE* streamfile = nullptr;
    uint64_t streamtrack = 0;
    size_t streampart = 0;
    bool streamwalk = false;  // the next step walks to the next track chunk
    walked streamfound;

    std::mutex lock;
    std::condition_variable wake;
    int32_t sleeping = 0;  // threads waiting on wake
    std::atomic<bool> stop{false};
    bool over = false;
    bool settledall = false;  // every track settled
    bool done = false;        // and added: finish
    int result = midiread;
    std::string line;
    uint64_t failloaded = 0;
    uint64_t failnotes = 0;
    uint16_t faildivision = 0;
    bool outofmemory = false;
};

// One window message per audio callback: only the calling thread pumps.
void pump() {
    if (newframe.load(std::memory_order_relaxed)) {
        pumpmessage();
        newframe.store(0, std::memory_order_relaxed);
    }
}

// The job the audio callback wakes, while one runs: set and cleared under
// wakelock, which the callback only ever tries to take.
std::mutex wakelock;
readjob* wakejob = nullptr;

trackjob* findtrack(readjob& job, uint64_t number) {
    if (number < job.retired || number - job.retired >= job.tracks.size()) return nullptr;
    return &job.tracks[static_cast<size_t>(number - job.retired)];
}

void finishwith(readjob& job, int result, const std::string& line, uint64_t loaded, uint64_t notes, uint16_t div) {
    if (job.over) return;
    job.over = true;
    job.result = result;
    job.line = line;
    job.failloaded = loaded;
    job.failnotes = notes;
    job.faildivision = div;
    job.stop.store(true);
    job.wake.notify_all();
}

// ---------------------------------------------------------------------------
// The map.

mapentry& entry(readjob& job, size_t i) { return job.map[i / mapchunk][i % mapchunk]; }

void appendentry(readjob& job, uint64_t tick, int32_t tempo) {
    if (!job.map[job.mapsize / mapchunk]) job.map[job.mapsize / mapchunk] = new mapentry[mapchunk];
    mapentry& e = entry(job, job.mapsize);
    e.tick = tick;
    e.tempo = tempo;
    e.elapsed = 0;
    if (job.mapsize > 0) {
        const mapentry& before = entry(job, job.mapsize - 1);
        job.mapordered = job.mapordered && before.tick <= tick;
        e.elapsed = before.elapsed + (tick - before.tick) * static_cast<uint64_t>(static_cast<int64_t>(before.tempo));
    }
    job.mapsize += 1;
}

// The map as std::vectors, for a track read with the file's clock and for
// finishing; the last tick as given.
void mapvectors(readjob& job, std::vector<uint64_t>& T, std::vector<int32_t>& M, uint64_t lasttick) {
    T.resize(job.mapsize);
    M.resize(job.mapsize);
    for (size_t i = 0; i < job.mapsize; ++i) {
        T[i] = entry(job, i).tick;
        M[i] = entry(job, i).tempo;
    }
    if (!T.empty()) T.back() = lasttick;
}

// Microsecond-ticks at tick t: the last entry at or before it (among the
// first n, the last one's tick being last), from the guess j on.
uint64_t elapsedat(readjob& job, size_t n, uint64_t last, uint64_t t, size_t& j) {
    auto tickof = [&](size_t i) { return i + 1 == n ? last : entry(job, i).tick; };
    if (tickof(j) > t) {
        size_t lo = 0, hi = j;  // the entry is below j
        while (lo < hi) {
            const size_t mid = (lo + hi + 1) / 2;
            if (tickof(mid) <= t) {
                lo = mid;
            } else {
                hi = mid - 1;
            }
        }
        j = lo;
    } else {
        while (j + 1 < n && tickof(j + 1) <= t) ++j;
    }
    const mapentry& e = entry(job, j);
    uint64_t at = e.elapsed;
    uint64_t from = e.tick;
    if (j + 1 == n && j > 0) {
        // The last entry's tick may have moved up: its elapsed with it.
        const mapentry& before = entry(job, j - 1);
        at = before.elapsed + (last - before.tick) * static_cast<uint64_t>(static_cast<int64_t>(before.tempo));
        from = last;
    }
    return at + (t - from) * static_cast<uint64_t>(static_cast<int64_t>(e.tempo));
}

// Part index of track t may be decoded.
void readytodecode(readjob& job, const trackjob& t, uint64_t index) {
    job.decodable.emplace_back(t.number, index);
    std::push_heap(job.decodable.begin(), job.decodable.end(), std::greater<>());
}

// A new part at the end of track t.
part& newpart(readjob& job, trackjob& t) {
    t.parts.emplace_back();
    part& p = t.parts.back();
    p.d.L = t.L;
    p.d.firsttrack = t.first;
    p.d.pool = &job.pool;
    return p;
}

// ---------------------------------------------------------------------------
// The plan: the next track chunk, walked as the format reads the headers.
// Under the lock.

bool plannext(readjob& job) {
    const uint64_t size = job.src.size;
    while (!job.plandone) {
        if (job.loaded >= size || size - job.loaded < 8) break;
        uint8_t head[8];
        if (!readat(job.src, job.planfile, job.loaded, head, 8)) break;
        const uint64_t D = job.loaded + 8;
        const uint64_t length =
            (uint64_t(head[4]) << 24) | (uint64_t(head[5]) << 16) | (uint64_t(head[6]) << 8) | uint64_t(head[7]);
        if (std::memcmp(head, "MThd", 4) == 0 && length == 6) {
            if (size - D < 6) {
                job.loaded = D;
                break;
            }
            uint8_t data[6];
            if (!readat(job.src, job.planfile, D, data, 6)) break;
            job.ticksperquarter = static_cast<uint16_t>((data[4] << 8) | data[5]);
            job.loaded = D + 6;
        } else if (std::memcmp(head, "MTrk", 4) == 0) {
            if (job.ticksperquarter == 0) {
                char text[linesize];
                formatline(text, sizeof text,
                           "kravik: %s: not a playable MIDI file: track at offset %llu comes before a header chunk "
                           "that gives the time division\n",
                           job.name.c_str(), static_cast<unsigned long long>(job.loaded));
                job.planresult = exitnotplayable;
                job.planline = text;
                job.planfailed = D;
                break;
            }
            job.tracks.emplace_back();
            trackjob& t = job.tracks.back();
            t.D = D;
            t.L = length < size - D ? length : size - D;
            t.number = job.trackcount++;
            t.first = t.number == 0;
            t.ticksperquarter = job.ticksperquarter;
            t.split = job.threads > 1 && t.L > job.partbytes;
            t.scanned = !t.split;
            if (t.L > 0) {
                part& p = newpart(job, t);
                p.d.known = true;
                p.d.to = t.split ? never : job.partbytes;
                p.decodable = !t.split;
                if (t.split) {
                    job.scannable.push_back(t.number);
                } else {
                    readytodecode(job, t, 0);
                }
            }
            job.loaded = D + t.L;
            return true;
        } else {
            job.loaded = D + length;
        }
    }
    job.plandone = true;
    return false;
}

// ---------------------------------------------------------------------------
// Merging, in file order. Under the lock.

void makeexact(readjob& job, trackjob& t);

// The part after p in its track, made where a part stopped at its size.
void exactpart(readjob& job, trackjob& t, part& p);

void chainpart(readjob& job, trackjob& t, const part& p) {
    part& next = newpart(job, t);
    next.d.from = p.d.stopped;
    next.d.running = p.d.endrunning;
    next.d.to = p.d.stopped + (p.d.to - p.d.from);
    if (t.exact) exactpart(job, t, next);
    if (t.stream) {
        job.streampart = t.parts.size() - 1;
        return;
    }
    next.decodable = true;
    readytodecode(job, t, t.parts.size() - 1);
}

// A part merged: its open ends closed, the slots and the map brought on.
void mergepart(readjob& job, trackjob& t, part& p) {
    partdecode& d = p.d;
    p.base = t.tick;
    if (!p.exact) {
        for (partnote* open : d.opens) {
            partnote& n = *open;
            if (job.sounding[n.slot]) {
                n.start.tick = job.start[n.slot] - p.base;
                n.velocity = job.velocity[n.slot];
                n.state = inticks;
            } else {
                n.state = dropped;
            }
        }
        for (const slotstate& s : d.slots) {
            job.sounding[s.slot] = s.sounding;
            job.velocity[s.slot] = s.velocity;
            job.start[s.slot] = p.base + s.start;
        }
        bool appended = false;
        for (const mapevent& e : d.map) {
            const uint64_t tick = p.base + e.tick;
            mapentry& last = entry(job, job.mapsize - 1);
            appended = e.trackend || last.tick != tick;
            if (e.trackend) {
                appendentry(job, tick, last.tempo);
            } else if (last.tick == tick) {
                last.tempo = e.tempo;
            } else {
                appendentry(job, tick, e.tempo);
            }
        }
        // The clock crosses a change at the next event (a tie at its tick
        // adds nothing, but where ticks pass 2^64 it matters).
        t.lagging = d.mapped && appended;
    } else {
        for (const slotstate& s : d.slots) {
            job.sounding[s.slot] = s.sounding;
            job.velocity[s.slot] = s.velocity;
            job.start[s.slot] = s.start;
        }
        t.elapsed = d.elapsed;
        t.segment = d.segment;
        if (t.first) {
            // The map as the part left it.
            job.mapsize = 0;
            job.mapordered = true;
            for (size_t i = 0; i < job.exactT.size(); ++i) appendentry(job, job.exactT[i], job.exactM[i]);
        }
    }
    if (d.skipped) {
        t.skipped = true;
        t.skipblock = d.skipblock;
        t.skipsize = d.skipsize;
        t.skipend = d.skipend;
    }
    if (d.trackends) {
        const uint64_t tick = p.exact ? d.trackend : p.base + d.trackend;
        if (!job.trackends || job.trackend < tick) job.trackend = tick;
        job.trackends = true;
    }
    t.tick = p.exact ? d.ticks : p.base + d.ticks;
    p.mapcount = job.mapsize;
    p.merged = true;
    t.merged += 1;
    job.convertible.emplace_back(t.number, t.merged - 1);
}

// Whether a part can stand: ticks that never passed 2^64, a map in order,
// parts that meet.
bool partsstand(readjob& job, const trackjob& t, const part& p) {
    if (p.exact) return true;
    if (!job.mapordered && !t.first) return false;
    if (p.d.wrapped || t.tick + p.d.ticks < t.tick) return false;
    if (t.split && !p.d.ended && !p.d.joined) return false;
    return true;
}

// Gives up the parts of t from index from on.
void killparts(readjob& job, trackjob& t, size_t from) {
    for (size_t i = from; i < t.parts.size(); ++i) {
        part& q = t.parts[i];
        if (q.dead) continue;
        q.dead = true;
        if (!q.claimed) {
            for (notelist& list : q.d.notes) givechunks(job.pool, list);
            job.held -= q.held;
            q.held = 0;
        }
    }
}

void beginstream(readjob& job, trackjob& t, size_t index);
void startdirect(readjob& job);
void streamreport(readjob& job);
void settleready(readjob& job);

void mergeready(readjob& job) {
    while (!job.over) {
        trackjob* t = findtrack(job, job.mergetrack);
        if (!t) return;
        if (t->dropped) {
            job.mergetrack += 1;
            continue;
        }
        if (t->merged == 0 && !t->exact) {
            // The track's start: nothing sounds, and a later track is timed
            // with the map's last tick as the tracks before moved it.
            std::memset(job.sounding, 0, sizeof job.sounding);
            const uint64_t last = entry(job, job.mapsize - 1).tick;
            t->lasttick = job.trackends && last < job.trackend ? job.trackend : last;
            if (!t->first && !job.mapordered) {
                makeexact(job, *t);
                continue;
            }
        }
        while (t->merged < t->parts.size() && t->parts[t->merged].dead) t->merged += 1;
        if (t->merged == t->parts.size()) {
            if (!t->scanned) return;
            job.mergetrack += 1;
            continue;
        }
        part& p = t->parts[t->merged];
        if (!p.decoded || p.claimed) return;
        if (p.d.result == overran) {
            beginstream(job, *t, t->merged);
            return;
        }
        if (!partsstand(job, *t, p)) {
            makeexact(job, *t);
            continue;
        }
        mergepart(job, *t, p);
        const bool ends = p.d.ended;
        if (!ends && (!t->split || t->exact) && p.d.to != never && p.d.stopped >= p.d.to) chainpart(job, *t, p);
        if (ends) {
            // The track ends here: whatever parts a scan made after it
            // hold nothing of it.
            t->scanned = true;
            killparts(job, *t, t->merged);
        }
    }
}

// The memory a part's notes hold: their chunks, however full (a part of a
// few notes holds a chunk for each list it touches).
uint64_t heldbytes(const partdecode& d) {
    uint64_t chunks = 0;
    for (const notelist& list : d.notes) {
        for (const notechunk* c = list.head; c; c = c->next) chunks += 1;
    }
    return chunks * sizeof(notechunk);
}

// ---------------------------------------------------------------------------
// Tasks, each run unlocked on a part or track of its own.

struct threadspace {
    slottable slots;
    trackcursor cursor;
    std::FILE* file = nullptr;
};

void decodetask(readjob& job, trackjob& t, part& p, threadspace& w) {
    trackcursor& c = w.cursor;
    c.open(job.src, w.file, t.D + p.d.from, t.D + t.L, static_cast<size_t>(std::min(job.partbytes, t.L)));
    decodepart(c, p.d, w.slots, p.exact);
    if (c.failed) p.d.result = exitcantread;
    if (c.overran) p.d.result = overran;
}

// The scan's anchors, each a part.
struct scancontext {
    readjob* job;
    uint64_t number;
};

void foundanchor(uint64_t offset, uint8_t running, void* context) {
    scancontext& c = *static_cast<scancontext*>(context);
    std::lock_guard<std::mutex> guard(c.job->lock);
    trackjob* t = findtrack(*c.job, c.number);
    if (!t || t->exact || t->dropped) return;
    part& before = t->parts.back();
    before.d.to = offset;
    before.d.torunning = running;
    before.decodable = true;
    readytodecode(*c.job, *t, t->parts.size() - 1);
    part& p = newpart(*c.job, *t);
    p.d.from = offset;
    p.d.running = running;
    p.d.to = never;
    if (c.job->sleeping > 0) c.job->wake.notify_one();
}

void scantask(readjob& job, trackjob& t, threadspace& w) {
    trackcursor c;
    c.open(job.src, w.file, t.D, t.D + t.L, static_cast<size_t>(std::min<uint64_t>(t.L, 1 << 20)));
    scancontext context{&job, t.number};
    scantrack(c, t.L, job.partbytes, foundanchor, &context);
}

// The map's entry elapsedat found last, as the ticks it covers and the
// terms of its sum: a tick inside them needs no search.
struct segment {
    uint64_t lo = 1;
    uint64_t hi = 0;
    uint64_t at = 0;
    uint64_t from = 0;
    uint64_t tempo = 0;
    size_t j = 0;
};

inline uint64_t elapsedin(readjob& job, size_t n, uint64_t last, uint64_t t, segment& s) {
    if (t >= s.lo && t < s.hi) return s.at + (t - s.from) * s.tempo;
    const uint64_t value = elapsedat(job, n, last, t, s.j);
    const size_t j = s.j;
    auto tickof = [&](size_t i) { return i + 1 == n ? last : entry(job, i).tick; };
    const mapentry& e = entry(job, j);
    s.lo = j == 0 ? 0 : tickof(j);
    s.hi = j + 1 < n ? tickof(j + 1) : never;
    s.tempo = static_cast<uint64_t>(static_cast<int64_t>(e.tempo));
    s.at = e.elapsed;
    s.from = e.tick;
    if (j + 1 == n && j > 0) {
        const mapentry& before = entry(job, j - 1);
        s.at = before.elapsed + (last - before.tick) * static_cast<uint64_t>(static_cast<int64_t>(before.tempo));
        s.from = last;
    }
    return value;
}

// Converts a part's notes to frames and counts them.
void converttask(readjob& job, trackjob& t, part& p) {
    const double factor = static_cast<double>(framerate) / (static_cast<double>(t.ticksperquarter) * 1000000.0);
    const size_t n = p.mapcount;
    const uint64_t last = t.first ? entry(job, n - 1).tick : t.lasttick;
    for (int g = 0; g < groups; ++g) {
        segment se;
        segment ss;
        int64_t firstframe = std::numeric_limits<int64_t>::max();
        int64_t lastframe = std::numeric_limits<int64_t>::min();
        for (notechunk* c = p.d.notes[g].head; c; c = c->next) {
            for (uint64_t i = 0; i < c->size; ++i) {
                partnote& note = c->notes[i];
                if (note.state == dropped) continue;
                if (note.state == inticks) {
                    const uint64_t s = p.base + note.start.tick;
                    const uint64_t e = p.base + note.end.tick;
                    const uint64_t ee = elapsedin(job, n, last, e, se);
                    if (ss.j != se.j && !(s >= ss.lo && s < ss.hi)) ss.j = se.j;
                    const uint64_t es = elapsedin(job, n, last, s, ss);
                    note.start.frame = static_cast<double>(es) * factor;
                    note.end.frame = static_cast<double>(ee) * factor;
                    note.state = inframes;
                }
                if (!(note.start.frame < note.end.frame)) {
                    note.state = rejected;
                    continue;
                }
                if (note.end.frame > job.mostframes) {
                    note.state = rejected;
                    if (!p.toolong || note.where < p.toolongwhere ||
                        (note.where == p.toolongwhere && note.slot < p.toolongslot)) {
                        p.toolong = true;
                        p.toolongwhere = note.where;
                        p.toolongslot = note.slot;
                        p.toolongend = note.end.frame;
                    }
                    continue;
                }
                p.accepted += 1;
                if (note.end.frame > p.latest) p.latest = note.end.frame;
                firstframe = std::min(firstframe, floorframe(note.start.frame));
                lastframe = std::max(lastframe, ceilframe(note.end.frame) - 1);
            }
        }
        p.firstframe[g] = firstframe;
        p.lastframe[g] = lastframe;
    }
    if (p.toolong) {
        // Only the notes before the first too long count.
        p.accepted = 0;
        for (const notelist& list : p.d.notes) {
            for (const notechunk* c = list.head; c; c = c->next) {
                for (uint64_t i = 0; i < c->size; ++i) {
                    const partnote& note = c->notes[i];
                    if (note.state == inframes &&
                        (note.where < p.toolongwhere || (note.where == p.toolongwhere && note.slot < p.toolongslot))) {
                        p.accepted += 1;
                    }
                }
            }
        }
    }
}

frameblock* blockat(readjob& job, int64_t w) {
    const size_t i = static_cast<size_t>(w);
    std::atomic<frameblock*>*& chunk = job.directory[i / chunkblocks];
    std::atomic<frameblock*>* c = __atomic_load_n(&chunk, __ATOMIC_ACQUIRE);
    if (!c) {
        std::atomic<frameblock*>* fresh = new std::atomic<frameblock*>[chunkblocks];
        for (size_t k = 0; k < chunkblocks; ++k) fresh[k].store(nullptr, std::memory_order_relaxed);
        std::atomic<frameblock*>* expected = nullptr;
        if (__atomic_compare_exchange_n(&chunk, &expected, fresh, false, __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)) {
            c = fresh;
        } else {
            delete[] fresh;
            c = expected;
        }
    }
    std::atomic<frameblock*>& slot = c[i % chunkblocks];
    frameblock* b = slot.load(std::memory_order_acquire);
    if (b) return b;
    // Aligned inside, and written through before any thread adds to it: a
    // fresh page read first is the system's page of zeros, and the write
    // after it a second fault that stops every thread of the process.
    void* memory = std::malloc(sizeof(frameblock) + 64);
    if (!memory) throw std::bad_alloc();
    const uintptr_t at = (reinterpret_cast<uintptr_t>(memory) + 63) / 64 * 64;
    frameblock* fresh = reinterpret_cast<frameblock*>(at);
    std::memset(static_cast<void*>(fresh), 0, sizeof(frameblock));
    fresh->memory = memory;
    if (slot.compare_exchange_strong(b, fresh, std::memory_order_acq_rel)) return fresh;
    std::free(memory);
    return b;
}

// Raises a frame's count of notes begun, which the lists share, by what
// one list has counted in it.
inline void countbegun(songframe* frame, uint64_t& begun) {
    // (std::atomic_ref is missing from the web build's library.)
    if (begun > 0) __atomic_fetch_add(&frame->notecount, begun, __ATOMIC_RELAXED);
    begun = 0;
}

// Adds a part's notes of list g to the frames, in order: the song's own
// (their counts shared with the other lists, raised once for a run of notes
// begun in one frame) or blocks. Compiled on its own: inside the loop of
// tasks the running factor of a note went through memory at every frame.
__attribute__((noinline)) void addtask(readjob& job, part& p, int g) {
    fadecache cache;
    const float fade = static_cast<float>(job.fade);
    int64_t window = -1;
    songframe* frames = nullptr;  // the song's, in the window
    float* row = nullptr;         // or the block's of the list
    uint32_t* counts = nullptr;
    songframe* const song = job.direct ? job.out->frames.data() : nullptr;
    songframe* counted = nullptr;  // the frame of the notes begun counted in begun
    uint64_t begun = 0;
    for (const notechunk* c = p.d.notes[g].head; c; c = c->next) {
        for (uint64_t i = 0; i < c->size; ++i) {
            const partnote& n = c->notes[i];
            if (n.state != inframes) continue;
            heldnote note{n.start.frame, n.end.frame, static_cast<float>(n.velocity * 0.0078125),
                          static_cast<uint8_t>(n.slot & 127), false};
            int64_t from = floorframe(note.start);
            const unsigned key = note.key;
            for (;;) {
                const int64_t w = from / blockframes;
                if (w != window) {
                    if (song) {
                        frames = song + w * blockframes;
                    } else {
                        frameblock* const block = blockat(job, w);
                        row = block->intensity[g][0];
                        counts = block->counts[g];
                    }
                    window = w;
                }
                const int64_t first = w * blockframes;
                bool done;
                if (song) {
                    songframe* const here = frames;
                    done = spreadstretch(note, from, first + blockframes, fade, cache,
                                         [here, first, key, &counted, &begun](int64_t f, double value, bool begins) {
                                             songframe& frame = here[f - first];
                                             if (begins) {
                                                 if (&frame != counted) {
                                                     countbegun(counted, begun);
                                                     counted = &frame;
                                                 }
                                                 begun += 1;
                                             }
                                             float& x = frame.intensity[key];
                                             x = static_cast<float>(static_cast<double>(x) + value);
                                         });
                } else {
                    float* const lane = row + (key & 15);
                    uint32_t* const count = counts;
                    done = spreadstretch(note, from, first + blockframes, fade, cache,
                                         [lane, count, first](int64_t f, double value, bool begins) {
                                             const size_t at = static_cast<size_t>(f - first);
                                             if (begins) count[at] += 1;
                                             float& x = lane[at * 16];
                                             x = static_cast<float>(static_cast<double>(x) + value);
                                         });
                }
                if (done) break;
                from = first + blockframes;
            }
        }
    }
    countbegun(counted, begun);
    givechunks(job.pool, p.d.notes[g]);
}

void blanktask(readjob& job, uint64_t stretch) {
    const uint64_t frames = job.out->frames.size();
    const uint64_t first = stretch * blankframes;
    songframe* const song = job.out->frames.data();
    std::fill(song + first, song + std::min(frames, first + blankframes), blanksongframe);
}

// Every track is settled with its notes held: the song is sized once, for
// exactly its frames, and the notes go straight into it.
void startdirect(readjob& job) {
    const uint64_t frames = job.accepted > 0 ? static_cast<uint64_t>(ceilframe(job.latest)) : 0;
    try {
        job.out->frames.reserve(static_cast<size_t>(frames));
        adviselargebuffer(job.out->frames.data(), static_cast<size_t>(frames) * sizeof(songframe));
        // Left as it is, to be blanked on every thread.
        job.out->frames.resize(static_cast<size_t>(frames));
    } catch (const std::bad_alloc&) {
        job.out->frames = songframes();
        job.outofmemory = true;
        finishwith(job, exittoolong, "", 0, 0, 0);
        return;
    }
    job.direct = true;
    job.blanks = (frames + blankframes - 1) / blankframes;
    job.wake.notify_all();
}

// Every track settled and every list has added it all.
void checkdone(readjob& job) {
    if (!job.settledall || job.over) return;
    for (int g = 0; g < groups; ++g) {
        if (job.adding[g] > 0 || job.addtrack[g] < job.retired + job.tracks.size()) return;
    }
    job.done = true;
    job.wake.notify_all();
}

// ---------------------------------------------------------------------------
// Settling, in file order: counts, the first failure, the end. Under the lock.

void settleready(readjob& job) {
    while (!job.over) {
        trackjob* t = findtrack(job, job.settletrack);
        if (!t) {
            if (!job.plandone || job.streaming) return;
            // Every track settled.
            if (job.planresult != midiread) {
                finishwith(job, job.planresult, job.planline, job.planfailed, job.accepted, job.ticksperquarter);
            } else {
                job.settledall = true;
                if (!job.staging) startdirect(job);
                checkdone(job);
            }
            return;
        }
        if (t->dropped) {
            job.settletrack += 1;
            job.settlepart = 0;
            continue;
        }
        if (job.settlepart == t->parts.size()) {
            if (!t->scanned || t->merged < t->parts.size()) return;
            job.settletrack += 1;
            job.settlepart = 0;
            continue;
        }
        part& p = t->parts[job.settlepart];
        if (p.dead) {
            job.settlepart += 1;
            continue;
        }
        if (!p.converted) return;
        if (p.toolong) {
            char text[linesize];
            if (p.toolongend < 1.8e19) {
                const uint64_t count = static_cast<uint64_t>(std::ceil(p.toolongend));
                formatline(text, sizeof text,
                           "kravik: %s: the song is too long to load: %llu frames would need %s of memory, "
                           "more than %s\n",
                           job.name.c_str(), static_cast<unsigned long long>(count),
                           sizetext(songbytes(count, job.limit, job.threads), true).c_str(),
                           roomtext(job.room).c_str());
            } else {
                formatline(text, sizeof text,
                           "kravik: %s: the song is too long to load: a note ends %.17g frames after the start, "
                           "more than any memory can hold\n",
                           job.name.c_str(), p.toolongend);
            }
            finishwith(job, exittoolong, text, t->D + p.toolongwhere, job.accepted + p.accepted, t->ticksperquarter);
            return;
        }
        job.accepted += p.accepted;
        job.latest = std::max(job.latest, p.latest);
        if (p.d.result != midiread) {
            std::string text;
            if (p.d.result == exitnotplayable) {
                char line[linesize];
                formatline(line, sizeof line,
                           "kravik: %s: not a playable MIDI file: data byte 0x%02X at offset %llu begins an event, "
                           "but the track has no running status yet\n",
                           job.name.c_str(), p.d.failbyte, static_cast<unsigned long long>(t->D + p.d.stopped));
                text = line;
            } else if (p.d.result == exitcantread) {
                text = "kravik: " + job.name + ": cannot read the file: " + std::strerror(EIO) + "\n";
            }
            finishwith(job, p.d.result, text, t->D + p.d.failat, job.accepted, t->ticksperquarter);
            return;
        }
        p.settled = true;
        job.shownbytes = t->D + std::min(p.d.stopped, t->L);
        job.settlepart += 1;
    }
}

// ---------------------------------------------------------------------------
// Choosing the next task. Under the lock.

enum class tasktype { none, scan, decode, convert, add, stream, blank };

struct task {
    tasktype type = tasktype::none;
    trackjob* track = nullptr;
    part* p = nullptr;
    int group = 0;
    uint64_t stretch = 0;
};

// Moves a list's first part to add past the parts it has added.
void passadded(readjob& job, int g) {
    for (;;) {
        trackjob* t = findtrack(job, job.addtrack[g]);
        if (!t) return;
        if (job.addpart[g] == t->parts.size() || t->dropped) {
            if (!t->dropped && (!t->scanned || t->merged < t->parts.size() || job.settletrack <= t->number)) return;
            job.addtrack[g] += 1;
            job.addpart[g] = 0;
            continue;
        }
        const part& p = t->parts[job.addpart[g]];
        if (!p.dead && !(p.added & (1u << g))) return;
        job.addpart[g] += 1;
    }
}

// A part list g may add now, if any: settled, and touching no frame of a
// part before it that the list has still to add, so that every frame gets
// its additions in file order.
part* nextadd(readjob& job, int g, trackjob*& track) {
    if (!job.staging && !job.direct) return nullptr;
    if (job.blanked < job.blanks || job.adding[g] >= addsatonce) return nullptr;
    passadded(job, g);
    int64_t firsts[addwindow];
    int64_t lasts[addwindow];
    int before = 0;
    uint64_t number = job.addtrack[g];
    size_t index = job.addpart[g];
    for (int seen = 0; seen < addwindow;) {
        trackjob* t = findtrack(job, number);
        if (!t) return nullptr;
        if (index == t->parts.size() || t->dropped) {
            if (!t->dropped && (!t->scanned || t->merged < t->parts.size() || job.settletrack <= t->number)) {
                return nullptr;
            }
            number += 1;
            index = 0;
            continue;
        }
        part& p = t->parts[index++];
        if (p.dead || (p.added & (1u << g))) continue;
        if (!p.settled) return nullptr;
        seen += 1;
        const int64_t first = p.firstframe[g];
        const int64_t last = p.lastframe[g];
        if (!(p.adding & (1u << g))) {
            bool apart = true;
            for (int i = 0; i < before && apart; ++i) apart = last < firsts[i] || lasts[i] < first;
            if (apart) {
                track = t;
                return &p;
            }
        }
        if (first <= last) {
            firsts[before] = first;
            lasts[before] = last;
            before += 1;
        }
    }
    return nullptr;
}

// Tracks every list has added and every stage passed are let go.
void retire(readjob& job) {
    while (!job.tracks.empty()) {
        const uint64_t number = job.tracks.front().number;
        for (int g = 0; g < groups; ++g) {
            if (job.addtrack[g] <= number) return;
        }
        if (job.mergetrack <= number || job.settletrack <= number || job.tracks.front().scanning) return;
        for (const part& p : job.tracks.front().parts) {
            if (p.claimed) return;
        }
        job.tracks.pop_front();
        job.retired += 1;
    }
}

task picktask(readjob& job) {
    task k;
    if (job.blanknext < job.blanks) {
        k.type = tasktype::blank;
        k.stretch = job.blanknext++;
        return k;
    }
    // Adds first: they free memory and keep the frames in the cache.
    for (int g = 0; g < groups; ++g) {
        trackjob* t = nullptr;
        part* p = nextadd(job, g, t);
        if (p) {
            job.adding[g] += 1;
            p->adding |= static_cast<uint8_t>(1u << g);
            k.type = tasktype::add;
            k.track = t;
            k.p = p;
            k.group = g;
            return k;
        }
    }
    if (job.streaming && !job.streamclaimed) {
        job.streamclaimed = true;
        k.type = tasktype::stream;
        return k;
    }
    while (!job.convertible.empty()) {
        const auto [number, index] = job.convertible.front();
        job.convertible.pop_front();
        trackjob* t = findtrack(job, number);
        if (!t || index >= t->parts.size() || t->parts[index].converted || t->parts[index].claimed) continue;
        k.type = tasktype::convert;
        k.track = t;
        k.p = &t->parts[index];
        k.p->claimed = true;
        return k;
    }
    while (!job.scannable.empty()) {
        trackjob* t = findtrack(job, job.scannable.front());
        job.scannable.pop_front();
        if (!t || t->scanned || t->exact || t->dropped) continue;
        t->scanning = true;
        k.type = tasktype::scan;
        k.track = t;
        return k;
    }
    // A decode: while the notes held are within their budget the earliest
    // part ready, otherwise only the part the merge waits for.
    auto take = [&](trackjob& t, part& p) {
        p.claimed = true;
        k.type = tasktype::decode;
        k.track = &t;
        k.p = &p;
    };
    const bool over = job.held > 0 && job.held >= job.heldmost;
    if (over) {
        // Over the budget, only what frees memory: adds under way, or parts
        // waiting to be converted and settled, else the part the merge
        // waits for (the notes held are all past it), or, when its track
        // is not planned yet, the plan.
        for (int g = 0; g < groups; ++g) {
            if (job.adding[g] > 0) return k;
        }
        if (!job.convertible.empty()) return k;
        trackjob* t = findtrack(job, job.mergetrack);
        if (t) {
            if (t->merged < t->parts.size()) {
                part& p = t->parts[t->merged];
                if (p.decodable && !p.decoded && !p.claimed && !p.dead) take(*t, p);
            }
            return k;
        }
    }
    while (!over && !job.decodable.empty()) {
        std::pop_heap(job.decodable.begin(), job.decodable.end(), std::greater<>());
        const auto [number, index] = job.decodable.back();
        job.decodable.pop_back();
        trackjob* t = findtrack(job, number);
        if (!t || t->dropped || index >= t->parts.size()) continue;
        part& p = t->parts[index];
        if (p.claimed || p.decoded || !p.decodable || p.dead) continue;
        take(*t, p);
        return k;
    }
    // Plan further while the tracks ahead are few. Many tracks open at once
    // are let go only once added: their notes no longer wait for the song.
    if (!job.plandone && job.tracks.size() >= planahead + static_cast<size_t>(job.threads) && !job.staging) {
        job.staging = true;
        return picktask(job);
    }
    if (!job.plandone && job.tracks.size() < planahead + static_cast<size_t>(job.threads)) {
        if (plannext(job)) {
            mergeready(job);
            return picktask(job);
        }
        // The plan is done: settling may have ended, or sized the song.
        settleready(job);
        if (!job.over && !job.done) return picktask(job);
    }
    // The lists may have passed the last tracks just now.
    checkdone(job);
    return k;
}

// Reports a task done and moves the stages on. Under the lock.
void report(readjob& job, const task& k) {
    if (k.type == tasktype::scan) {
        trackjob& t = *k.track;
        t.scanning = false;
        t.scanned = true;
        if (!t.parts.back().decodable && !t.exact && !t.dropped) {
            t.parts.back().decodable = true;
            readytodecode(job, t, t.parts.size() - 1);
        }
    } else if (k.type == tasktype::decode) {
        part& p = *k.p;
        p.claimed = false;
        p.decoded = true;
        if (p.dead || k.track->dropped) {
            for (notelist& list : p.d.notes) givechunks(job.pool, list);
        } else {
            p.held += heldbytes(p.d);
            job.held += p.held;
            if (job.held >= job.heldmost) job.staging = true;
        }
        mergeready(job);
    } else if (k.type == tasktype::convert) {
        k.p->claimed = false;
        k.p->converted = true;
        settleready(job);
    } else if (k.type == tasktype::stream) {
        streamreport(job);
    } else if (k.type == tasktype::blank) {
        job.blanked += 1;
    } else if (k.type == tasktype::add) {
        part& p = *k.p;
        p.added |= static_cast<uint8_t>(1u << k.group);
        p.adding &= static_cast<uint8_t>(~(1u << k.group));
        job.adding[k.group] -= 1;
        if (p.added == (1u << groups) - 1) {
            job.held -= p.held;
            p.d = partdecode();
        }
        // A list at the end of the file moves past its last track.
        passadded(job, k.group);
        retire(job);
        checkdone(job);
    }
}

// Sets p up to be read with the file's clock from where t's parts stand
// merged.
void exactpart(readjob& job, trackjob& t, part& p) {
    partdecode& d = p.d;
    p.exact = true;
    d.known = true;
    d.factor = static_cast<double>(framerate) / (static_cast<double>(t.ticksperquarter) * 1000000.0);
    d.T = &job.exactT;
    d.M = &job.exactM;
    d.tick0 = t.tick;
    d.elapsed0 = t.elapsed;
    d.segment0 = t.segment;
    d.seed.clear();
    for (unsigned slot = 0; slot < 16 * 128; ++slot) {
        if (job.sounding[slot])
            d.seed.push_back(slotstate{static_cast<uint16_t>(slot), 1, job.velocity[slot], job.start[slot]});
    }
}

// From here on track t is read with the file's clock, part after part: its
// clock, and the starts of the notes sounding, go over to microsecond-ticks.
void toexact(readjob& job, trackjob& t) {
    if (t.exact) return;
    const size_t n = job.mapsize;
    const uint64_t last = t.first ? entry(job, n - 1).tick : t.lasttick;
    mapvectors(job, job.exactT, job.exactM, last);
    size_t j = 0;
    t.elapsed = elapsedat(job, n, last, t.tick, j);
    if (t.first && t.lagging && j == n - 1 && j > 0) j -= 1;
    t.segment = j;
    for (unsigned slot = 0; slot < 16 * 128; ++slot) {
        if (!job.sounding[slot]) continue;
        size_t js = j;
        job.start[slot] = elapsedat(job, n, last, job.start[slot], js);
    }
    t.exact = true;
}

void makeexact(readjob& job, trackjob& t) {
    toexact(job, t);
    while (t.merged < t.parts.size() && t.parts[t.merged].dead) t.merged += 1;
    const uint64_t from = t.merged < t.parts.size() ? t.parts[t.merged].d.from : 0;
    const uint8_t running = t.merged < t.parts.size() ? t.parts[t.merged].d.running : 0;
    killparts(job, t, t.merged);
    t.scanned = false;
    part& p = newpart(job, t);
    p.d.from = from;
    p.d.running = running;
    p.d.to = from + job.partbytes;
    exactpart(job, t, p);
    p.decodable = true;
    readytodecode(job, t, t.parts.size() - 1);
    t.merged = t.parts.size() - 1;
}

// ---------------------------------------------------------------------------
// The stream regime. A part ran past its track's end: the stream stands
// further on than the plan has it for everything after. That part, and the
// rest of the file, are read front to back through the stream, part after
// part, with the file's clock. Under the lock.

void beginstream(readjob& job, trackjob& t, size_t index) {
    part& p = t.parts[index];
    for (trackjob& later : job.tracks) {
        if (later.number <= t.number || later.dropped) continue;
        later.dropped = true;
        killparts(job, later, 0);
    }
    toexact(job, t);
    for (notelist& list : p.d.notes) givechunks(job.pool, list);
    job.held -= p.held;
    p.held = 0;
    const uint64_t from = p.d.from;
    const uint8_t running = p.d.running;
    p.d = partdecode();
    p.d.L = t.L;
    p.d.pool = &job.pool;
    p.d.firsttrack = t.first;
    p.d.from = from;
    p.d.running = running;
    p.d.to = never;
    p.decoded = false;
    p.decodable = false;
    if (job.exactT.empty())
        mapvectors(job, job.exactT, job.exactM, t.first ? entry(job, job.mapsize - 1).tick : t.lasttick);
    exactpart(job, t, p);
    t.stream = true;
    // The read buffer at the part's start: the track's chunk header, then
    // the last block of meta data skipped, then the byte just before.
    uint8_t head[8] = {};
    readat(job.src, job.planfile, t.D - 8, head, 8);
    if (t.skipped)
        readat(job.src, job.planfile, t.D + t.skipblock, head, static_cast<size_t>(std::min<uint64_t>(8, t.skipsize)));
    if (from > 0 && (!t.skipped || t.skipend < from)) readat(job.src, job.planfile, t.D + from - 1, head, 1);
    if (!job.src.memory) {
        job.streamfile = openfile(job.src.path, "rb");
        if (job.streamfile) std::setvbuf(job.streamfile, nullptr, _IONBF, 0);
    }
    job.stream.open(job.src, job.streamfile, t.D + from, head);
    job.plandone = true;
    job.planresult = midiread;
    job.loaded = t.D + t.L;
    job.ticksperquarter = t.ticksperquarter;
    job.streaming = true;
    job.streamtrack = t.number;
    job.streampart = index;
    job.streamwalk = false;
}

// Walks the chunk headers through the stream to the next track chunk with
// data. Unlocked: the stream is the stream task's own.
void streamwalk(readjob& job, walked& out) {
    midistream& s = job.stream;
    const uint64_t size = job.src.size;
    for (;;) {
        if (job.loaded >= size || size - job.loaded < 8) break;
        s.readhead(8);
        const uint64_t D = job.loaded + 8;
        job.loaded = D;
        const uint64_t length = (uint64_t(s.head[4]) << 24) | (uint64_t(s.head[5]) << 16) | (uint64_t(s.head[6]) << 8) |
                                uint64_t(s.head[7]);
        if (std::memcmp(s.head, "MThd", 4) == 0 && length == 6) {
            if (size - D < 6) break;
            s.readhead(6);
            job.ticksperquarter = static_cast<uint16_t>((s.head[4] << 8) | s.head[5]);
            job.loaded = D + 6;
        } else if (std::memcmp(s.head, "MTrk", 4) == 0) {
            if (job.ticksperquarter == 0) {
                char text[linesize];
                formatline(text, sizeof text,
                           "kravik: %s: not a playable MIDI file: track at offset %llu comes before a header chunk "
                           "that gives the time division\n",
                           job.name.c_str(), static_cast<unsigned long long>(D - 8));
                out.result = exitnotplayable;
                out.line = text;
                out.failed = D;
                return;
            }
            const uint64_t L = length < size - D ? length : size - D;
            if (L > 0) {
                out.track = true;
                out.D = D;
                out.L = L;
                return;
            }
        } else {
            job.loaded = D + length;
            s.skip(length);
        }
        if (s.failed) break;
    }
    if (s.failed) {
        out.result = exitcantread;
        out.line = "kravik: " + job.name + ": cannot read the file: " + std::strerror(EIO) + "\n";
        out.failed = job.loaded;
    }
}

void streamtask(readjob& job, threadspace& w) {
    walked& found = job.streamfound;
    found = walked();
    if (job.streamwalk) {
        streamwalk(job, found);
        return;
    }
    trackjob& t = *findtrack(job, job.streamtrack);
    decodepart(job.stream, t.parts[job.streampart].d, w.slots, true);
}

void streamreport(readjob& job) {
    const walked& found = job.streamfound;
    job.streamclaimed = false;
    if (!job.streamwalk) {
        trackjob& t = *findtrack(job, job.streamtrack);
        part& p = t.parts[job.streampart];
        p.decoded = true;
        p.held += heldbytes(p.d);
        job.held += p.held;
        const size_t before = job.streampart;
        mergeready(job);
        if (p.d.result != midiread) {
            job.streaming = false;
        } else if (p.d.ended) {
            job.loaded = t.D + t.L;
            job.streamwalk = true;
        } else if (job.streampart == before) {
            job.streaming = false;  // the merge did not take it: left as it is
        }
        return;
    }
    job.streamwalk = false;
    if (!found.track) {
        job.streaming = false;
        job.planresult = found.result;
        job.planline = found.line;
        job.planfailed = found.failed;
        settleready(job);
        return;
    }
    job.tracks.emplace_back();
    trackjob& t = job.tracks.back();
    t.D = found.D;
    t.L = found.L;
    t.number = job.retired + job.tracks.size() - 1;
    t.ticksperquarter = job.ticksperquarter;
    t.stream = true;
    t.exact = true;
    t.scanned = false;
    const uint64_t last = entry(job, job.mapsize - 1).tick;
    t.lasttick = job.trackends && last < job.trackend ? job.trackend : last;
    std::memset(job.sounding, 0, sizeof job.sounding);
    mapvectors(job, job.exactT, job.exactM, t.lasttick);
    part& p = newpart(job, t);
    p.d.known = true;
    p.d.to = job.partbytes;
    exactpart(job, t, p);
    job.streamtrack = t.number;
    job.streampart = 0;
}

void runtask(readjob& job, const task& k, threadspace& w) {
    switch (k.type) {
        case tasktype::scan: scantask(job, *k.track, w); break;
        case tasktype::decode: decodetask(job, *k.track, *k.p, w); break;
        case tasktype::convert: converttask(job, *k.track, *k.p); break;
        case tasktype::add: addtask(job, *k.p, k.group); break;
        case tasktype::stream: streamtask(job, w); break;
        case tasktype::blank: blanktask(job, k.stretch); break;
        case tasktype::none: break;
    }
}

// The loading screen's counters, only ever raised. Under the lock.
void showprogress(readjob& job) {
    if (job.shownbytesto && job.shownbytes > job.shownbytesto->load(std::memory_order_relaxed)) {
        job.shownbytesto->store(job.shownbytes, std::memory_order_relaxed);
    }
    if (job.shownnotesto && job.accepted > job.shownnotesto->load(std::memory_order_relaxed)) {
        job.shownnotesto->store(job.accepted, std::memory_order_relaxed);
    }
}

void work(readjob& job, int32_t index, bool pumping) {
    threadspace w;
    if (index == 0 || job.src.memory) {
        w.file = index == 0 ? job.mainfile : nullptr;
    } else {
        w.file = openfile(job.src.path, "rb");
        if (w.file) std::setvbuf(w.file, nullptr, _IONBF, 0);
    }
    std::unique_lock<std::mutex> held(job.lock);
    while (!job.over && !job.done && !job.stop.load()) {
        const task k = picktask(job);
        if (k.type == tasktype::none) {
            if (job.over || job.done) break;
            if (pumping && index == 0) {
                showprogress(job);
                held.unlock();
                pump();
                held.lock();
                if (job.over || job.done) break;
                if (newframe.load(std::memory_order_relaxed)) continue;
            }
            job.sleeping += 1;
            job.wake.wait(held);
            job.sleeping -= 1;
            continue;
        }
        // Whoever takes a task wakes one more thread, who takes the next
        // or goes back to sleep: as many wake as there are tasks.
        if (job.sleeping > 0) job.wake.notify_one();
        held.unlock();
        try {
            runtask(job, k, w);
        } catch (const std::bad_alloc&) {
            held.lock();
            job.outofmemory = true;
            finishwith(job, exittoolong, "", 0, 0, 0);
            break;
        }
        if (pumping && index == 0) pump();
        held.lock();
        report(job, k);
        if (pumping && index == 0) showprogress(job);
    }
    if (pumping && index == 0 && job.done) showprogress(job);
    job.wake.notify_all();
    held.unlock();
    if (index != 0 && w.file) std::fclose(w.file);
}

struct jobcontext {
    readjob* job;
    bool pumping;
};

// Every waiting thread sees the job stopped.
void wakeall(void* context) {
    readjob& job = *static_cast<jobcontext*>(context)->job;
    { std::lock_guard<std::mutex> guard(job.lock); }
    job.wake.notify_all();
}

void jobbody(int32_t index, void* context) {
    const jobcontext& c = *static_cast<jobcontext*>(context);
    work(*c.job, index, c.pumping);
}

}  // namespace

// ---------------------------------------------------------------------------
// The memory rule. A song of count frames holds its frames, and beside them
// whichever is larger: the working memory of its synthesis (no samples are
// kept), or the reader's work while it is read on threads threads: the notes
// held ahead of the frames (a thirty-second of the memory, at most 18 MiB),
// 24 MiB, and 2 MiB a thread. Measured in a memory control group on a black
// MIDI of 4 million notes in 16 tracks (235 MB of frames), the peak beyond
// the frames and the notes held was 18.5 MiB on 1 thread, 27 on 7 and 40.5
// on 15, where the rule counts 26, 38 and 54: a margin of 7.5 MiB and more
// (under a limit of 300 MB, 1 thread: 17 MiB beyond the notes held, margin
// 9 MiB).

namespace {

uint64_t readingbytes(uint64_t limit, int32_t threads) {
    return heldbudget(limit) + (uint64_t(24) << 20) +
           static_cast<uint64_t>(std::max<int32_t>(threads, 1)) * (uint64_t(2) << 20);
}

uint64_t besidebytes(uint64_t limit, int32_t threads) {
    return std::max(synthworkingbytes(threads), readingbytes(limit, threads));
}

}  // namespace

uint64_t songbytes(uint64_t count, uint64_t limit, int32_t threads) {
    const uint64_t beside = besidebytes(limit, threads);
    const uint64_t most = std::numeric_limits<uint64_t>::max();
    if (count > (most - beside) / sizeof(songframe)) return most;
    return count * sizeof(songframe) + beside;
}

uint64_t mostframes(uint64_t limit, int32_t threads) {
    const uint64_t beside = besidebytes(limit, threads);
    if (limit < beside) return 0;
    return (limit - beside) / sizeof(songframe);
}

namespace {

// Finishing, by stretches of the song on every thread: first each
// stretch's blocks go into the song (blank frames where no block was made)
// and its notes begun are counted; then every stretch is finished from the
// count before it and the map's entry at its start.
struct finishing {
    readjob* job;
    midisong* out;
    const songfinish* finish;
    uint64_t frames;
    std::vector<uint64_t> counts;  // begun in the stretch, then before it
    std::vector<size_t> segments;  // the map's entry at its first frame
    std::vector<float> lanes;      // 16 a stretch
    std::atomic<uint64_t> next{0};
    std::atomic<bool> stop{false};
    bool second = false;
};

void movestretch(readjob& job, midisong& out, uint64_t first, uint64_t last, uint64_t& count) {
    songframe* const song = out.frames.data();
    for (uint64_t at = first; at < last; at += blockframes) {
        const uint64_t n = std::min<uint64_t>(blockframes, last - at);
        const size_t w = static_cast<size_t>(at / blockframes);
        std::atomic<frameblock*>* chunk = job.directory[w / chunkblocks];
        frameblock* b = chunk ? chunk[w % chunkblocks].load(std::memory_order_relaxed) : nullptr;
        if (!b) {
            std::fill(song + at, song + at + n, blanksongframe);
            continue;
        }
        for (uint64_t i = 0; i < n; ++i) {
            songframe& f = song[at + i];
            std::memcpy(static_cast<void*>(&f), &blanksongframe, sizeof f);
            uint64_t begun = 0;
            for (int g = 0; g < groups; ++g) {
                std::memcpy(f.intensity + 16 * g, b->intensity[g][i], sizeof b->intensity[g][i]);
                begun += b->counts[g][i];
            }
            f.notecount = begun;
            count += begun;
        }
        std::free(b->memory);
        chunk[w % chunkblocks].store(nullptr, std::memory_order_relaxed);
    }
}

void finishbody(int32_t, void* context) {
    finishing& f = *static_cast<finishing*>(context);
    readjob& job = *f.job;
    songframe* const song = f.out->frames.data();
    for (;;) {
        if (f.stop.load(std::memory_order_relaxed)) return;
        const uint64_t k = f.next.fetch_add(1, std::memory_order_relaxed);
        const uint64_t first = k * finishstretch;
        if (first >= f.frames) return;
        const uint64_t last = std::min(f.frames, first + finishstretch);
        if (!f.second) {
            uint64_t count = 0;
            if (job.direct) {
                for (uint64_t i = first; i < last; ++i) count += song[i].notecount;
            } else {
                movestretch(job, *f.out, first, last, count);
            }
            f.counts[k] = count;
        } else {
            size_t segment = f.segments[k];
            uint64_t count = f.counts[k];
            finishpiece(*f.finish, song + first, first, last, segment, count, &f.lanes[k * 16]);
        }
    }
}

// The blocks into the song, finished: ticks, tempos, running note counts
// and the loudest intensity. False when the memory cannot be had.
bool finishread(readjob& job, midisong& out) {
    std::vector<uint64_t> T;
    std::vector<int32_t> M;
    const uint64_t last = job.mapsize > 0 ? entry(job, job.mapsize - 1).tick : 0;
    mapvectors(job, T, M, job.trackends && last < job.trackend ? job.trackend : last);
    const uint64_t frames = job.accepted > 0 ? static_cast<uint64_t>(ceilframe(job.latest)) : 0;
    finishing f;
    const uint64_t stretches = (frames + finishstretch - 1) / finishstretch;
    try {
        if (!job.direct) {
            out.frames.reserve(static_cast<size_t>(frames));
            adviselargebuffer(out.frames.data(), static_cast<size_t>(frames) * sizeof(songframe));
            out.frames.resize(static_cast<size_t>(frames));
        }
        f.counts.resize(stretches);
        f.segments.resize(stretches);
        f.lanes.assign(stretches * 16, -std::numeric_limits<float>::infinity());
    } catch (const std::bad_alloc&) {
        return false;
    }
    songfinish finish;
    beginfinish(finish, T, M, job.ticksperquarter);
    f.job = &job;
    f.out = &out;
    f.finish = &finish;
    f.frames = frames;
    const int32_t threads = static_cast<int32_t>(std::min<uint64_t>(static_cast<uint64_t>(job.threads), stretches));
    if (stretches > 0) runjob(threads, finishbody, &f, &f.stop);
    uint64_t count = 0;
    size_t segment = 0;
    for (uint64_t k = 0; k < stretches; ++k) {
        const uint64_t begun = f.counts[k];
        f.counts[k] = count;
        count += begun;
        segment = finishsegment(finish, k * finishstretch, segment);
        f.segments[k] = segment;
    }
    f.second = true;
    f.next.store(0);
    f.stop.store(false);
    if (stretches > 0) runjob(threads, finishbody, &f, &f.stop);
    for (uint64_t k = 0; k < stretches; ++k) {
        for (int lane = 0; lane < 16; ++lane) {
            const float x = f.lanes[k * 16 + lane];
            if (x > finish.loudest[lane]) finish.loudest[lane] = x;
        }
    }
    finish.count = count;
    out.loudest = endfinish(finish);
    out.ticks = finish.ticks;
    return true;
}

void releasejob(readjob& job) {
    for (std::atomic<frameblock*>*& chunk : job.directory) {
        if (!chunk) continue;
        for (size_t i = 0; i < chunkblocks; ++i) {
            frameblock* b = chunk[i].load();
            if (b) std::free(b->memory);
        }
        delete[] chunk;
        chunk = nullptr;
    }
    for (trackjob& t : job.tracks) {
        for (part& p : t.parts) {
            for (notelist& list : p.d.notes) givechunks(job.pool, list);
        }
    }
    freepool(job.pool);
    if (job.streamfile) std::fclose(job.streamfile);
    if (job.planfile) std::fclose(job.planfile);
    for (mapentry*& c : job.map) {
        delete[] c;
        c = nullptr;
    }
}

void readsource(const midisource& src, std::FILE* file, const char* name, const midioptions& options, midisong& out) {
    out = midisong();
    if (options.shownsize) options.shownsize->store(src.size, std::memory_order_relaxed);
    std::unique_ptr<readjob> owned(new readjob);
    readjob& job = *owned;
    job.src = src;
    job.name = name;
    job.mainfile = file;
    if (!src.memory) {
        job.planfile = openfile(src.path, "rb");
        if (!job.planfile) {
            out.result = exitcantread;
            out.line = std::string("kravik: ") + name + ": cannot read the file: " + std::strerror(errno) + "\n";
            return;
        }
        std::setvbuf(job.planfile, nullptr, _IONBF, 0);
    }
    job.threads =
        std::max<int32_t>(1, std::min<int32_t>(options.threads > 0 ? options.threads : jobthreads(), mostjobthreads));
    job.room = songroom(options.memory, job.threads);
    // Under a limit on the address space every thread's stack counts
    // against it: fewer threads rather than a song refused that one thread
    // reads, so that the threads take at most a quarter of the room.
    if (job.threads > 1 && job.room.limit != 0) {
        const memoryroom alone = songroom(options.memory, 1);
        while (job.threads > 1 && job.room.bytes < alone.bytes - alone.bytes / 4) {
            job.threads = (job.threads + 1) / 2;
            job.room = songroom(options.memory, job.threads);
        }
        // Asked last for the threads that run.
        job.room = songroom(options.memory, job.threads);
    }
    job.limit = job.room.bytes;
    if (job.limit == 0) job.limit = std::numeric_limits<uint64_t>::max();
    job.mostframes = static_cast<double>(mostframes(job.limit, job.threads));
    job.heldmost = options.heldbytes != 0 ? options.heldbytes : heldbudget(job.limit);
    job.partbytes = options.partbytes != 0 ? options.partbytes : defaultpart;
    job.fade = fadefactor;
    job.out = &out;
    job.shownbytesto = options.shownbytes;
    job.shownnotesto = options.shownnotes;
    appendentry(job, 0, 333333);

    jobcontext context{&job, options.pumping};
    // However the job ends (a quit message taken by the pump ends it by an
    // exception), nothing is left to wake it, and its memory goes.
    struct ending {
        readjob& job;
        ~ending() {
            {
                std::lock_guard<std::mutex> guard(wakelock);
                if (wakejob == &job) wakejob = nullptr;
            }
            releasejob(job);
        }
    } end{job};
    if (options.pumping) {
        std::lock_guard<std::mutex> guard(wakelock);
        wakejob = &job;
    }
    runjob(job.threads, jobbody, &context, &job.stop, wakeall);

    if (job.over) {
        out.result = job.result;
        out.line = job.line;
        out.loaded = job.failloaded;
        out.notes = job.failnotes;
        out.division = job.faildivision;
        if (job.outofmemory) {
            out.line = "kravik: " + job.name + ": the song is too long to load: there is not enough memory to read it" +
                       " in " + roomtext(job.room) + "\n";
        }
    } else if (!finishread(job, out)) {
        out.result = exittoolong;
        out.line = "kravik: " + job.name +
                   ": the song is too long to load: its frames would need more memory than can be had in " +
                   roomtext(job.room) + "\n";
    } else {
        out.loaded = job.loaded;
        out.notes = job.accepted;
        out.division = job.ticksperquarter;
    }
    if (out.result != midiread) out.frames = songframes();
}

}  // namespace

void readmidi(const uint8_t* data, size_t size, const char* name, const midioptions& options, midisong& out) {
    // An empty file may come as no bytes at all: still bytes in memory.
    static const uint8_t nothing = 0;
    midisource src;
    src.memory = data ? data : &nothing;
    src.size = data ? size : 0;
    readsource(src, nullptr, name, options, out);
}

void readmidifile(const char* path, const midioptions& options, midisong& out) {
    out = midisong();
    out.result = exitcantread;
    std::FILE* file = openfile(path, "rb");
    uint64_t size = 0;
    uint8_t probe[64];
    if (!file) {
        out.line = std::string("kravik: ") + path + ": cannot open the file: " + std::strerror(errno) + "\n";
        return;
    }
    std::setvbuf(file, nullptr, _IONBF, 0);
    // A first read at once, so that a path that opens but cannot be read
    // (a directory) is refused before anything else happens.
    if (!filelength(file, size) || (std::fread(probe, 1, sizeof probe, file) == 0 && std::ferror(file))) {
        out.line = std::string("kravik: ") + path + ": cannot read the file: " + std::strerror(errno) + "\n";
        std::fclose(file);
        return;
    }
    midisource src;
    src.path = path;
    src.size = size;
    readsource(src, file, path, options, out);
    std::fclose(file);
}

void wakereader() {
    // Never waits: a wake missed now comes with the next callback.
    if (!wakelock.try_lock()) return;
    if (wakejob) wakejob->wake.notify_all();
    wakelock.unlock();
}
