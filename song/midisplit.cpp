// Reading split in time. Black MIDI is many long tracks, each running
// through the whole song; added track after track, every track sweeps over
// all of song's frames. Cut into slabs of frames at frames S1 < S2 < ...,
// the frames of a slab receive additions only from the notes that sound in
// it: so a track can be read in parts, one a slab, each adding only to its
// own slab's frames, and the parts of different slabs can go on on
// different threads at once. A slab's frames receive their additions in
// the order of reading front to back when its parts are taken track by
// track in file order (a part waits for the same slab's part of the track
// before), and within a part in the order its notes end. Every thread takes
// whichever part is ready, so a slower core simply takes fewer.
//
// A part begins where the parser's clock reached its slab's start (the
// part before hands over its state there, and the notes ended by the event
// that reached it), and ends at the event that reaches the next slab: it
// then reads on until every note begun before that boundary has ended, to
// add those in the order they end. A note sounding across a boundary is
// added by the parts of every slab it sounds in, each bringing its running
// factor up to its slab first; it is counted by the part it begins in.
//
// The first track, which builds the tempo map, and any short track before
// the first long one are read first, on one thread. The first long track
// then sets the boundaries as it is read, at the next window boundary each
// time it passes another eighth of its bytes, moving the frames already
// added past it to the new slab. Anything out of the ordinary (a failure
// of any kind, a track that runs past its length, a clock that runs back
// below its slab, a map whose last tick moves the timing, more frames than
// may be staged) gives the file up to the usual reader, which then reads
// it from the start; every outcome and message is its.
#include "song/midisplit.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/fileio.h"
#include "core/platform.h"
#include "song/midi.h"
#include "song/midiapply.h"
#include "song/midiplan.h"
#include "song/midischedule.h"
#include "song/parallel.h"

uint64_t readsplitbytes = 0;
std::atomic<uint64_t> splitreads{0};

namespace {

constexpr uint64_t splitdefault = uint64_t(8) << 20;
// Tracks planned at most: small tracks are read with the headers.
constexpr size_t mostsplittracks = 256;
// Slabs: the first long track's bytes in eighths.
constexpr size_t mostslabs = 8;
// Notes between two additions, with room for an event's 2048 more, and a
// pause after so many events without notes.
constexpr size_t blockroom = 5120;
constexpr size_t blocknotes = blockroom - 16 * 128;
constexpr uint64_t blockevents = 1u << 20;
// A track's window on the file.
constexpr size_t splitwindow = 262144;
constexpr int64_t never = INT64_MAX;
constexpr double always = std::numeric_limits<double>::infinity();

// Where a track's part in a slab begins.
struct splitpart {
    bool fromstart = false;             // the track's first part: it begins with the track
    std::vector<heldnote> handover;     // notes ended past the slab's start by the event that reached it
    std::unique_ptr<trackstate> state;  // the parser there; null when the track ended at that event
};

// A track read in parts, slab after slab.
struct splittrack {
    std::deque<splitpart> waiting;  // parts whose start is known, not yet taken
    size_t published = 0;           // parts whose start is known
    size_t taken = 0;               // parts taken by a thread (in slab order)
    uint8_t done[mostslabs] = {};   // parts finished
    bool ended = false;             // no part will follow the last published
};

// A slab's start: its frame, as a time, and the least clock reaching it.
struct boundary {
    int64_t frame = 0;
    double time = 0;
    uint64_t elapsed = 0;
};

struct splitjob {
    midisource src;
    std::vector<plannedtrack> tracks;
    uint64_t loaded = 0;  // loadedbytes at the end of the chunks
    uint16_t ticksperquarter = 0;
    uint64_t limit = 0;
    uint64_t stagingmost = 0;
    std::vector<uint64_t> T;  // the map that times the later tracks
    std::vector<int32_t> M;
    size_t pilot = 0;  // the first long track after the first: it sets the slabs

    // Slab j runs from bounds[j] (bounds[0] is the song's start) up to
    // bounds[j + 1], the last slab for ever. slabs grows while the pilot is
    // read; every bound below it is final.
    boundary bounds[mostslabs];
    size_t slabs = 1;
    bool slabsfinal = false;
    framestore stores[mostslabs];  // each slab's frames, added to by one part at a time
    std::atomic<uint64_t> staged{0};

