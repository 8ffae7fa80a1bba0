// Frames per second of the playback frame renderer on a dense song: every
// key of every song frame sounding, all eleven statistics lines shown.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "core/clock.h"
#include "core/globals.h"
#include "draw/colour.h"
#include "screens/imagerender.h"
#include "song/midi.h"
#include "song/song.h"

namespace {

void densesong(int frames) {
    song.assign(static_cast<size_t>(frames), songframe{{}, 0, 0, 500000});
    uint64_t notes = 0;
    for (int f = 0; f < frames; ++f) {
        songframe& frame = song[static_cast<size_t>(f)];
        for (int k = 0; k < 128; ++k) frame.intensity[k] = static_cast<float>((f * 37 + k * 11) % 97 + 1) / 97.0f;
        notes += 3;
        frame.notecount = notes;
        frame.tick = 16 * static_cast<uint64_t>(f);
        frame.tempo = 483870;  // shown as 124.0002 beats per minute
    }
    maxsong = 1.0f;
    notes_ = notes;
    totalticks = 16 * static_cast<uint64_t>(frames);
}

void setup(int32_t rowsperframe) {
    kvl_initlineartosRGBlookup();
    resizebackbuffer();
    densesong(20000);
    division = 480;
    framerate = 60;
    fps = 5994;
    fps2 = 5999;
    paused = 1;
    scale = rowsperframe;
}

// The position advances every frame, as in playback, so that no two
// consecutive frames read the same song frames.
void BM_imagerender(benchmark::State& state) {
    setup(static_cast<int32_t>(state.range(0)));
    int32_t d = 1000;
    for (auto _ : state) {
        imagerender(d);
        benchmark::DoNotOptimize(bitmapdata.data());
        benchmark::ClobberMemory();
        if (++d >= 19000) d = 1000;
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_imagerender)->Arg(5)->Arg(1)->Arg(10)->Unit(benchmark::kMicrosecond);
