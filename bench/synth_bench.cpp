// Speed of the offline synthesis in key-samples per second (one sounding
// key for one sample), for a dense song: 64 keys sounding for 60 seconds
// at 60 frames per second, synthesised by soundrender with each vector
// width, on one core and on every core, and by the literal per-sample
// reference. KRAVIK_BENCH_MIDI names a MIDI file to read and synthesise
// the same way (for instance one from kravik-blackmidi); its key-samples
// count those of the output pass (the peak pass adds what it computes).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <vector>

#include "core/globals.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "tests/support/synthreference.h"

namespace {

// 64 keys (32 to 95), each struck again every so often and decaying in
// between, never silent, so every frame sounds all 64.
void densesong() {
    acceptframerate(60);
    initperiods();
    songframe blank{};
    blank.tempo = 333333;
    song.assign(3600, blank);
    for (int k = 32; k < 96; ++k) {
        float level = 0.0f;
        for (size_t f = 0; f < song.size(); ++f) {
            if (f % static_cast<size_t>(17 + k % 23) == 0) level = 0.2f + 0.01f * static_cast<float>(k % 50);
            song[f].intensity[k] = level;
            level *= fadefactor;
        }
    }
}

// Key-samples of one whole synthesis: every sounding key of every frame,
// the closing frame included.
double keysamples() {
    double count = 0;
    for (size_t f = 0; f <= song.size(); ++f) {
        for (int k = 0; k < 128; ++k) {
            bool sounding = (f < song.size() && song[f].intensity[k] != 0) || (f > 0 && song[f - 1].intensity[k] != 0);
            if (sounding) count += sampleframe;
        }
    }
    return count;
}

// Synthesises the song in song over and over, counting key-samples.
void rendersong(benchmark::State& state) {
    const double work = keysamples();
    for (auto _ : state) {
        soundrender();
        benchmark::DoNotOptimize(songpcm);
    }
    state.counters["key-samples/s"] =
        benchmark::Counter(work * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_soundrender(benchmark::State& state) {
    densesong();
    synthwidth = static_cast<int32_t>(state.range(0));
    rendersong(state);
    synthwidth = 0;
}
BENCHMARK(BM_soundrender)->Arg(0)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The widest kernel on one core (1) and on every core (0).
void BM_soundrendercores(benchmark::State& state) {
    densesong();
    songthreads = static_cast<int32_t>(state.range(0));
    rendersong(state);
    songthreads = 0;
}
BENCHMARK(BM_soundrendercores)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_soundrendergivenfile(benchmark::State& state) {
    const char* path = std::getenv("KRAVIK_BENCH_MIDI");
    initperiods();
    acceptframerate(60);
    if (!path || loadmidifile(path) != midiread) {
        state.SkipWithError("KRAVIK_BENCH_MIDI names no readable file");
        return;
    }
    songthreads = static_cast<int32_t>(state.range(0));
    rendersong(state);
    state.counters["peak-pass frames"] = static_cast<double>(peakframes.load());
    state.counters["frames"] = static_cast<double>(song.size());
    songthreads = 0;
}
BENCHMARK(BM_soundrendergivenfile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_literalreference(benchmark::State& state) {
    densesong();
    const double work = keysamples();
    for (auto _ : state) {
        std::vector<float> w = referencesoundrender(song, periods, sampleframe);
        benchmark::DoNotOptimize(w.data());
    }
    state.counters["key-samples/s"] =
        benchmark::Counter(work * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_literalreference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