    std::mutex lock;
    std::condition_variable wake;
    std::vector<splittrack> runs;  // from the pilot on
    size_t front[mostslabs] = {};  // runs whose part in the slab is done, counted from the pilot's
    size_t working = 0;            // parts being read
    std::atomic<bool> stop{false};
    std::atomic<bool> givenup{false};

    trackfound found;                   // every part's, summed under the lock
    std::atomic<uint64_t> counted{0};   // notes accepted so far, for the loading screen
    std::atomic<uint64_t> progress{0};  // bytes read so far
};

void giveup(splitjob& job) {
    job.givenup.store(true);
    job.stop.store(true);
    std::lock_guard<std::mutex> held(job.lock);
    job.wake.notify_all();
}

bool over(const splitjob& job) { return job.stop.load(std::memory_order_relaxed); }

// Brings a note begun before frame from up to it (its first frames are
// another slab's): false when nothing of it lies at or past from.
bool bringup(heldnote& note, int64_t from, float fade, fadecache& cache) {
    return !spreadstretch(note, floorframe(note.start), from, fade, cache, [](int64_t, double, bool) {});
}

// The parser's sink for a part: notes begun before the slab's start are
// added from it on, not counted; the parse pauses at the event that
// reaches the slab's end and, resolving, ends once no note begun before
// that end sounds.
struct splitsink {
    notesink<false> inner;
    double lotime = -always;  // the slab's start, as a time
    uint64_t loelapsed = 0;
    int64_t lo = 0;
    double hitime = always;  // its end, as a time (for ever while unknown)
    uint64_t hielapsed = UINT64_MAX;
    bool resolving = false;
    float fade = 0;
    fadecache cache;
    std::vector<heldnote>* handover = nullptr;  // notes ended past the end by the event reaching it
    std::vector<unsigned> watch;                // resolving: slots whose notes began before the end
    uint64_t tops = 0;
    uint64_t choosefrom = UINT64_MAX;  // the pilot: a new boundary at the first event from this offset
    bool choosing = false;
    bool reached = false;    // the clock has reached the slab's end
    bool resolved = false;   // resolving: no note begun before the end sounds
    bool backwards = false;  // the clock fell back below the slab

    explicit splitsink(const notesink<false>& sink) : inner(sink) {}

