// Fuzz target: any bytes, read as a MIDI file from memory at a frame rate
// picked by the input's size, by the stream reader (one core, front to
// back) and by the parallel reader on two threads, one of three ways picked
// by the input: every note held until song is sized, notes added to blocks
// of frames as they are decoded, or the song measured first and read into
// song after; every other input of several tracks split in time first. A read must end in one of the reader's outcomes,
// the two readers must leave the same song, counters and outcome, and a song that was read must keep its invariants;
// anything else, and every memory or undefined-behaviour fault, is a finding. The reader works within a small memory
// limit, and run.sh lets no allocation grow large: an allocation beyond it, a bad_alloc or an abort is a finding too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/globals.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "midi_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small enough that a long song is refused well inside the fuzzer's
    // memory limit.
    memorylimit = uint64_t(16) << 20;
    static const int32_t rates[] = {60, 1, 24, 75, 48000, 1000};
    acceptframerate(rates[size % (sizeof rates / sizeof rates[0])]);

    streamreader = true;
    const int streamed = loadmidimemory(data, size);
    const std::vector<songframe> frames = song;
    const uint64_t notes = notes_.load(), bytes = loadedbytes.load();
    const uint16_t ticksperquarter = division;
    const uint64_t ticks = totalticks;
    const float loudest = maxsong;

    streamreader = false;
    songthreads = 2;
    readholding = size % 3 == 0 ? 0 : 48 * 24;
    readstaging = size % 3 == 2 ? 1 : 0;
    readsplitbytes = size % 2 == 0 ? 1 : 0;
    const int result = loadmidimemory(data, size);
    if (result != streamed || notes_.load() != notes || loadedbytes.load() != bytes || division != ticksperquarter ||
        song.size() != frames.size()) {
        fail("the parallel reader differs from the stream reader");
    }
    for (size_t f = 0; f < song.size(); ++f) {
        if (std::memcmp(song[f].intensity, frames[f].intensity, sizeof frames[f].intensity) != 0 ||
            song[f].notecount != frames[f].notecount) {
            fail("the parallel reader's song differs from the stream reader's");
        }
        if (result == midiread && (song[f].tick != frames[f].tick || song[f].tempo != frames[f].tempo)) {
            fail("the parallel reader's ticks differ from the stream reader's");
        }
    }
    if (result == midiread && (totalticks != ticks || std::memcmp(&maxsong, &loudest, sizeof loudest) != 0)) {
        fail("the parallel reader's map or loudest intensity differs from the stream reader's");
    }
    const bool known =
        result == midiread || result == 3 || result == 4 || result == 5 || (result >= 0xF1 && result <= 0xFE);
    if (!known) fail("unknown outcome");
    if (result != midiread) return 0;

    // The chunk loop stops only where fewer than 8 bytes are left.
    const uint64_t loaded = loadedbytes.load(), total = maxbytes.load();
    if (total != size || (loaded < total && total - loaded >= 8)) fail("counters");

    uint64_t previous = 0;
    for (const songframe& frame : song) {
        for (float x : frame.intensity) {
            if (!(x >= 0) || !std::isfinite(x)) fail("intensity negative or not finite");
        }
        if (frame.notecount < previous) fail("note count decreases");
        previous = frame.notecount;
    }
    if (previous != notes_.load()) fail("last note count differs from notes_");
    if (song.empty() != (notes_.load() == 0)) fail("song length and notes_ disagree");
    return 0;
}
