// Fuzz target: any bytes, read as a MIDI file from memory at a frame rate
// picked by the input's size, by the reference reader (one core, front to
// back, as plainly as the format reads) and by the reader on two or three
// threads, in parts of a size the input picks, down to a few bytes, holding
// few notes or many. A read must end in one of the reader's outcomes, the
// two must leave the same song, counters, outcome and line, and a song
// that was read must keep its invariants; anything else, and every memory
// or undefined-behaviour fault, is a finding. The reader works within a
// small memory limit, and run.sh lets no allocation grow large: an
// allocation beyond it, a bad_alloc or an abort is a finding too.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/globals.h"
#include "song/memory.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "tests/support/referencereader.h"

namespace {

void fail(const char* what) {
    std::fprintf(stderr, "midi_fuzz: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Small enough that a long song is refused well inside the fuzzer's
    // memory limit.
    const uint64_t memory = uint64_t(16) << 20;
    static const int32_t rates[] = {60, 1, 24, 75, 48000, 1000};
    acceptframerate(rates[size % (sizeof rates / sizeof rates[0])]);

    uint64_t notes = 0, bytes = 0;
    std::string line;
    const int32_t threads = 2 + static_cast<int32_t>(size % 2);
    const int expected = referenceread(data, size, songroom(memory, threads), threads, "(memory)", notes, bytes, line);
    const songframes frames = song;
    const uint16_t ticksperquarter = division;
    const uint64_t ticks = totalticks;
    const float loudest = maxsong;

    static const uint64_t parts[] = {0, 7, 16, 64, 300, 4096};
    midioptions options;
    options.threads = threads;
    options.memory = memory;
    options.partbytes = parts[(size / 2) % (sizeof parts / sizeof parts[0])];
    options.heldbytes = size % 3 == 0 ? 0 : 48 * 24;
    midisong read;
    readmidi(data, size, "(memory)", options, read);
    const int result = read.result;
    if (result != expected || read.notes != notes || read.loaded != bytes || read.division != ticksperquarter ||
        read.frames.size() != frames.size() || read.line != line) {
        fail("the reader differs from the reference");
    }
    for (size_t f = 0; f < frames.size(); ++f) {
        if (std::memcmp(read.frames[f].intensity, frames[f].intensity, sizeof frames[f].intensity) != 0 ||
            read.frames[f].notecount != frames[f].notecount || read.frames[f].tick != frames[f].tick ||
            read.frames[f].tempo != frames[f].tempo) {
            fail("the reader's song differs from the reference's");
        }
    }
    if (result == midiread && (read.ticks != ticks || std::memcmp(&read.loudest, &loudest, sizeof loudest) != 0)) {
        fail("the reader's map or loudest intensity differs from the reference's");
    }
    const bool known =
        result == midiread || result == 3 || result == 4 || result == 5 || (result >= 0xF1 && result <= 0xFE);
    if (!known) fail("unknown outcome");
    if (result != midiread) return 0;

    // The chunk loop stops only where fewer than 8 bytes are left.
    if (read.loaded < size && size - read.loaded >= 8) fail("counters");

    uint64_t previous = 0;
    for (const songframe& frame : read.frames) {
        for (float x : frame.intensity) {
            if (!(x >= 0) || !std::isfinite(x)) fail("intensity negative or not finite");
        }
        if (frame.notecount < previous) fail("note count decreases");
        previous = frame.notecount;
    }
    if (previous != read.notes) fail("last note count differs from the notes counted");
    if (read.frames.empty() != (read.notes == 0)) fail("song length and notes counted disagree");
    return 0;
}
