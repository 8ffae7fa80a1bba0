// Reading split in time. Black MIDI is many long tracks, each running
// through the whole song; added track after track, every track sweeps over
// all of song's frames. Split at a frame S, the frames before S receive
// additions only from notes that begin before S, and the frames from S on
// only from the notes that end after S: so one thread reads every track up
// to S and adds to the frames before it, and the other reads every track
// from S on and adds to the frames from S on, each track by track in file
// order and within a track in the order its notes end, as front to back.
// Neither waits for the other but at the start of a track: the second half
// of a track begins where the first thread found the clock reaching S.
//
// A note sounding across S is added by both: by the first thread up to S
// (it reads on until every such note has ended, to add them in the order
// they end), by the second from S on, its running factor brought up to S
// first. The notes ended by the event that crosses S are handed over with
// the parser's state.
//
// The first track, which builds the tempo map, is read by the first thread
// before S is chosen: halfway through the second track's bytes, at the
// next window boundary. Anything out of the ordinary (a failure of any
// kind, a track that runs past its length, a clock that runs backwards
// past S, a map whose last tick moves the timing, more frames than may be
// staged) gives the file up to the usual reader, which then reads it from
// the start; every outcome and message is its.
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
// Notes between two additions, with room for an event's 2048 more, and a
// pause after so many events without notes.
constexpr size_t blockroom = 5120;
constexpr size_t blocknotes = blockroom - 16 * 128;
constexpr uint64_t blockevents = 1u << 20;
// A track's window on the file.
constexpr size_t splitwindow = 262144;
constexpr int64_t never = INT64_MAX;

// The second half of a track, for the second thread.
struct splittask {
    size_t track = 0;
    std::vector<heldnote> handover;     // notes ended past S by the event that reached it
    std::unique_ptr<trackstate> state;  // the parser where the clock reached S; null when the track ended there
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

    // The split: S, as a time, and the least clock whose time reaches it.
    int64_t split = -1;
    double splittime = std::numeric_limits<double>::infinity();
    uint64_t splitelapsed = UINT64_MAX;

    framestore before;  // frames before S (every frame until S is chosen)
    framestore after;   // frames from S on
    std::atomic<uint64_t> staged{0};

    std::mutex lock;
    std::condition_variable wake;
    std::deque<splittask> tasks;
    bool alltasks = false;
    bool afterdone = false;
    std::atomic<bool> stop{false};
    std::atomic<bool> givenup{false};

    trackfound beforefound;
    trackfound afterfound;
    std::atomic<uint64_t> afteraccepted{0};
};

void giveup(splitjob& job) {
    job.givenup.store(true);
    job.stop.store(true);
    std::lock_guard<std::mutex> held(job.lock);
    job.wake.notify_all();
}

bool over(const splitjob& job) { return job.stop.load(std::memory_order_relaxed); }

void setupcursor(trackcursor& c, const splitjob& job, const plannedtrack& plan, uint64_t from, std::FILE* file) {
    c.src = &job.src;
    c.file = file;
    c.next_ = from;
    c.last = plan.D + plan.L;
    if (job.src.memory) {
        c.bytes = job.src.memory + plan.D;
        c.bytesoffset = plan.D;
    } else if (!plan.bytes.empty()) {
        c.bytes = plan.bytes.data();
        c.bytesoffset = plan.D;
    } else {
        c.windowsize = static_cast<size_t>(std::min<uint64_t>(plan.L, splitwindow));
        c.window.reset(new uint8_t[c.windowsize]);
    }
}

enum class part {
    before,     // up to the event that reaches S
    resolving,  // on from there, until the notes begun before S have ended
    after,      // from there on
};

