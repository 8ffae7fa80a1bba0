// Adding decoded notes to song frames, window by window.
#include "song/midiapply.h"

#include <algorithm>
#include <cstdlib>
#include <new>

#include "core/globals.h"
#include "song/mididecode.h"

// While frames is set, the blocks are left alone. Otherwise the table grows with nulls up to w and
// a block is made only for a window asked for: asking an empty table for window 5 gives six
// entries, of which the last alone gets memory. w must not be negative, as it becomes an index.
songframe* framestore::window(int64_t w) {
    if (frames) return frames + w * windowframes;
    const size_t index = static_cast<size_t>(w);
    if (index >= blocks.size()) blocks.resize(index + 1, nullptr);
    if (!blocks[index]) {
        // Zeroed by the system as its pages are first written: no note
        // count, no intensity (the tick and tempo come when song is
        // finished).
        void* block = std::calloc(windowframes, sizeof(songframe));
        // The entry is still null here and blockcount unchanged, so release frees just what was
        // made.
        if (!block) throw std::bad_alloc();
        blocks[index] = static_cast<songframe*>(block);
        blockcount += 1;
    }
    return blocks[index];
}

void framestore::release() {
    for (songframe*& block : blocks) {
        std::free(block);
        block = nullptr;
    }
    // Assigning a new vector gives up the table's own memory too. frames is not freed, since it
    // belongs to song.
    blocks = std::vector<songframe*>();
    blockcount = 0;
}

// Sorts the note indices by counting: one pass finds the range, one counts the notes of each
// window, one places them. The notes stay where they are, and held must not change until end has
// run, because order and finished refer to it by index.
void windowpass::begin(std::vector<heldnote>& held, int64_t carriedfrom, int64_t upto) {
    notes = &held;
    resume = carriedfrom;
    limit = upto;
    const size_t n = held.size();
    // The range of frames with something to add.
    int64_t lo = INT64_MAX;
    int64_t hi = INT64_MIN;
    for (const heldnote& note : held) {
        const int64_t from = nextframe(note, resume);
        if (from >= limit) continue;
        lo = std::min(lo, from);
        // hi lies one past the last frame, hence the hi - 1 below: a range ending at 2048 has its
        // last window at 2047 / 1024 = 1, not 2.
        hi = std::max(hi, std::min(limit, ceilframe(note.end)));
    }
    // Sized before the early return, because end looks up every note even when no window has
    // anything to add; it then keeps them all.
    finished.assign(n, 0);
    current.clear();
    if (lo == INT64_MAX) {
        // An empty range: a loop from firstwindow to lastwindow does not run, and apply returns at
        // once.
        firstwindow = 0;
        lastwindow = -1;
        return;
    }
    firstwindow = lo / windowframes;
    lastwindow = (hi - 1) / windowframes;
    // The notes by the window they begin in, each window's in their order.
    const size_t windows = static_cast<size_t>(lastwindow - firstwindow + 1);
    offsets.assign(windows + 1, 0);
    // Each count goes one place up, so that the running sum turns offsets[w] into the start of
    // window w. Counts of 2, 0 and 1 give 0, 2, 2, 3: the middle window is empty and the last
    // holds order[2].
    for (const heldnote& note : held) {
        const int64_t from = nextframe(note, resume);
        if (from < limit) offsets[static_cast<size_t>(from / windowframes - firstwindow) + 1] += 1;
    }
    for (size_t w = 0; w < windows; ++w) offsets[w + 1] += offsets[w];
    order.resize(offsets[windows]);
    // A copy of the starts moves on as notes are placed, while offsets stays intact for apply.
    // Taking i in ascending order keeps each window's notes in theirs.
    std::vector<uint32_t> fill(offsets.begin(), offsets.end() - 1);
    for (size_t i = 0; i < n; ++i) {
        const int64_t from = nextframe(held[i], resume);
        if (from < limit)
            order[fill[static_cast<size_t>(from / windowframes - firstwindow)]++] = static_cast<uint32_t>(i);
    }
}

// frames points at the first frame of window w, not of the song. current holds what the preceding
// window left unfinished, which is why the windows must come in ascending order.
void windowpass::apply(int64_t w, songframe* frames) {
    if (w < firstwindow || w > lastwindow) return;  // nothing to add there
    std::vector<heldnote>& held = *notes;
    // The notes that go on into this window and those that begin in it,
    // merged into their order.
    const size_t bucket = static_cast<size_t>(w - firstwindow);
    const uint32_t* fresh = order.data() + offsets[bucket];
    const uint32_t* freshend = order.data() + offsets[bucket + 1];
    merged.clear();
    size_t k = 0;
    while (k < current.size() || fresh != freshend) {
        // Both lists ascend by note index and share no note, so taking the smaller one restores
        // the order: 2 and 7 going on, with 4 beginning, give 2, 4, 7.
        if (fresh == freshend || (k < current.size() && current[k].note < *fresh)) {
            merged.push_back(current[k++]);
        } else {
            merged.push_back(active{*fresh, nextframe(held[*fresh], resume)});
            ++fresh;
        }
    }
    current.clear();
    if (merged.empty()) return;
    const int64_t from = w * windowframes;
    // The limit may cut the last window short; frames from there on are left for a later pass.
    const int64_t to = std::min(from + windowframes, limit);
    const float fade = fadefactor;
    const bool atomiccount = shared;
    for (const active& a : merged) {
        heldnote& note = held[a.note];
        const unsigned key = note.key;
        const bool done = spreadstretch(
            note, a.next, to, fade, cache, [frames, from, key, atomiccount](int64_t f, double value, bool first) {
                songframe& frame = frames[f - from];
                if (first) {
                    if (atomiccount) {
                        // (std::atomic_ref is missing from the web build's library.)
                        __atomic_fetch_add(&frame.notecount, 1, __ATOMIC_RELAXED);
                    } else {
                        frame.notecount += 1;
                    }
                }
                // This needs no atomic even when shared: the passes hold different keys and so
                // write different elements. The sum is formed in double and rounded to float once
                // per addition, so the order of the notes affects the result.
                frame.intensity[key] = static_cast<float>(static_cast<double>(frame.intensity[key]) + value);
            });
        if (done) {
            finished[a.note] = 1;
        } else if (to < limit) {
            // A note that stops at limit goes neither here nor into finished, so end keeps it.
            // With limit 1500, a note lasting to frame 3000 leaves window 1 that way.
            current.push_back(active{a.note, to});
        }
    }
}

