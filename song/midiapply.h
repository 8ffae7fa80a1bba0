// Adding decoded notes to song frames, window by window. Within a window of
// frames the notes are added in their order, so every intensity receives
// its additions in the order of the notes and rounds as if each note had
// been added at once, in that order. A note spanning many windows is added
// a window at a time, its running factor carried, so that the frames being
// added to stay in the cache however long the notes are.
#pragma once

#include <cstdint>
#include <vector>

#include "song/song.h"

// Frames in a window: 1024 frames, about half a megabyte.
constexpr int64_t windowframes = 1024;

// The frames notes are added to, window by window: song's own once it is
// sized, or blocks of a window each while it is not (made when first added
// to, all zero: tick and tempo are only given when song is finished).
struct framestore {
    songframe* frames = nullptr;     // song's frames, when sized
    std::vector<songframe*> blocks;  // otherwise, window w's block or null
    uint64_t blockcount = 0;         // blocks made

    framestore() = default;
    framestore(const framestore&) = delete;
    framestore& operator=(const framestore&) = delete;
    ~framestore() { release(); }

    // The frames of window w, made blank if need be.
    songframe* window(int64_t w);
    void release();
};

// Adds notes (in their order) window by window over a range of frames.
// Notes carried from an earlier pass go on at resume; a note whose next
// frame lies at or past limit waits. begin takes the notes, apply adds
// the windows in ascending order (each exactly once, all of the range),
// end removes the notes finished; the others keep their order and state.
// Two passes over notes of different keys may add to the same window at
// once when both are shared: the note counts, which they share, are then
// raised atomically.
struct windowpass {
    std::vector<heldnote>* notes = nullptr;
    int64_t resume = 0;
    int64_t limit = 0;
    int64_t firstwindow = 0;  // the range of windows with something to add
    int64_t lastwindow = -1;
    std::vector<uint32_t> offsets;  // notes beginning in each window: order[offsets[w]..]
    std::vector<uint32_t> order;
    std::vector<uint8_t> finished;
    struct active {
        uint32_t note;
        int64_t next;  // the next frame to add to
    };
    std::vector<active> current, merged;
    fadecache cache;
    bool shared = false;  // another pass adds to the same frames at once

    void begin(std::vector<heldnote>& held, int64_t carriedfrom, int64_t upto);
    void apply(int64_t w, songframe* frames);
    void end();
};

// Notes in blocks, as decoders hand them over, in order block after block.
using noteblocks = std::vector<noteblock>;

// Adds the notes of blocks (in their order) to the frames below limit, as
// windowpass does; notes carried from an earlier pass go on at resume. The
// notes finished are removed from their blocks, which stay in place (the
// caller reuses the empty ones). Notes that each cover only a few windows
// are added one after another, each at once (their frames are near each
// other anyway); with longer notes among them, window by window. pumping,
// window messages are handled on the way (on the main thread).
void applynotes(noteblocks& blocks, int64_t resume, int64_t limit, framestore& store, bool pumping);
