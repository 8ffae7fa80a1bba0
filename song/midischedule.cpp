// Scheduling a read on every core.
//
// The plan walks the chunk headers as far as the decoders need. The first
// track, which builds the tempo map, is decoded first; then every thread
// decodes later tracks, a block of notes at a time, always the track that
// lags furthest behind in time, so that all of them move through the song
// together. A decoder never touches song: it keeps the notes of its track,
// in the order they end, for the track's queue.
//
// Every intensity must receive its additions in the order of reading front
// to back: track by track in file order, within a track in the order its
// notes end. So a track's notes are added below the frame that every
// earlier track has passed for good (its horizon: no later note of it adds
// anything below), and there window by window in their order
// (song/midiapply.h). The first track not yet done has no earlier track to
// wait for: its notes are added as they are decoded, so that it always goes
// on, and a file whose tracks hold each other up is read as front to back
// instead of held in memory.
//
// song is sized once, for exactly its length. While the decoded notes take
// little memory beside the song, nothing is added before every track is
// decoded (holding); the song's length is then known, and song is reserved
// once and built window by window, the notes added and the frames finished
// behind the building, by both threads. A file with more notes (black
// MIDI, whose song is short for its notes) is added as it is decoded into
// blocks of frames of their own (staging), moved into song once it is
// sized. A song too long for its frames to be held twice that way (long and
// dense) is first measured, decoding without keeping the notes, then read
// again straight into song (direct).
//
// Memory stays bounded on any input: decoders stop while the notes held
// back reach their budget, but for the first track not yet done, whose
// notes are added at once; a note spanning many windows is held as one
// note however many frames it covers.
#include "song/midischedule.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "core/fileio.h"
#include "song/midiapply.h"
#include "song/midiplan.h"
#include "song/midisplit.h"
#include "song/parallel.h"

namespace {

// A decoder pauses after so many notes, or so many events without them; a
// block has room for an event's 2048 notes more, and stays below the size
// the allocator maps on its own (so that blocks come and go without
// system calls).
constexpr size_t blockroom = 5120;
constexpr size_t blocknotes = blockroom - 16 * 128;
constexpr uint64_t blockevents = 1u << 20;
// Tracks being decoded at once (each with its slot table and window), and
// tracks planned ahead of the first not yet done.
constexpr size_t mostdecoding = 32;
constexpr size_t mostplanned = 4096;
// A track's window on the file.
constexpr uint64_t trackwindow = 65536;
// Holding the notes saves building song twice (staged, then moved), but
// is worth it only while the notes take less memory than the frames: past
// this much, a file whose notes so far take more than twice their frames
// is added as it is decoded.
constexpr uint64_t heldfloor = uint64_t(1) << 16;
constexpr int64_t never = INT64_MAX;

enum class readmode {
    holding,    // notes held until every track is decoded
    staging,    // notes added as decoded, to blocks of frames
    measuring,  // notes only counted: the song's length and the outcome
    direct,     // notes added as decoded, to song already sized
    finishing,  // song built and finished window by window
};

// One track chunk, from its planning until it is retired.
struct trackrun {
    plannedtrack plan;
    trackstate* state = nullptr;  // while it is being decoded
    trackcursor cursor;
    std::vector<uint64_t> T;  // its own tempo map, when tracks go one at a time
    std::vector<int32_t> M;
    bool started = false;
    bool claimed = false;   // a thread decodes it
    int32_t decoder = -1;   // the thread that decoded it last
    bool finished = false;  // decoded to its end or its failure
    int result = midiread;
    uint64_t failposition = 0;
    trackfound found;
    int64_t horizon = 0;  // no later note of it adds below this frame
    uint64_t shown = 0;   // bytes of it counted as read
    noteblocks queue;     // notes not yet added, in the order they ended
    int64_t resume = 0;   // where its carried notes go on
    bool taken = false;   // its notes are being added
};

struct readjob {
    midisource src;
    readmode mode = readmode::holding;
    uint64_t limit = 0;
    uint64_t heldmost = 0;     // bytes of notes held back at most
    uint64_t stagingmost = 0;  // bytes of staged frames at most
    planner plan;
    std::deque<trackrun> tracks;  // from the first not retired, in file order
    size_t decoding = 0;          // tracks with a parser state
    std::vector<std::unique_ptr<trackstate>> states;
    std::vector<trackstate*> freestates;

