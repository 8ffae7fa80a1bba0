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
//      for the memory, the latest end.
//   6. Settle, in file order: counts, and the first failure of the file.
//   7. Add: for each list, the parts in file order add their notes to
//      blocks of frames, so that every intensity gets its additions in file
//      order; the eight lists run in parallel.
//   8. Finish: the blocks move into the song, which gets ticks, tempos,
//      running note counts and its loudest intensity.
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
// keys write disjoint intensities and counts of the same blocks; a block
// is made by compare-and-exchange. No function is handed the lock.
// Waiting threads block on job.wake until a task is there; the calling
// thread is woken by the audio callback too, to pump window messages.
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
constexpr int64_t blockframes = 1024;
constexpr size_t planahead = 256;  // tracks planned ahead of the first not settled
constexpr uint64_t never = UINT64_MAX;
// A part whose meta data ran past its track's end: the stream moved.
constexpr int overran = -1;

// A block of frames and, per list of keys, its note counts.
struct frameblock {
    songframe frames[blockframes];
    uint32_t counts[groups][blockframes];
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
    bool exact = false;   // decoded with the file's clock
    bool dead = false;    // given up: past its track's end, or read again
    uint8_t added = 0;    // the lists that added it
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
    bool adding[groups] = {};
    std::atomic<frameblock*>* directory[directorysize] = {};
    uint64_t held = 0;
    notepool pool;
    // Notes are held until every track is settled, and then added straight
    // into the song, sized for them (direct); once they outgrow heldmost
    // they are added as they come, into blocks moved into the song at the
    // end (staging).
    bool staging = false;
    bool direct = false;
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
        job.wake.notify_all();
    }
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
    c.job->wake.notify_all();
}

void scantask(readjob& job, trackjob& t, threadspace& w) {
    trackcursor c;
    c.open(job.src, w.file, t.D, t.D + t.L, static_cast<size_t>(std::min<uint64_t>(t.L, 1 << 20)));
    scancontext context{&job, t.number};
    scantrack(c, t.L, job.partbytes, foundanchor, &context);
}

// Converts a part's notes to frames and counts them.
void converttask(readjob& job, trackjob& t, part& p) {
    const double factor = static_cast<double>(framerate) / (static_cast<double>(t.ticksperquarter) * 1000000.0);
    const size_t n = p.mapcount;
    const uint64_t last = t.first ? entry(job, n - 1).tick : t.lasttick;
    for (int g = 0; g < groups; ++g) {
        size_t je = 0;
        size_t js = 0;
        for (notechunk* c = p.d.notes[g].head; c; c = c->next) {
            for (uint64_t i = 0; i < c->size; ++i) {
                partnote& note = c->notes[i];
                if (note.state == dropped) continue;
                if (note.state == inticks) {
                    const uint64_t s = p.base + note.start.tick;
                    const uint64_t e = p.base + note.end.tick;
                    const uint64_t ee = elapsedat(job, n, last, e, je);
                    js = je;
                    const uint64_t se = elapsedat(job, n, last, s, js);
                    note.start.frame = static_cast<double>(se) * factor;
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
            }
        }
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
    // Zeroed by the system as its pages are first written.
    frameblock* fresh = static_cast<frameblock*>(std::calloc(1, sizeof(frameblock)));
    if (!fresh) throw std::bad_alloc();
    if (slot.compare_exchange_strong(b, fresh, std::memory_order_acq_rel)) return fresh;
    std::free(fresh);
    return b;
}

// Adds a part's notes of list g to the frames, in order: the song's own
// (their counts shared with the other lists) or blocks.
void addtask(readjob& job, part& p, int g) {
    fadecache cache;
    const float fade = static_cast<float>(job.fade);
    int64_t window = -1;
    frameblock* block = nullptr;
    songframe* frames = nullptr;
    uint32_t* counts = nullptr;
    songframe* const song = job.direct ? job.out->frames.data() : nullptr;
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
                        block = blockat(job, w);
                        frames = block->frames;
                        counts = block->counts[g];
                    }
                    window = w;
                }
                const int64_t first = w * blockframes;
                songframe* const here = frames;
                uint32_t* const count = counts;
                const bool done =
                    spreadstretch(note, from, first + blockframes, fade, cache,
                                  [here, count, first, key](int64_t f, double value, bool begins) {
                                      const size_t at = static_cast<size_t>(f - first);
                                      if (begins) {
                                          if (count) {
                                              count[at] += 1;
                                          } else {
                                              // (std::atomic_ref is missing from the web build's library.)
                                              __atomic_fetch_add(&here[at].notecount, 1, __ATOMIC_RELAXED);
                                          }
                                      }
                                      float& x = here[at].intensity[key];
                                      x = static_cast<float>(static_cast<double>(x) + value);
                                  });
                if (done) break;
                from = first + blockframes;
            }
        }
    }
    givechunks(job.pool, p.d.notes[g]);
}