// The parser's sink on either side of S.
struct splitsink {
    notesink<false> inner;
    part role = part::before;
    double splittime = std::numeric_limits<double>::infinity();
    uint64_t splitelapsed = UINT64_MAX;
    int64_t split = 0;
    float fade = 0;
    fadecache cache;
    std::vector<heldnote>* handover = nullptr;
    std::vector<unsigned> watch;  // resolving: slots whose notes began before S
    uint64_t tops = 0;
    bool reached = false;              // before: the clock has reached S
    bool resolved = false;             // resolving: no note begun before S sounds
    bool backwards = false;            // the clock fell back below S
    uint64_t choosefrom = UINT64_MAX;  // before: S is chosen at the first event from this offset
    bool choosing = false;

    explicit splitsink(const notesink<false>& sink) : inner(sink) {}

    bool pause(uint64_t events, uint64_t elapsed) {
        if (role == part::before) {
            if (choosing) return true;
            if (elapsed >= splitelapsed) {
                reached = true;
                return true;
            }
        } else {
            if (elapsed < splitelapsed) [[unlikely]] {
                backwards = true;
                return true;
            }
            if (role == part::resolving && (++tops & 63) == 0 && !sounding()) {
                resolved = true;
                return true;
            }
        }
        return inner.pause(events, elapsed);
    }
    // Whether a note begun before S still sounds.
    bool sounding() {
        size_t kept = 0;
        for (const unsigned slot : watch) {
            if (inner.t.sounding[slot] && inner.t.slots[slot].start < splittime) watch[kept++] = slot;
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
        if (role == part::before) {
            const int result = inner.endnote(note, sounding, now);
            if (now > splittime) [[unlikely]] {
                if (result == 0 && note.start < splittime && acceptednote(note)) handover->push_back(holdnote(note));
            }
            return result;
        }
        if (role == part::resolving) {
            if (note.start < splittime) return inner.endnote(note, sounding, now);
            sounding = 0;
            return 0;
        }
        if (note.start >= splittime) return inner.endnote(note, sounding, now);
        // Begun before S: counted by the first thread, added here from S on.
        sounding = 0;
        note.end = now;
        if (!acceptednote(note)) return 0;
        heldnote held = holdnote(note);
        if (!spreadstretch(held, floorframe(held.start), split, fade, cache, [](int64_t, double, bool) {})) {
            noteblock& block = *inner.held;
            block.notes[block.size++] = held;
            inner.full = block.size >= inner.blocknotes;
        }
        return 0;
    }
};

// Adds a thread's notes to its frames; false when the frames staged are too
// many.
bool addblock(splitjob& job, noteblock& block, int64_t resume, int64_t limit, framestore& store, bool main) {
    const uint64_t made = store.blockcount;
    noteblocks blocks;
    blocks.push_back(std::move(block));
    applynotes(blocks, resume, limit, store, main);
    // Notes left past the limit are the other thread's.
    block = std::move(blocks[0]);
    block.size = 0;
    const uint64_t staged = job.staged.fetch_add(store.blockcount - made) + (store.blockcount - made);
    return staged * windowframes * sizeof(songframe) <= job.stagingmost;
}

// Chooses S at the next window boundary after the time of t's clock and
// hands the frames from S on to the second thread; false when no clock
// reaches it.
bool choosesplit(splitjob& job, const trackstate& t) {
    const double now = static_cast<double>(t.elapsed) * t.factor;
    if (!(now < 1e15)) return false;
    const int64_t split = (floorframe(now) / windowframes + 1) * windowframes;
    const double splittime = static_cast<double>(split);
    if (static_cast<double>(UINT64_MAX) * t.factor < splittime) return false;
    uint64_t lo = t.elapsed;
    uint64_t hi = UINT64_MAX;
    while (lo < hi) {
        const uint64_t mid = lo + (hi - lo) / 2;
        if (static_cast<double>(mid) * t.factor >= splittime) {
            hi = mid;
        } else {
            lo = mid + 1;
        }
    }
    job.split = split;
    job.splittime = splittime;
    job.splitelapsed = lo;
    std::vector<songframe*>& from = job.before.blocks;
    const size_t first = static_cast<size_t>(split / windowframes);
    if (from.size() > first) {
        job.after.blocks.assign(from.size(), nullptr);
        for (size_t w = first; w < from.size(); ++w) {
            if (!from[w]) continue;
            job.after.blocks[w] = from[w];
            from[w] = nullptr;
            job.before.blockcount -= 1;
            job.after.blockcount += 1;
        }
        from.resize(first);
    }
    return true;
}

void showprogress(const splitjob& job, uint64_t position) {
    if (position > loadedbytes.load(std::memory_order_relaxed)) loadedbytes.store(position, std::memory_order_relaxed);
    const uint64_t counted = job.beforefound.accepted + job.afteraccepted.load(std::memory_order_relaxed);
    if (counted > notes_.load(std::memory_order_relaxed)) notes_.store(counted, std::memory_order_relaxed);
}

// The first thread: the first track, then every later track up to S and
// the notes sounding across it. False to give up.
bool readbefore(splitjob& job, std::FILE* file) {
    std::unique_ptr<trackstate> state(new trackstate);
    trackstate& t = *state;
    noteblock block(blockroom);
    const float fade = fadefactor;
    for (size_t k = 0; k < job.tracks.size(); ++k) {
        const plannedtrack& plan = job.tracks[k];
        if (k == 1) {
            job.T = tempoticks;
            job.M = tempovalues;
            // Later tracks would be timed by the ends of those before them.
            const size_t n = job.T.size();
            if (n >= 2 && job.M[n - 1] != job.M[n - 2]) return false;
        }
        if (plan.L == 0) continue;
        t.begin(plan.D, plan.L, plan.first, plan.ticksperquarter, job.limit);
        t.T = plan.first ? &tempoticks : &job.T;
        t.M = plan.first ? &tempovalues : &job.M;
        trackcursor cursor;
        setupcursor(cursor, job, plan, plan.D, file);
        splitsink sink(notesink<false>{t, job.beforefound, &block, blocknotes, blockevents});
        sink.splittime = job.splittime;
        sink.splitelapsed = job.splitelapsed;
        sink.split = job.split;
        sink.fade = fade;
        splittask task;
        task.track = k;
        sink.handover = &task.handover;
        // S is chosen halfway through the first long track after the first.
        if (job.split < 0 && !plan.first && plan.L >= 1024) sink.choosefrom = plan.D + plan.L / 2;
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
            const bool resolving = sink.role == part::resolving;
            if (!addblock(job, block, 0, job.split < 0 ? never : job.split, job.before, true)) return false;
            showprogress(job, resolving ? 0 : plan.D + t.p);
            pump();
            if (over(job)) return false;
            if (result == midiread || sink.resolved) break;
            if (sink.reached) {
                // The second half goes to the second thread; this one reads
                // on while notes begun before S sound.
                sink.reached = false;
                task.state.reset(new trackstate(t));
                for (unsigned slot = 0; slot < slotcount; ++slot) {
                    if (t.sounding[slot] && t.slots[slot].start < job.splittime) sink.watch.push_back(slot);
                }
                sink.role = part::resolving;
                std::lock_guard<std::mutex> held(job.lock);
                job.tasks.push_back(std::move(task));
                job.wake.notify_all();
                if (sink.watch.empty()) break;
                continue;
            }
            if (sink.choosing) {
                sink.choosing = false;
                sink.choosefrom = UINT64_MAX;
                if (choosesplit(job, t)) {
                    sink.splittime = job.splittime;
                    sink.splitelapsed = job.splitelapsed;
                    sink.split = job.split;
                }
            }
        }
        if (sink.role == part::before && !task.handover.empty()) {
            // The event that reached S ended the track.
            std::lock_guard<std::mutex> held(job.lock);
            job.tasks.push_back(std::move(task));
            job.wake.notify_all();
        }
    }
    return true;
}