    std::mutex lock;
    std::condition_variable wake;
    std::atomic<bool> stop{false};

    // The tempo map that times the later tracks, once the first is done.
    bool mapready = false;
    bool mapmoves = false;  // its last tick moves their timing: one at a time
    std::vector<uint64_t> T;
    std::vector<int32_t> M;
    uint64_t mapend = 0;  // its last tick, moved up by the tracks retired

    // The tracks retired: counted, and while holding their notes kept.
    noteblocks retired;
    noteblocks spare;  // empty blocks to reuse
    uint64_t accepted = 0;
    double maxend = 0;
    bool trackends = false;
    uint64_t trackendtick = 0;

    double latest = 0;               // the latest end decoded so far
    uint64_t held = 0;               // bytes of notes decoded and not yet added
    uint64_t failedat = UINT64_MAX;  // the first track found failing
    bool applying = false;
    bool fresh = false;  // notes or horizons new since the last adding
    framestore store;
    uint64_t progress = 0;  // bytes read, for the loading screen
    uint64_t counted = 0;   // notes accepted, for the loading screen

    // The outcome.
    bool over = false;
    int result = midiread;
    std::string line;
    uint64_t failposition = 0;
    uint16_t faildivision = 0;
    uint64_t failaccepted = 0;
    bool asstream = false;
    bool restart = false;
    bool outofmemory = false;
    int64_t frames = 0;  // the song's length, once known