// Every track is settled with its notes held: the song is sized once, for
// exactly its frames, and the notes go straight into it.
void startdirect(readjob& job) {
    const uint64_t frames = job.accepted > 0 ? static_cast<uint64_t>(ceilframe(job.latest)) : 0;
    try {
        job.out->frames.reserve(static_cast<size_t>(frames));
        adviselargebuffer(job.out->frames.data(), static_cast<size_t>(frames) * sizeof(songframe));
        job.out->frames.resize(static_cast<size_t>(frames), blanksongframe);
    } catch (const std::bad_alloc&) {
        job.out->frames = std::vector<songframe>();
        job.outofmemory = true;
        finishwith(job, exittoolong, "", 0, 0, 0);
        return;
    }
    job.direct = true;
    job.wake.notify_all();
}

// Every track settled and every list has added it all.
void checkdone(readjob& job) {
    if (!job.settledall || job.over) return;
    for (int g = 0; g < groups; ++g) {
        if (job.adding[g] || job.addtrack[g] < job.retired + job.tracks.size()) return;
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
        job.wake.notify_all();
    }
}

// ---------------------------------------------------------------------------
// Choosing the next task. Under the lock.

enum class tasktype { none, scan, decode, convert, add, stream };

struct task {
    tasktype type = tasktype::none;
    trackjob* track = nullptr;
    part* p = nullptr;
    int group = 0;
};