    bool pause(uint64_t events, uint64_t elapsed) {
        if (!resolving) {
            if (choosing) return true;
            if (elapsed >= hielapsed) {
                reached = true;
                return true;
            }
            if (elapsed < loelapsed) [[unlikely]] {
                backwards = true;
                return true;
            }
        } else {
            if (elapsed < hielapsed) [[unlikely]] {
                backwards = true;
                return true;
            }
            if ((++tops & 63) == 0 && !sounding()) {
                resolved = true;
                return true;
            }
        }
        return inner.pause(events, elapsed);
    }
    // Whether a note begun before the slab's end still sounds.
    bool sounding() {
        size_t kept = 0;
        for (const unsigned slot : watch) {
            if (inner.t.sounding[slot] && inner.t.slots[slot].start < hitime) watch[kept++] = slot;
        }
        watch.resize(kept);
        return kept != 0;
    }
    void top(uint64_t position) {
        if (position >= choosefrom) choosing = true;
        inner.top(position);
    }
    int notplayable(uint8_t b, uint64_t offset) { return inner.notplayable(b, offset); }
    void trackend(uint64_t tick) { inner.trackend(tick); }
    __attribute__((always_inline)) int endnote(NoteEvent& note, uint8_t& sounding, double now) {
        if (note.start < lotime) [[unlikely]] {
            // Begun in an earlier slab: counted there, added here from lo.
            sounding = 0;
            note.end = now;
            if (!acceptednote(note)) return 0;
            heldnote held = holdnote(note);
            if (bringup(held, lo, fade, cache)) {
                noteblock& block = *inner.held;
                block.notes[block.size++] = held;
                inner.full = block.size >= inner.blocknotes;
            }
            if (now > hitime && !resolving) handover->push_back(holdnote(note));
            return 0;
        }
        if (resolving) {
            if (note.start < hitime) return inner.endnote(note, sounding, now);
            sounding = 0;
            return 0;
        }
        const int result = inner.endnote(note, sounding, now);
        if (now > hitime) [[unlikely]] {
            if (result == 0 && note.start < hitime && acceptednote(note)) handover->push_back(holdnote(note));
        }
        return result;
    }
};

// Adds a part's notes to its slab's frames; false when the frames staged
// are too many.
bool addblock(splitjob& job, noteblock& block, int64_t resume, int64_t limit, framestore& store, bool main) {
    const uint64_t made = store.blockcount;
    noteblocks blocks;
    blocks.push_back(std::move(block));
    applynotes(blocks, resume, limit, store, main);
    // Notes left past the limit are a later slab's.
    block = std::move(blocks[0]);
    block.size = 0;
    const uint64_t staged = job.staged.fetch_add(store.blockcount - made) + (store.blockcount - made);
    return staged * windowframes * sizeof(songframe) <= job.stagingmost;
}

// A new boundary at the next window boundary after the time of t's clock,
// the frames already added past it moved to the new slab: false when no
// clock reaches it. Called by the pilot's part in the last slab, the only
// part using that slab's frames.
bool newboundary(splitjob& job, const trackstate& t) {
    const double now = static_cast<double>(t.elapsed) * t.factor;
    if (!(now < 1e15)) return false;
    const int64_t frame = (floorframe(now) / windowframes + 1) * windowframes;
    const double time = static_cast<double>(frame);
    if (static_cast<double>(UINT64_MAX) * t.factor < time) return false;
    uint64_t lo = t.elapsed;
    uint64_t hi = UINT64_MAX;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (static_cast<double>(mid) * t.factor >= time) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    std::lock_guard<std::mutex> held(job.lock);
    const size_t j = job.slabs;
    job.bounds[j] = boundary{frame, time, lo};
    framestore& from = job.stores[j - 1];
    framestore& to = job.stores[j];
    const size_t first = static_cast<size_t>(frame / windowframes);
    if (from.blocks.size() > first) {
        to.blocks.assign(from.blocks.size(), nullptr);
        for (size_t w = first; w < from.blocks.size(); ++w) {
            if (!from.blocks[w]) continue;
            to.blocks[w] = from.blocks[w];
            from.blocks[w] = nullptr;
            from.blockcount -= 1;
            to.blockcount += 1;
        }
        from.blocks.resize(first);
    }
    job.slabs = j + 1;
    return true;
}

void showprogress(const splitjob& job) {
    const uint64_t position = std::min(job.loaded, job.progress.load(std::memory_order_relaxed));
    if (position > loadedbytes.load(std::memory_order_relaxed)) loadedbytes.store(position, std::memory_order_relaxed);
    const uint64_t counted = job.counted.load(std::memory_order_relaxed);
    if (counted > notes_.load(std::memory_order_relaxed)) notes_.store(counted, std::memory_order_relaxed);
}

// The tracks before the pilot, whole, on the calling thread, into the
// first slab's frames (every frame, while there is one slab). False to
// give up.
bool readfirst(splitjob& job, std::FILE* file) {
    std::unique_ptr<trackstate> state(new trackstate);
    trackstate& t = *state;
    noteblock block(blockroom);
    for (size_t k = 0; k < job.pilot; ++k) {
        const plannedtrack& plan = job.tracks[k];
        if (plan.L == 0) continue;
        t.begin(plan.D, plan.L, plan.first, plan.ticksperquarter, job.limit);
        t.T = plan.first ? &tempoticks : &job.T;
        t.M = plan.first ? &tempovalues : &job.M;
        trackcursor cursor;
        opentrack(cursor, job.src, plan, plan.D, splitwindow);
        cursor.file = file;
        notesink<false> sink{t, job.found, &block, blocknotes, blockevents};
        for (;;) {
            int result;
            {
                localcursor in(cursor);
                result = parsetrack(in, t, sink);
            }
            sink.settle();
            if (cursor.overran || cursor.failed || (result != trackpaused && result != midiread)) return false;
            if (!addblock(job, block, 0, never, job.stores[0], true)) return false;
            job.progress.store(plan.D + t.p, std::memory_order_relaxed);
            job.counted.store(job.found.accepted, std::memory_order_relaxed);
            showprogress(job);
            pump();
            if (result == midiread) break;
        }
        if (plan.first) {
            job.T = tempoticks;
            job.M = tempovalues;
            // Later tracks would be timed by the ends of those before them.
            const size_t n = job.T.size();
            if (n >= 2 && job.M[n - 1] != job.M[n - 2]) return false;
        }
    }
    return true;
}

// Whether slab j of the track at runs[r] is done (or has nothing).
bool slabdone(const splitjob& job, size_t r, size_t j) {
    const splittrack& run = job.runs[r];
    return run.done[j] || (run.ended && j >= run.published);
}

// Moves each slab's front past the tracks done in it. Under the lock.
void advance(splitjob& job) {
    for (size_t j = 0; j < mostslabs; ++j) {
        while (job.front[j] < job.runs.size() && slabdone(job, job.front[j], j)) job.front[j] += 1;
    }
}

// Reads the part of track k in slab j from where part begins. False to
// give up.
bool readpart(splitjob& job, size_t r, size_t j, splitpart& part, std::FILE* file, bool main, noteblock& block) {
    const size_t k = job.pilot + r;
    const plannedtrack& plan = job.tracks[k];
    const bool pilot = r == 0;
    boundary lo;
    boundary hi{never, always, UINT64_MAX};
    {
        std::lock_guard<std::mutex> held(job.lock);
        lo = job.bounds[j];
        if (j + 1 < job.slabs) hi = job.bounds[j + 1];
    }
    framestore& store = job.stores[j];
    const float fade = fadefactor;
    fadecache cache;
    splitpart next;
    // The notes the event that reached the slab ended: from here on, and
    // on to the next slab those that sound past it.
    for (const heldnote& note : part.handover) {
        heldnote here = note;
        if (j > 0 && !bringup(here, lo.frame, fade, cache)) continue;
        block.notes[block.size++] = here;
        if (note.end > hi.time) next.handover.push_back(note);
    }
    const int64_t resume = j > 0 ? lo.frame : 0;
    if (!addblock(job, block, resume, hi.frame, store, main)) return false;
    trackfound found;
    bool published = false;
    auto publish = [&job, r, &next, &published]() {
        std::lock_guard<std::mutex> held(job.lock);
        splittrack& run = job.runs[r];
        run.waiting.push_back(std::move(next));
        run.published += 1;
        published = true;
        job.wake.notify_all();
    };
    if (part.fromstart) {
        part.state.reset(new trackstate);
        part.state->begin(plan.D, plan.L, false, plan.ticksperquarter, job.limit);
        part.state->T = &job.T;
        part.state->M = &job.M;
    }
    uint64_t counted = 0;
    if (part.state) {
        trackstate& t = *part.state;
        trackcursor cursor;
        opentrack(cursor, job.src, plan, plan.D + t.p, splitwindow);
        cursor.file = file;
        splitsink sink(notesink<false>{t, found, &block, blocknotes, blockevents});
        if (j > 0) {
            sink.lotime = lo.time;
            sink.loelapsed = lo.elapsed;
            sink.lo = lo.frame;
        }
        sink.hitime = hi.time;
        sink.hielapsed = hi.elapsed;
        sink.fade = fade;
        sink.handover = &next.handover;
        if (pilot && j + 1 < mostslabs && hi.frame == never) sink.choosefrom = plan.D + (j + 1) * (plan.L / mostslabs);
        uint64_t shown = t.p;
        for (;;) {
            int result;
            {
                localcursor in(cursor);
                result = parsetrack(in, t, sink);
            }
            sink.inner.settle();
            if (cursor.overran || cursor.failed || sink.backwards || (result != trackpaused && result != midiread)) {
                return false;
            }
            if (!addblock(job, block, resume, hi.frame, store, main)) return false;
            if (!sink.resolving && t.p > shown) {
                job.progress.fetch_add(t.p - shown, std::memory_order_relaxed);
                shown = t.p;
            }
            job.counted.fetch_add(found.accepted - counted, std::memory_order_relaxed);
            counted = found.accepted;
            if (main) {
                showprogress(job);
                pump();
            }
            if (over(job)) return false;
            if (result == midiread || sink.resolved) break;
            if (sink.reached) {
                // The next part begins here; this one reads on while notes
                // begun before the boundary sound.
                sink.reached = false;
                next.state.reset(new trackstate(t));
                for (unsigned slot = 0; slot < slotcount; ++slot) {
                    if (t.sounding[slot] && t.slots[slot].start < hi.time) sink.watch.push_back(slot);
                }
                sink.resolving = true;
                publish();
                if (sink.watch.empty()) break;
                continue;
            }
            if (sink.choosing) {
                sink.choosing = false;
                sink.choosefrom = UINT64_MAX;
                if (newboundary(job, t)) {
                    std::lock_guard<std::mutex> held(job.lock);
                    hi = job.bounds[j + 1];
                    sink.hitime = hi.time;
                    sink.hielapsed = hi.elapsed;
                }
            }
        }
    }
    // A track that ended at the event reaching the boundary hands the notes
    // that event ended to the next slab.
    if (!published && !next.handover.empty()) publish();
    std::lock_guard<std::mutex> held(job.lock);
    splittrack& run = job.runs[r];
    run.done[j] = 1;
    if (!published) {
        run.ended = true;
        if (pilot) job.slabsfinal = true;
    }
    advance(job);
    job.found.accepted += found.accepted;
    job.found.maxend = std::max(job.found.maxend, found.maxend);
    if (found.trackends) {
        job.found.trackendtick =
            job.found.trackends ? std::max(job.found.trackendtick, found.trackendtick) : found.trackendtick;
        job.found.trackends = true;
    }
    job.wake.notify_all();
    return true;
}

// A part ready to be read, taken: the earliest slab first. Under the lock.
bool takepart(splitjob& job, size_t& r, size_t& j, splitpart& part) {
    size_t best = job.runs.size();
    for (size_t i = 0; i < job.runs.size(); ++i) {
        const splittrack& run = job.runs[i];
        if (run.waiting.empty()) continue;
        const size_t slab = run.taken;
        // The slab's parts of every track before must be done, and the
        // slab's end known (the pilot finds it as it goes).
        if (job.front[slab] < i) continue;
        if (i > 0 && slab + 1 >= job.slabs && !job.slabsfinal) continue;
        if (best == job.runs.size() || slab < job.runs[best].taken) best = i;
    }
    if (best == job.runs.size()) return false;
    splittrack& run = job.runs[best];
    r = best;
    j = run.taken;
    part = std::move(run.waiting.front());
    run.waiting.pop_front();
    run.taken += 1;
    return true;
}

bool alldone(const splitjob& job) {
    if (job.working > 0) return false;
    for (const splittrack& run : job.runs) {
        if (!run.ended || run.taken < run.published) return false;
    }
    return true;
}

// A thread's part of the job: parts as they become ready until every
// track is done.
bool readparts(splitjob& job, std::FILE* file, bool main) {
    noteblock block(blockroom);
    std::unique_lock<std::mutex> held(job.lock);
    for (;;) {
        // (The job's stop is also set once the calling thread is done.)
        if (alldone(job)) {
            job.wake.notify_all();
            return true;
        }
        if (over(job)) return false;
        size_t r = 0;
        size_t j = 0;
        splitpart part;
        if (takepart(job, r, j, part)) {
            job.working += 1;
            held.unlock();
            const bool read = readpart(job, r, j, part, file, main, block);
            held.lock();
            job.working -= 1;
            if (!read) return false;
            continue;
        }
        job.wake.wait_for(held, std::chrono::milliseconds(main ? 2 : 20));
        if (main) {
            held.unlock();
            showprogress(job);
            pump();
            held.lock();
        }
    }
}

void splitbody(int32_t index, void* context) {
    splitjob& job = *static_cast<splitjob*>(static_cast<void**>(context)[0]);
    std::FILE* file = static_cast<std::FILE*>(static_cast<void**>(context)[1]);
    std::FILE* own = nullptr;
    if (index > 0 && !job.src.memory) {
        own = openfile(job.src.path, "rb");
        if (!own) return;  // the others read every part
        std::setvbuf(own, nullptr, _IONBF, 0);
        file = own;
    }
    bool read = false;
    try {
        read = readparts(job, file, index == 0);
    } catch (const std::bad_alloc&) {
    }
    if (own) std::fclose(own);
    if (!read) giveup(job);
}

// Whether the file is worth reading split: two or more long tracks after
// the first, every track planned with the same division.
bool worthsplitting(const splitjob& job) {
    if (job.tracks.size() < 3 || !job.tracks[0].first || job.ticksperquarter == 0) return false;
    uint64_t later = 0;
    size_t longtracks = 0;
    for (size_t k = 1; k < job.tracks.size(); ++k) {
        const plannedtrack& plan = job.tracks[k];
        if (plan.ticksperquarter != job.ticksperquarter) return false;
        later += plan.L;
        if (plan.L >= 1024) longtracks += 1;
    }
    const uint64_t least = readsplitbytes != 0 ? readsplitbytes : splitdefault;
    return longtracks >= 2 && later >= least;
}

// song from the staged frames, in one reservation.
void buildfromstaged(splitjob& job, int64_t frames) {
    dropsong();
    if (frames == 0) return;
    song.reserve(static_cast<size_t>(frames));
    songreservations.fetch_add(1);
    adviselargebuffer(song.data(), static_cast<size_t>(frames) * sizeof(songframe));
    const int64_t windows = (frames + windowframes - 1) / windowframes;
    for (int64_t w = 0; w < windows; ++w) {
        size_t slab = 0;
        while (slab + 1 < job.slabs && w >= job.bounds[slab + 1].frame / windowframes) ++slab;
        framestore& store = job.stores[slab];
        const int64_t last = std::min(frames, (w + 1) * windowframes);
        const size_t index = static_cast<size_t>(w);
        if (index < store.blocks.size() && store.blocks[index]) {
            songframe*& block = store.blocks[index];
            song.insert(song.end(), block, block + (last - w * windowframes));
            std::free(block);
            block = nullptr;
        } else {
            song.resize(static_cast<size_t>(last), blanksongframe);
        }
        if ((w & 15) == 15) pump();
    }
}

}  // namespace

