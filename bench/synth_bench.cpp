// Speed of the synthesis in key-samples per second (one sounding key for
// one sample), for a dense song: 64 keys sounding for 60 seconds at 60
// frames per second, made by songsamples16 with each vector width, and by
// the literal per-sample reference; the peak pass (soundrender) and the
// WAV export on one core and on every core. KRAVIK_BENCH_MIDI names a MIDI
// file to read, find the peak of and export the same way (for instance one
// from kravik-blackmidi).
//
// The sound device's callback synthesises what it plays: the worst case,
// all 128 keys sounding, is timed for one frame of 800 samples (60 frames a
// second) and for one whole device buffer of 2400 samples (50 ms), with
// each vector width, inside the song and beyond 2^31 samples, where
// float(t) rounds to multiples of 256 and more. "% of 50 ms" is the
// processor time of one callback against a buffer's playing time, on
// average and at most.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/audio.h"
#include "core/globals.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/synth.h"
#include "song/tuning.h"
#include "song/wav.h"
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

// Key-samples of the whole song: every sounding key of every frame, the
// closing frame included.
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

void rate(benchmark::State& state, double work) {
    state.counters["key-samples/s"] =
        benchmark::Counter(work * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The whole song's 16-bit samples, piece by piece, on one core.
void BM_songsamples(benchmark::State& state) {
    densesong();
    synthwidth = static_cast<int32_t>(state.range(0));
    soundrender();
    std::unique_ptr<synthcontext> c(new synthcontext);
    std::vector<int16_t> out(synthpiece);
    const uint64_t total = songsamplecount();
    for (auto _ : state) {
        for (uint64_t at = 0; at < total; at += synthpiece) {
            const size_t n = static_cast<size_t>(std::min<uint64_t>(synthpiece, total - at));
            songsamples16(*c, at, n, out.data());
            benchmark::DoNotOptimize(out.data());
        }
    }
    rate(state, keysamples());
    synthwidth = 0;
}
BENCHMARK(BM_songsamples)->Arg(0)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();

// The peak pass on one core (1) and on every core (0): a dense song, whose
// bounds rule out little, is synthesised about once.
void BM_soundrender(benchmark::State& state) {
    densesong();
    songthreads = static_cast<int32_t>(state.range(0));
    for (auto _ : state) benchmark::DoNotOptimize(soundrender());
    rate(state, keysamples());
    state.counters["peak-pass frames"] = static_cast<double>(peakframes.load());
    songthreads = 0;
}
BENCHMARK(BM_soundrender)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// The WAV export into /dev/null on one core (1) and on every core (0).
void exportsong(benchmark::State& state) {
    std::FILE* sink = std::fopen("/dev/null", "wb");
    if (!sink) {
        state.SkipWithError("no /dev/null");
        return;
    }
    for (auto _ : state) {
        if (!writewavstream(sink)) state.SkipWithError("write failed");
    }
    std::fclose(sink);
}

void BM_wavexport(benchmark::State& state) {
    densesong();
    soundrender();
    songthreads = static_cast<int32_t>(state.range(0));
    exportsong(state);
    rate(state, keysamples());
    songthreads = 0;
}
BENCHMARK(BM_wavexport)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// A given file: the peak pass, then the export, on one core (1) and on
// every core (0).
bool givenfile(benchmark::State& state) {
    const char* path = std::getenv("KRAVIK_BENCH_MIDI");
    initperiods();
    acceptframerate(60);
    if (!path || loadmidifile(path) != midiread) {
        state.SkipWithError("KRAVIK_BENCH_MIDI names no readable file");
        return false;
    }
    songthreads = static_cast<int32_t>(state.range(0));
    return true;
}

void BM_soundrendergivenfile(benchmark::State& state) {
    if (!givenfile(state)) return;
    for (auto _ : state) benchmark::DoNotOptimize(soundrender());
    state.counters["peak-pass frames"] = static_cast<double>(peakframes.load());
    state.counters["frames"] = static_cast<double>(song.size());
    songthreads = 0;
}
BENCHMARK(BM_soundrendergivenfile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_wavexportgivenfile(benchmark::State& state) {
    if (!givenfile(state)) return;
    soundrender();
    exportsong(state);
    rate(state, keysamples());
    songthreads = 0;
}
BENCHMARK(BM_wavexportgivenfile)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_literalreference(benchmark::State& state) {
    densesong();
    const double work = keysamples();
    for (auto _ : state) {
        std::vector<float> w = referencesoundrender(song, periods, sampleframe);
        benchmark::DoNotOptimize(w.data());
    }
    rate(state, work);
}
BENCHMARK(BM_literalreference)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The worst case of the callback: every key sounding, its intensity moving
// in every frame. Near the song's start at 60 frames a second (800 samples
// a frame) or, at 1 frame a second (48000 samples a frame), in frames
// beyond 2^31 samples (frame 44739 on): the song is silent but for the
// frames measured.
enum place { nearstart = 0, beyond2pow31 = 1 };

void loudsong(int32_t width, place where) {
    synthwidth = width;
    initperiods();
    songframe blank{};
    blank.tempo = 500000;
    size_t first = 0;
    if (where == nearstart) {
        acceptframerate(60);
        song.assign(64, blank);
    } else {
        acceptframerate(1);
        first = 44800;
        song.assign(first + 8, blank);
    }
    for (size_t f = first; f < song.size(); ++f) {
        for (int k = 0; k < 128; ++k) song[f].intensity[k] = 0.25f + 0.001f * static_cast<float>((f * 7 + k) % 97);
    }
    soundrender();
    soundreset();
    loading = 0;
    paused = 0;
    pos = static_cast<int32_t>(first + 2);
}

// Processor time of the calling thread, in seconds.
double threadseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

void worstcase(benchmark::State& state, size_t samples) {
    const int32_t start = pos.load();
    std::vector<uint8_t> buffer(2 * samples);
    double busy = 0;
    double longest = 0;
    for (auto _ : state) {
        // Always within the loud frames: back to the start every 4 frames' worth.
        state.PauseTiming();
        if (pos.load() >= start + 4) pos = start;
        state.ResumeTiming();
        const double before = threadseconds();
        SoundCallback(nullptr, buffer.data(), static_cast<int>(buffer.size()));
        const double spent = threadseconds() - before;
        busy += spent;
        longest = std::max(longest, spent);
        benchmark::DoNotOptimize(buffer.data());
    }
    // The processor time of a callback, on average and at most, as a
    // percentage of 50 ms.
    state.counters["% of 50 ms"] = 100 * busy / static_cast<double>(state.iterations()) / 0.05;
    state.counters["most % of 50 ms"] = 100 * longest / 0.05;
    synthwidth = 0;
}

// One frame of 800 samples near the start, each width.
void BM_worstframe(benchmark::State& state) {
    loudsong(static_cast<int32_t>(state.range(0)), nearstart);
    worstcase(state, 800);
}
BENCHMARK(BM_worstframe)->Arg(4)->Arg(8)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One device buffer of 2400 samples: near the start (0) and beyond 2^31
// samples (1), each width.
void BM_worstbuffer(benchmark::State& state) {
    loudsong(static_cast<int32_t>(state.range(0)), static_cast<place>(state.range(1)));
    worstcase(state, 2400);
}
BENCHMARK(BM_worstbuffer)
    ->ArgsProduct({{4, 8, 16}, {nearstart, beyond2pow31}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