    // Finishing: song built, its notes added and its frames finished,
    // window by window, each stage in ascending order. The notes held are
    // added in two passes, by keys in alternate lines of 16 (a cache line
    // of intensities), which two threads may take at once.
    readmode finishfrom = readmode::holding;
    int64_t windows = 0;
    int64_t built = 0;
    int64_t added[2] = {};
    int64_t finished = 0;
    bool building = false;
    bool adding[2] = {};
    bool finishingwindow = false;
    std::vector<heldnote> keys[2];  // holding: the notes of either lines, in order
    windowpass pass[2];
    songfinish finish;
    songframe* base = nullptr;
};

void giveup(readjob& job) {
    job.over = true;
    job.stop.store(true);
    job.wake.notify_all();
}

trackstate* takestate(readjob& job) {
    if (job.freestates.empty()) {
        // Not cleared: a track's state is set up when the track begins.
        job.states.push_back(std::unique_ptr<trackstate>(new trackstate));
        return job.states.back().get();
    }
    trackstate* t = job.freestates.back();
    job.freestates.pop_back();
    return t;
}

// An empty block of notes with room for a decoder's block. Under the lock.
noteblock takeblock(readjob& job) {
    if (job.spare.empty()) return noteblock(blockroom);
    noteblock block = std::move(job.spare.back());
    job.spare.pop_back();
    block.size = 0;
    return block;
}

// Keeps an empty block for reuse, as many as the decoders may need.
void keepblock(readjob& job, noteblock& block) {
    if (block.empty() && block.room == blockroom && job.spare.size() < 2 * mostdecoding) {
        job.spare.push_back(std::move(block));
    }
    block = noteblock();
}

void keepblocks(readjob& job, noteblocks& blocks) {
    for (noteblock& block : blocks) keepblock(job, block);
    blocks.clear();
}

// A block holding only a few notes.
bool fewnotes(const noteblock& block) { return block.size < blocknotes / 8; }

// Moves the blocks of from to the end of to, in order. A block of few notes
// is copied into the last block of to while it has room, else into a block
// of its own size or (pack) a whole block's room, so that tracks of few
// notes do not each hold a block's room.
void moveblocks(readjob& job, noteblocks& to, noteblocks& from, bool pack) {
    for (noteblock& block : from) {
        if (block.empty()) {
            keepblock(job, block);
            continue;
        }
        if (!fewnotes(block)) {
            to.push_back(std::move(block));
            continue;
        }
        if (to.empty() || to.back().room - to.back().size < block.size) {
            to.push_back(pack ? takeblock(job) : noteblock(block.size));
        }
        noteblock& last = to.back();
        std::copy(block.begin(), block.end(), last.notes.get() + last.size);
        last.size += block.size;
        block.size = 0;
        keepblock(job, block);
    }
    from.clear();
}

// The first track is done: its map times every later track.
void mapdone(readjob& job) {
    job.T = tempoticks;
    job.M = tempovalues;
    const size_t n = job.T.size();
    job.mapend = job.T.back();
    // Later tracks move the map's last tick up to their ends; that changes
    // their timing only when the last entry's tempo differs from the one
    // before it. Then each track is timed by the ends of those before it.
    job.mapmoves = n >= 2 && job.M[n - 1] != job.M[n - 2];
    job.mapready = true;
}

// Marks a track decoded to its end or its failure. Under the lock.
void trackdone(readjob& job, trackrun& run, int result) {
    run.finished = true;
    run.result = result;
    run.horizon = never;
    if (result != midiread) {
        run.failposition = run.state ? run.state->position : run.plan.D;
        job.failedat = std::min(job.failedat, run.plan.number);
    }
    if (run.state) {
        job.freestates.push_back(run.state);
        run.state = nullptr;
        job.decoding -= 1;
    }
    run.cursor.window.reset();
    run.plan.bytes = std::vector<uint8_t>();
    run.T = std::vector<uint64_t>();
    run.M = std::vector<int32_t>();
    if (run.plan.first) mapdone(job);
}

void startfinishing(readjob& job);

// The outcome of a track failing, every track before it done.
void trackfailed(readjob& job, const trackrun& run) {
    job.result = run.result;
    job.line = run.found.line;
    job.failposition = run.failposition;
    job.faildivision = run.plan.ticksperquarter;
    job.failaccepted = job.accepted + run.found.accepted;
    giveup(job);
}

// Retires the tracks done, decides the outcome when it is known and moves
// from holding to staging when holding costs too much. Under the lock.
void settle(readjob& job) {
    if (job.over) return;
    const bool adding = job.mode == readmode::staging || job.mode == readmode::direct;
    while (!job.tracks.empty()) {
        trackrun& run = job.tracks.front();
        if (!run.finished) break;
        if (run.result != midiread) {
            trackfailed(job, run);
            return;
        }
        if (adding && (!run.queue.empty() || run.taken)) break;
        if (job.mode == readmode::holding) moveblocks(job, job.retired, run.queue, true);
        job.accepted += run.found.accepted;
        job.maxend = std::max(job.maxend, run.found.maxend);
        if (!run.plan.first && run.found.trackends) {
            job.trackendtick =
                job.trackends ? std::max(job.trackendtick, run.found.trackendtick) : run.found.trackendtick;
            job.trackends = true;
            job.mapend = std::max(job.mapend, run.found.trackendtick);
        }
        job.tracks.pop_front();
    }
    if (job.tracks.empty() && job.plan.done) {
        if (job.plan.failed) {
            job.asstream = true;
            giveup(job);
        } else if (job.plan.result != midiread) {
            job.result = job.plan.result;
            job.line = job.plan.line;
            job.failposition = job.plan.loaded;
            job.faildivision = job.plan.ticksperquarter;
            job.failaccepted = job.accepted;
            giveup(job);
        } else if (!adding || (job.retired.empty() && !job.applying)) {
            job.frames = job.accepted > 0 ? ceilframe(job.maxend) : 0;
            if (job.mode == readmode::measuring) {
                giveup(job);
            } else {
                startfinishing(job);
            }
        }
        return;
    }
    if (job.mode == readmode::holding &&
        (job.held >= job.heldmost ||
         (job.held >= heldfloor &&
          job.counted * sizeof(heldnote) > 2 * static_cast<uint64_t>(ceilframe(job.latest)) * sizeof(songframe)))) {
        job.mode = readmode::staging;
        job.fresh = true;
    }
}

// Every track is read and its notes held or staged: the song's length is
// known. song is reserved once for it. Under the lock.
void startfinishing(readjob& job) {
    // The tempo map's last tick, as the end-of-track events of the later
    // tracks moved it.
    if (job.trackends && tempoticks.back() < job.trackendtick) tempoticks.back() = job.trackendtick;
    division = job.plan.ticksperquarter;
    // The whole file is read: the loading screen says so while song is
    // built.
    job.progress = job.plan.loaded;
    job.finishfrom = job.mode;
    job.mode = readmode::finishing;
    job.windows = (job.frames + windowframes - 1) / windowframes;
    beginfinish(job.finish);
    if (job.finishfrom == readmode::direct) {
        job.base = song.data();
        job.built = job.added[0] = job.added[1] = job.windows;
    } else if (job.frames > 0) {
        song.reserve(static_cast<size_t>(job.frames));
        songreservations.fetch_add(1);
        adviselargebuffer(song.data(), static_cast<size_t>(job.frames) * sizeof(songframe));
        job.base = song.data();
        if (job.finishfrom == readmode::holding) {
            // Every note in one of two lists, in order.
            for (noteblock& block : job.retired) {
                for (const heldnote& note : block) job.keys[(note.key >> 4) & 1].push_back(note);
                block = noteblock();
            }
            for (int half = 0; half < 2; ++half) {
                job.pass[half].shared = true;
                job.pass[half].begin(job.keys[half], 0, job.frames);
            }
        } else {
            job.added[0] = job.added[1] = job.windows;
        }
    }
    if (job.windows == 0) giveup(job);
}

// Plans tracks up to the next one with bytes to decode and returns it;
// null at the end of the chunks. Under the lock.
trackrun* plannext(readjob& job, std::FILE* file) {
    for (;;) {
        plannedtrack planned;
        if (!job.plan.next(file, planned)) {
            settle(job);
            return nullptr;
        }
        job.tracks.emplace_back();
        trackrun& run = job.tracks.back();
        run.plan = std::move(planned);
        if (run.plan.L > 0) return &run;
        // A track of length 0 is done at once (and may be retired).
        trackdone(job, run, midiread);
        settle(job);
        if (job.over) return nullptr;
    }
}

// Gives a track its parser state and its bytes. Under the lock.
void starttrack(readjob& job, trackrun& run) {
    run.started = true;
    run.state = takestate(job);
    job.decoding += 1;
    trackstate& t = *run.state;
    t.begin(run.plan.D, run.plan.L, run.plan.first, run.plan.ticksperquarter, job.limit);
    if (run.plan.first) {
        t.T = &tempoticks;
        t.M = &tempovalues;
    } else if (job.mapmoves) {
        run.T = job.T;
        run.M = job.M;
        run.T.back() = job.mapend;
        t.T = &run.T;
        t.M = &run.M;
    } else {
        t.T = &job.T;
        t.M = &job.M;
    }
    opentrack(run.cursor, job.src, run.plan, run.plan.D, trackwindow);
}

// The track a decoder should take now, or null. Under the lock.
trackrun* decodable(readjob& job, std::FILE* file, int32_t thread) {
    const bool adding = job.mode == readmode::staging || job.mode == readmode::direct;
    auto open = [&job](const trackrun& run) { return !run.claimed && !run.finished && run.plan.number < job.failedat; };
    // Only the first track not yet done: while the map is not final, while
    // tracks are timed by the ends of those before them, and while the
    // notes held back fill their budget.
    if (!job.mapready || job.mapmoves || (adding && job.held >= job.heldmost)) {
        trackrun* front = job.tracks.empty() ? plannext(job, file) : &job.tracks.front();
        if (!front || !open(*front)) return nullptr;
        if (!front->started) starttrack(job, *front);
        return front;
    }
    // The track furthest behind in time; a track not yet started is at the
    // song's start. A thread keeps to the tracks it decoded last while they
    // are not much further on, so that their state stays in its cache.
    trackrun* best = nullptr;
    trackrun* own = nullptr;
    for (trackrun& run : job.tracks) {
        if (!open(run)) continue;
        if (!run.started) {
            if (job.decoding >= mostdecoding) continue;
            starttrack(job, run);
            return &run;
        }
        if (!best || run.horizon < best->horizon) best = &run;
        if (run.decoder == thread && (!own || run.horizon < own->horizon)) own = &run;
    }
    if (own && own->horizon - best->horizon <= 2 * windowframes) best = own;
    if ((!best || best->horizon > 0) && job.decoding < mostdecoding && job.tracks.size() < mostplanned &&
        !job.plan.done) {
        trackrun* run = plannext(job, file);
        if (run && open(*run)) {
            starttrack(job, *run);
            return run;
        }
    }
    return best;
}

// Decodes a block of a track. Called with the lock held; unlocks while
// decoding.
void decodeblock(readjob& job, trackrun& run, std::FILE* file, int32_t thread, noteblock& block,
                 std::unique_lock<std::mutex>& held) {
    run.claimed = true;
    run.decoder = thread;
    const uint64_t accepted = run.found.accepted;
    const bool measuring = job.mode == readmode::measuring;
    held.unlock();

    trackstate& t = *run.state;
    run.cursor.file = file;
    block.size = 0;
    notesink<false> sink{t, run.found, measuring ? nullptr : &block, blocknotes, blockevents};
    int result;
    {
        localcursor in(run.cursor);
        result = parsetrack(in, t, sink);
    }
    sink.settle();
    const int64_t horizon = result == trackpaused ? trackhorizon(t) : never;

    held.lock();
    run.claimed = false;
    if (run.cursor.overran || run.cursor.failed) {
        job.asstream = true;
        giveup(job);
        return;
    }
    if (!block.empty()) {
        job.held += block.size * sizeof(heldnote);
        noteblocks decoded;
        decoded.push_back(std::move(block));
        moveblocks(job, run.queue, decoded, false);
        if (!block.notes) block = takeblock(job);
    }
    job.latest = std::max(job.latest, run.found.maxend);
    run.horizon = horizon;
    job.fresh = true;
    // What the loading screen counts.
    const uint64_t read = result == trackpaused ? t.position - run.plan.D : run.plan.L;
    job.progress += read - run.shown;
    run.shown = read;
    job.counted += run.found.accepted - accepted;
    if (result != trackpaused) trackdone(job, run, result);
    settle(job);
    job.wake.notify_all();
}

// Adds the notes that may be added now, track by track. Called with the
// lock held; unlocks while adding.
void addnotes(readjob& job, bool main, std::unique_lock<std::mutex>& held) {
    struct batch {
        trackrun* run;  // null for the retired tracks' notes
        noteblocks notes;
        int64_t resume;
        int64_t limit;
        size_t count;
    };
    std::vector<batch> batches;
    job.applying = true;
    job.fresh = false;
    int64_t limit = never;
    if (!job.retired.empty()) {
        batches.push_back(batch{nullptr, std::move(job.retired), 0, never, 0});
        job.retired.clear();
    }
    for (trackrun& run : job.tracks) {
        if (!run.started && !run.finished) break;
        if (!run.queue.empty()) {
            batches.push_back(batch{&run, std::move(run.queue), run.resume, limit, 0});
            run.queue.clear();
            run.taken = true;
        }
        // Later tracks add only below the frames this one has passed.
        limit = std::min(limit, run.horizon);
        if (limit <= 0) break;
    }
    for (batch& b : batches) {
        for (const noteblock& block : b.notes) b.count += block.size;
    }
    held.unlock();

    for (batch& b : batches) applynotes(b.notes, b.resume, b.limit, job.store, main);

    held.lock();
    for (batch& b : batches) {
        size_t left = 0;
        for (const noteblock& block : b.notes) left += block.size;
        job.held -= (b.count - left) * sizeof(heldnote);
        if (b.run) {
            trackrun& run = *b.run;
            run.taken = false;
            if (b.limit != never) run.resume = b.limit;
            if (left > 0) {
                // The notes left go before those decoded meanwhile.
                noteblocks queue;
                for (noteblock& block : b.notes) {
                    if (!block.empty()) queue.push_back(std::move(block));
                }
                for (noteblock& block : run.queue) queue.push_back(std::move(block));
                run.queue.swap(queue);
            }
        }
        keepblocks(job, b.notes);
    }
    job.applying = false;
    if (job.mode == readmode::staging && job.store.blockcount * windowframes * sizeof(songframe) > job.stagingmost) {
        job.restart = true;
        giveup(job);
        return;
    }
    settle(job);
    job.wake.notify_all();
}

// One window of the finishing stages. Called with the lock held; unlocks
// while working.
enum class stage { build, add, finish };

void finishwindow(readjob& job, stage which, int half, std::unique_lock<std::mutex>& held) {
    int64_t w = 0;
    if (which == stage::build) {
        w = job.built;
        job.building = true;
    } else if (which == stage::add) {
        w = job.added[half];
        job.adding[half] = true;
    } else {
        w = job.finished;
        job.finishingwindow = true;
    }
    const int64_t first = w * windowframes;
    const int64_t last = std::min(job.frames, first + windowframes);
    held.unlock();

    if (which == stage::build) {
        if (job.finishfrom == readmode::staging && static_cast<size_t>(w) < job.store.blocks.size() &&
            job.store.blocks[static_cast<size_t>(w)]) {
            songframe*& block = job.store.blocks[static_cast<size_t>(w)];
            song.insert(song.end(), block, block + (last - first));
            std::free(block);
            block = nullptr;
        } else {
            song.resize(static_cast<size_t>(last), blanksongframe);
        }
    } else if (which == stage::add) {
        job.pass[half].apply(w, job.base + first);
    } else {
        finishframes(job.finish, job.base + first, static_cast<uint64_t>(first), static_cast<uint64_t>(last));
    }

    held.lock();
    if (which == stage::build) {
        job.building = false;
        job.built += 1;
    } else if (which == stage::add) {
        job.adding[half] = false;
        job.added[half] += 1;
    } else {
        job.finishingwindow = false;
        job.finished += 1;
        if (job.finished == job.windows) giveup(job);
    }
    job.wake.notify_all();
}

// One thread's part: pumps window messages on the main thread, and takes
// whatever work there is until the outcome is known.
void work(readjob& job, std::FILE* file, int32_t thread) {
    const bool main = thread == 0;
    std::unique_lock<std::mutex> held(job.lock);
    noteblock block = takeblock(job);
    while (!job.over && !job.stop.load()) {
        if (main) {
            // The loading screen's counters, only ever raised.
            if (job.mode != readmode::measuring) {
                if (job.progress > loadedbytes.load(std::memory_order_relaxed)) {
                    loadedbytes.store(job.progress, std::memory_order_relaxed);
                }
                if (job.counted > notes_.load(std::memory_order_relaxed)) {
                    notes_.store(job.counted, std::memory_order_relaxed);
                }
            }
            held.unlock();
            pump();
            held.lock();
            if (job.over) break;
        }
        try {
            if (job.mode == readmode::finishing) {
                if (!job.finishingwindow && job.finished < std::min({job.added[0], job.added[1], job.built})) {
                    finishwindow(job, stage::finish, 0, held);
                } else if (!job.adding[0] && job.added[0] < job.built) {
                    finishwindow(job, stage::add, 0, held);
                } else if (!job.adding[1] && job.added[1] < job.built) {
                    finishwindow(job, stage::add, 1, held);
                } else if (!job.building && job.built < job.windows) {
                    finishwindow(job, stage::build, 0, held);
                } else {
                    job.wake.wait_for(held, std::chrono::milliseconds(main ? 2 : 20));
                }
                continue;
            }
            // The main thread adds the notes (or the only thread): the
            // frames being added to stay in its cache.
            const bool adding = job.mode == readmode::staging || job.mode == readmode::direct;
            if (adding && main && job.fresh && !job.applying) {
                addnotes(job, main, held);
                continue;
            }
            trackrun* run = decodable(job, file, thread);
            if (run) {
                decodeblock(job, *run, file, thread, block, held);
            } else if (!job.over) {
                job.wake.wait_for(held, std::chrono::milliseconds(main ? 2 : 20));
            }
        } catch (const std::bad_alloc&) {
            if (!held.owns_lock()) held.lock();
            job.outofmemory = true;
            giveup(job);
        }
    }
    giveup(job);
}

struct jobcontext {
    readjob* job;
    std::FILE* file;  // the main thread's handle on a file
};

void jobbody(int32_t index, void* context) {
    const jobcontext& c = *static_cast<jobcontext*>(context);
    readjob& job = *c.job;
    if (index == 0) {
        work(job, c.file, 0);
        return;
    }
    std::FILE* file = nullptr;
    if (!job.src.memory) {
        file = openfile(job.src.path, "rb");
        if (!file) return;  // the others do the work
        std::setvbuf(file, nullptr, _IONBF, 0);
    }
    work(job, file, index);
    if (file) std::fclose(file);
}

// Threads for reading src: every core, but one for a file of thousands of
// tiny tracks (as its header counts them), whose tracks each take less
// work than handing them to another core.
int32_t readthreads(const midisource& src, std::FILE* file) {
    uint8_t header[12];
    if (!readat(src, file, 0, header, sizeof header) || std::memcmp(header, "MThd", 4) != 0) return jobthreads();
    const uint64_t tracks = (uint64_t(header[10]) << 8) | header[11];
    if (tracks >= 1024 && src.size / tracks < 1024) return 1;
    return jobthreads();
}

// Runs one job over the whole file in the given mode. song is empty, or
// sized for it (direct).
void runread(readjob& job, readmode mode, std::FILE* file) {
    job.mode = mode;
    job.limit = songlimit();
    job.heldmost = heldlimit(job.limit);
    job.stagingmost = staginglimit(job.limit);
    job.plan.src = &job.src;
    if (mode == readmode::direct) job.store.frames = song.data();
    tempoticks.assign(1, 0);
    tempovalues.assign(1, 333333);
    jobcontext context{&job, file};
    runjob(readthreads(job.src, file), jobbody, &context, &job.stop);
}

// Sets the counters and prints the line of a failed read; song is dropped.
int failed(const readjob& job) {
    dropsong();
    loadedbytes.store(job.failposition, std::memory_order_relaxed);
    notes_.store(job.failaccepted, std::memory_order_relaxed);
    division = job.faildivision;
    if (job.result == exitnotplayable || job.result == exittoolong) std::fputs(job.line.c_str(), stderr);
    return job.result;
}

// Sets the counters of a song read and finished.
int succeeded(readjob& job) {
    loadedbytes.store(job.plan.loaded, std::memory_order_relaxed);
    notes_.store(job.accepted, std::memory_order_relaxed);
    division = job.plan.ticksperquarter;
    endfinish(job.finish);
    return midiread;
}

}  // namespace