// The second thread: every track's second half, in file order. False to
// give up.
bool readafter(splitjob& job, std::FILE* file) {
    noteblock block(blockroom);
    fadecache cache;
    const float fade = fadefactor;
    for (;;) {
        splittask task;
        {
            std::unique_lock<std::mutex> held(job.lock);
            while (job.tasks.empty() && !job.alltasks && !over(job))
                job.wake.wait_for(held, std::chrono::milliseconds(20));
            if (over(job)) return false;
            if (job.tasks.empty()) return true;
            task = std::move(job.tasks.front());
            job.tasks.pop_front();
        }
        // The notes ended by the event that reached S, brought up to it.
        for (heldnote note : task.handover) {
            if (!spreadstretch(note, floorframe(note.start), job.split, fade, cache, [](int64_t, double, bool) {})) {
                block.notes[block.size++] = note;
            }
        }
        if (!addblock(job, block, job.split, never, job.after, false)) return false;
        if (!task.state) continue;
        trackstate& t = *task.state;
        const plannedtrack& plan = job.tracks[task.track];
        trackcursor cursor;
        setupcursor(cursor, job, plan, plan.D + t.p, file);
        splitsink sink(notesink<false>{t, job.afterfound, &block, blocknotes, blockevents});
        sink.role = part::after;
        sink.splittime = job.splittime;
        sink.splitelapsed = job.splitelapsed;
        sink.split = job.split;
        sink.fade = fade;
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
            if (!addblock(job, block, job.split, never, job.after, false)) return false;
            job.afteraccepted.store(job.afterfound.accepted, std::memory_order_relaxed);
            if (over(job)) return false;
            if (result == midiread) break;
        }
    }
}