int readsplit(const midisource& src, std::FILE* file) {
    if (jobthreads() < 2 || src.size < (readsplitbytes != 0 ? readsplitbytes : splitdefault)) return notsplit;
    splitjob job;
    job.src = src;
    {
        planner plan;
        plan.src = &job.src;
        plannedtrack planned;
        while (plan.next(file, planned)) {
            job.tracks.push_back(std::move(planned));
            planned = plannedtrack();
            if (job.tracks.size() > mostsplittracks) return notsplit;
        }
        if (plan.failed || plan.result != midiread) return notsplit;
        job.loaded = plan.loaded;
        job.ticksperquarter = plan.ticksperquarter;
    }
    if (!worthsplitting(job)) return notsplit;
    job.limit = songlimit();
    job.stagingmost = staginglimit(job.limit);
    tempoticks.assign(1, 0);
    tempovalues.assign(1, 333333);
    job.pilot = 1;
    while (job.tracks[job.pilot].L < 1024) ++job.pilot;
    try {
        if (!readfirst(job, file)) return notsplit;
    } catch (const std::bad_alloc&) {
        return notsplit;
    }
    job.runs = std::vector<splittrack>(job.tracks.size() - job.pilot);
    for (size_t r = 0; r < job.runs.size(); ++r) {
        splittrack& run = job.runs[r];
        if (job.tracks[job.pilot + r].L == 0) {
            run.ended = true;
            continue;
        }
        splitpart first;
        first.fromstart = true;
        run.waiting.push_back(std::move(first));
        run.published = 1;
    }
    advance(job);
    void* context[2] = {&job, file};
    runjob(jobthreads(), splitbody, context, &job.stop);
    // Given up, the counters stay as they were shown: the usual reader
    // raises them from there and sets them when it is done.
    if (job.givenup.load() || !alldone(job)) return notsplit;
    const uint64_t accepted = job.found.accepted;
    const double maxend = job.found.maxend;
    const int64_t frames = accepted > 0 ? ceilframe(maxend) : 0;
    try {
        buildfromstaged(job, frames);
    } catch (const std::bad_alloc&) {
        dropsong();
        return notsplit;
    }
    // The map's last tick, as the later tracks' ends moved it.
    if (job.found.trackends && tempoticks.back() < job.found.trackendtick) tempoticks.back() = job.found.trackendtick;
    division = job.ticksperquarter;
    finishsong();
    loadedbytes.store(job.loaded, std::memory_order_relaxed);
    notes_.store(accepted, std::memory_order_relaxed);
    splitreads.fetch_add(1);
    return midiread;
}