void dropsong() { song = std::vector<songframe>(); }

int nomemory(uint64_t frames) {
    dropsong();
    if (frames > 0) {
        std::fprintf(stderr,
                     "kravik: %s: the song is too long to load: its %llu frames would need %llu bytes of memory, "
                     "more than can be had\n",
                     sourcename, static_cast<unsigned long long>(frames),
                     static_cast<unsigned long long>(frames * sizeof(songframe)));
    } else {
        std::fprintf(stderr, "kravik: %s: the song is too long to load: there is not enough memory to read it\n",
                     sourcename);
    }
    return exittoolong;
}

bool buildsong(uint64_t count) {
    try {
        dropsong();
        if (count == 0) return true;
        song.reserve(static_cast<size_t>(count));
        songreservations.fetch_add(1);
        adviselargebuffer(song.data(), static_cast<size_t>(count) * sizeof(songframe));
        for (uint64_t built = 0; built < count;) {
            built = std::min<uint64_t>(count, built + 16 * windowframes);
            song.resize(static_cast<size_t>(built), blanksongframe);
            pump();
        }
        return true;
    } catch (const std::bad_alloc&) {
        dropsong();
        return false;
    }
}

int readparallel(const midisource& src, std::FILE* file) {
    maxbytes.store(src.size, std::memory_order_relaxed);
    loadedbytes.store(0, std::memory_order_relaxed);
    notes_.store(0, std::memory_order_relaxed);
    division = 0;
    dropsong();
    if (readsplit(src, file) == midiread) return midiread;
    {
        readjob job;
        job.src = src;
        runread(job, readmode::holding, file);
        if (job.asstream) {
            dropsong();
            return readasstream;
        }
        if (job.outofmemory) return nomemory(static_cast<uint64_t>(job.frames));
        if (!job.restart) return job.result != midiread ? failed(job) : succeeded(job);
    }
    // Too long and too dense to stage: measured first, then read into song
    // sized for it.
    dropsong();
    int64_t frames = 0;
    {
        readjob job;
        job.src = src;
        runread(job, readmode::measuring, file);
        if (job.asstream) return readasstream;
        if (job.outofmemory) return nomemory(0);
        if (job.result != midiread) return failed(job);
        frames = job.frames;
    }
    if (!buildsong(static_cast<uint64_t>(frames))) return nomemory(static_cast<uint64_t>(frames));
    readjob job;
    job.src = src;
    runread(job, readmode::direct, file);
    if (job.asstream) {
        dropsong();
        return readasstream;
    }
    if (job.outofmemory) return nomemory(0);
    return job.result != midiread ? failed(job) : succeeded(job);
}