void splitbody(int32_t index, void* context) {
    splitjob& job = *static_cast<splitjob*>(static_cast<void**>(context)[0]);
    std::FILE* file = static_cast<std::FILE*>(static_cast<void**>(context)[1]);
    if (index == 0) {
        bool read = false;
        try {
            read = readbefore(job, file);
        } catch (const std::bad_alloc&) {
        }
        if (!read) giveup(job);
        std::unique_lock<std::mutex> held(job.lock);
        job.alltasks = true;
        job.wake.notify_all();
        // Window messages go on while the second thread finishes.
        while (!job.afterdone) {
            job.wake.wait_for(held, std::chrono::milliseconds(2));
            held.unlock();
            pump();
            held.lock();
        }
        return;
    }
    std::FILE* own = nullptr;
    bool read = false;
    if (job.src.memory || (own = openfile(job.src.path, "rb")) != nullptr) {
        if (own) std::setvbuf(own, nullptr, _IONBF, 0);
        try {
            read = readafter(job, own);
        } catch (const std::bad_alloc&) {
        }
        if (own) std::fclose(own);
    }
    if (!read) giveup(job);
    std::lock_guard<std::mutex> held(job.lock);
    job.afterdone = true;
    job.wake.notify_all();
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
        framestore& store = job.split >= 0 && w >= job.split / windowframes ? job.after : job.before;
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
    void* context[2] = {&job, file};
    runjob(2, splitbody, context, &job.stop);
    // Given up, the counters stay as they were shown: the usual reader
    // raises them from there and sets them when it is done.
    if (job.givenup.load()) return notsplit;
    const uint64_t accepted = job.beforefound.accepted + job.afterfound.accepted;
    const double maxend = std::max(job.beforefound.maxend, job.afterfound.maxend);
    const int64_t frames = accepted > 0 ? ceilframe(maxend) : 0;
    try {
        buildfromstaged(job, frames);
    } catch (const std::bad_alloc&) {
        dropsong();
        return notsplit;
    }
    // The map's last tick, as the later tracks' ends moved it.
    bool trackends = false;
    uint64_t trackendtick = 0;
    for (const trackfound* found : {&job.beforefound, &job.afterfound}) {
        if (!found->trackends) continue;
        trackendtick = trackends ? std::max(trackendtick, found->trackendtick) : found->trackendtick;
        trackends = true;
    }
    if (trackends && tempoticks.back() < trackendtick) tempoticks.back() = trackendtick;
    division = job.ticksperquarter;
    finishsong();
    loadedbytes.store(job.loaded, std::memory_order_relaxed);
    notes_.store(accepted, std::memory_order_relaxed);
    splitreads.fetch_add(1);
    return midiread;
}