// The part a list adds next, if it is ready.
part* nextadd(readjob& job, int g, trackjob*& track) {
    if (!job.staging && !job.direct) return nullptr;
    for (;;) {
        trackjob* t = findtrack(job, job.addtrack[g]);
        if (!t) return nullptr;
        if (job.addpart[g] == t->parts.size() || t->dropped) {
            if (!t->dropped && (!t->scanned || t->merged < t->parts.size() || job.settletrack <= t->number)) {
                return nullptr;
            }
            job.addtrack[g] += 1;
            job.addpart[g] = 0;
            continue;
        }
        part& p = t->parts[job.addpart[g]];
        if (p.dead) {
            job.addpart[g] += 1;
            continue;
        }
        if (!p.settled) return nullptr;
        track = t;
        return &p;
    }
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
    // Adds first: they free memory and keep the frames in the cache.
    for (int g = 0; g < groups; ++g) {
        if (job.adding[g]) continue;
        trackjob* t = nullptr;
        part* p = nextadd(job, g, t);
        if (p) {
            job.adding[g] = true;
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
    if (job.held >= job.heldmost) {
        // Over the budget, only what frees memory: adds under way, or parts
        // waiting to be converted and settled, else the part the merge
        // waits for (the notes held are all past it).
        for (int g = 0; g < groups; ++g) {
            if (job.adding[g]) return k;
        }
        if (!job.convertible.empty()) return k;
        trackjob* t = findtrack(job, job.mergetrack);
        if (t && t->merged < t->parts.size()) {
            part& p = t->parts[t->merged];
            if (p.decodable && !p.decoded && !p.claimed && !p.dead) take(*t, p);
        }
        return k;
    }
    while (!job.decodable.empty()) {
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
            for (const notelist& list : p.d.notes) p.held += list.count * sizeof(partnote);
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
    } else if (k.type == tasktype::add) {
        part& p = *k.p;
        p.added |= static_cast<uint8_t>(1u << k.group);
        job.adding[k.group] = false;
        job.addpart[k.group] += 1;
        if (p.added == (1u << groups) - 1) {
            job.held -= p.held;
            p.d = partdecode();
        }
        // A list at the end of the file moves past its last track.
        trackjob* t = nullptr;
        nextadd(job, k.group, t);
        retire(job);
        checkdone(job);
    }
    job.wake.notify_all();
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
        for (const notelist& list : p.d.notes) p.held += list.count * sizeof(partnote);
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
            job.wake.wait(held);
            continue;
        }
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
// held ahead of the frames (a thirty-second of the memory, at most 32 MiB),
// 24 MiB, and 2 MiB a thread. Measured in a memory control group on a black
// MIDI of 4 million notes in 16 tracks (235 MB of frames), the peak beyond
// the frames and the notes held was 18.5 MiB on 1 thread, 27 on 7 and 40.5
// on 15, where the rule counts 26, 38 and 54: a margin of 7.5 MiB and more
// (under a limit of 300 MB, 1 thread: 17 MiB beyond the notes held, margin
// 9 MiB).

namespace {

uint64_t readingbytes(uint64_t limit, int32_t threads) {
    const uint64_t held = std::min<uint64_t>(uint64_t(32) << 20, limit / 32);
    return held + (uint64_t(24) << 20) + static_cast<uint64_t>(std::max<int32_t>(threads, 1)) * (uint64_t(2) << 20);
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

// The blocks into the song, finished: ticks, tempos, running note counts
// and the loudest intensity. False when the memory cannot be had.
bool finishread(readjob& job, midisong& out) {
    std::vector<uint64_t> T;
    std::vector<int32_t> M;
    const uint64_t last = job.mapsize > 0 ? entry(job, job.mapsize - 1).tick : 0;
    mapvectors(job, T, M, job.trackends && last < job.trackend ? job.trackend : last);
    const uint64_t frames = job.accepted > 0 ? static_cast<uint64_t>(ceilframe(job.latest)) : 0;
    if (!job.direct) {
        try {
            out.frames.reserve(static_cast<size_t>(frames));
        } catch (const std::bad_alloc&) {
            return false;
        }
        adviselargebuffer(out.frames.data(), static_cast<size_t>(frames) * sizeof(songframe));
    }
    for (uint64_t first = 0; first < frames && !job.direct; first += blockframes) {
        const uint64_t n = std::min<uint64_t>(blockframes, frames - first);
        const int64_t w = static_cast<int64_t>(first / blockframes);
        std::atomic<frameblock*>* chunk = job.directory[static_cast<size_t>(w) / chunkblocks];
        frameblock* b = chunk ? chunk[static_cast<size_t>(w) % chunkblocks].load() : nullptr;
        if (!b) {
            out.frames.resize(static_cast<size_t>(first + n), blanksongframe);
            continue;
        }
        for (uint64_t i = 0; i < n; ++i) {
            songframe& f = b->frames[i];
            uint64_t count = 0;
            for (int g = 0; g < groups; ++g) count += b->counts[g][i];
            f.notecount = count;
            f.tick = 0;
            f.tempo = blanksongframe.tempo;
        }
        out.frames.insert(out.frames.end(), b->frames, b->frames + n);
        std::free(b);
        chunk[static_cast<size_t>(w) % chunkblocks].store(nullptr);
    }
    songfinish finish;
    beginfinish(finish, T, M, job.ticksperquarter);
    finishframes(finish, out.frames.data(), 0, frames);
    out.loudest = endfinish(finish);
    out.ticks = finish.ticks;
    return true;
}

void releasejob(readjob& job) {
    for (std::atomic<frameblock*>*& chunk : job.directory) {
        if (!chunk) continue;
        for (size_t i = 0; i < chunkblocks; ++i) std::free(chunk[i].load());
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
    job.limit = job.room.bytes;
    if (job.limit == 0) job.limit = std::numeric_limits<uint64_t>::max();
    job.mostframes = static_cast<double>(mostframes(job.limit, job.threads));
    job.heldmost = options.heldbytes != 0 ? options.heldbytes : std::min<uint64_t>(uint64_t(32) << 20, job.limit / 32);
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
    if (out.result != midiread) out.frames = std::vector<songframe>();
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