void windowpass::end() {
    std::vector<heldnote>& held = *notes;
    size_t kept = 0;
    for (size_t i = 0; i < held.size(); ++i) {
        // Unfinished notes move towards the front in place; kept never passes i, so none is
        // overwritten before it is read.
        if (!finished[i]) held[kept++] = held[i];
    }
    held.resize(kept);
    current.clear();
    merged.clear();
}

namespace {

// Adds notes window by window (windowpass) and leaves those not finished in
// left, in order.
void applywindows(std::vector<heldnote>& notes, int64_t resume, int64_t limit, framestore& store, bool pumping) {
    windowpass pass;
    pass.begin(notes, resume, limit);
    for (int64_t w = pass.firstwindow; w <= pass.lastwindow; ++w) {
        const size_t bucket = static_cast<size_t>(w - pass.firstwindow);
        // With no note going on and none beginning, the window is passed over before the store is
        // asked for it, so silent stretches make no blocks.
        if (pass.current.empty() && pass.offsets[bucket] == pass.offsets[bucket + 1]) continue;
        pass.apply(w, store.window(w));
        if (pumping) pump();
    }
    pass.end();
}

}  // namespace

void applynotes(noteblocks& blocks, int64_t resume, int64_t limit, framestore& store, bool pumping) {
    // Each note at once, in order, a window's frames at a time, until a note
    // covers more than a couple of windows: from there on, window by window.
    fadecache cache;
    const float fade = fadefactor;
    // At -1 the quick test below covers frames -1024 to -1, so it cannot succeed for a frame from
    // 0 up before frames has been set.
    int64_t window = -1;
    songframe* frames = nullptr;
    for (size_t b = 0; b < blocks.size(); ++b) {
        noteblock& block = blocks[b];
        size_t kept = 0;
        for (size_t i = 0; i < block.size; ++i) {
            // Notes decoded on another core are fetched ahead.
            if (i + 32 < block.size) __builtin_prefetch(block.notes.get() + i + 32);
            heldnote& note = block.notes[i];
            int64_t from = nextframe(note, resume);
            // The note must end in the frame it begins in. Its share is then its length times its
            // loudness: from 10.25 to 10.75 at loudness 0.5, frame 10 gains 0.25.
            if (!note.carried && from >= window * windowframes && from < window * windowframes + windowframes &&
                from < limit && ceilframe(note.end) - 1 == from) {
                // Most notes lie within a frame of the window at hand.
                songframe& frame = frames[from - window * windowframes];
                frame.notecount += 1;
                frame.intensity[note.key] = static_cast<float>(static_cast<double>(frame.intensity[note.key]) +
                                                               (note.end - note.start) * note.loudness);
                // The note is finished, and not copying it to kept removes it from the block.
                continue;
            }
            if (from < limit && ceilframe(note.end) - from > 2 * windowframes) {
                // This note and the rest in one list.
                std::vector<heldnote> rest(block.begin() + i, block.end());
                for (size_t later = b + 1; later < blocks.size(); ++later) {
                    rest.insert(rest.end(), blocks[later].begin(), blocks[later].end());
                    blocks[later].size = 0;
                }
                // Only the unfinished notes before this one stay in the block; this one and those
                // after it are now in rest.
                block.size = kept;
                applywindows(rest, resume, limit, store, pumping);
                if (!rest.empty()) {
                    noteblock left(rest.size());
                    std::copy(rest.begin(), rest.end(), left.notes.get());
                    left.size = rest.size();
                    // The leftovers go right after block b, whose kept notes precede them, so the
                    // order holds across blocks. The insertion may move the blocks, so block must
                    // not be used after it.
                    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(b) + 1, std::move(left));
                }
                return;
            }
            const unsigned key = note.key;
            bool done = false;
            // The note is cut at window borders: one over frames 1000 to 1029 adds up to 1024 in
            // window 0, then goes on from 1024 in window 1.
            while (from < limit) {
                const int64_t w = from / windowframes;
                if (w != window) {
                    frames = store.window(w);
                    window = w;
                }
                const int64_t first = w * windowframes;
                const int64_t to = std::min(first + windowframes, limit);
                songframe* const here = frames;
                done = spreadstretch(
                    note, from, to, fade, cache, [here, first, key](int64_t f, double value, bool begins) {
                        songframe& frame = here[f - first];
                        // begins adds 1 or 0. The addition is plain, so no other thread may be
                        // adding to these frames meanwhile.
                        frame.notecount += begins;
                        frame.intensity[key] = static_cast<float>(static_cast<double>(frame.intensity[key]) + value);
                    });
                if (done) break;
                from = to;
            }
            // Reached limit before its end, or starts at or past it: the note is kept with the
            // state spreadstretch left in it.
            if (!done) block.notes[kept++] = note;
        }
        block.size = kept;
        if (pumping) pump();
    }
}
