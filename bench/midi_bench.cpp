// Speed of the MIDI reader on an event-dense file made here: 15 tracks of
// chords under running status, with controller, pitch-bend and text events
// between them, after a track of tempo changes. Reports bytes and notes per
// second for reading from memory and from a file: through the stream
// reader (one core, front to back), and decoded in parallel on one thread
// and on every core. KRAVIK_BENCH_MIDI names another file to read the same
// ways (for instance one from kravik-blackmidi). Every iteration reads the
// whole file into song.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/globals.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "tests/support/midiwriter.h"

namespace {

// About 8 MB: a tempo track and 16 tracks, each a run of short chords.
const midibytes& densefile() {
    static const midibytes file = [] {
        miditrack tempos;
        for (int i = 0; i < 200; ++i) tempo(tempos, 240, 400000 + 1000 * (i % 50));
        endtrack(tempos, 0);
        midibytes out = headerchunk(480, 1, 17);
        append(out, chunk("MTrk", tempos.bytes));
        for (int channel = 0; channel < 16; ++channel) {
            if (channel == 9) continue;
            miditrack t;
            const uint8_t on = static_cast<uint8_t>(0x90 | channel);
            for (int i = 0; t.bytes.size() < 550000; ++i) {
                const uint8_t root = static_cast<uint8_t>(36 + (i * 7) % 48);
                event(t, 0, {on, root, 100});
                event(t, 0, {static_cast<uint8_t>(root + 4), 90});
                event(t, 0, {static_cast<uint8_t>(root + 7), 80});
                event(t, 3, {root, 0});
                event(t, 0, {static_cast<uint8_t>(root + 4), 0});
                event(t, 0, {static_cast<uint8_t>(root + 7), 0});
                if (i % 16 == 0) {
                    event(t, 0, {static_cast<uint8_t>(0xB0 | channel), 7, 100});
                    event(t, 0, {static_cast<uint8_t>(0xE0 | channel), 0, 64});
                    meta(t, 0, 0x01, {'l', 'a'});
                }
            }
            endtrack(t, 0);
            append(out, chunk("MTrk", t.bytes));
        }
        return out;
    }();
    return file;
}

void report(benchmark::State& state, uint64_t bytes, uint64_t notes) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.counters["notes/s"] =
        benchmark::Counter(static_cast<double>(notes * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["frames"] = static_cast<double>(song.size());
}

// The way of reading: 1 one thread, 2 every core.
void setway(int64_t way) { songthreads = way == 1 ? 1 : 0; }

void BM_readmemory(benchmark::State& state) {
    const midibytes& file = densefile();
    acceptframerate(60);
    setway(state.range(0));
    for (auto _ : state) {
        if (loadmidimemory(file.data(), file.size()) != midiread) state.SkipWithError("not read");
        benchmark::DoNotOptimize(song.data());
    }
    report(state, file.size(), notes_.load());
    setway(2);
}
BENCHMARK(BM_readmemory)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_readfile(benchmark::State& state) {
    const midibytes& file = densefile();
    const std::string path = (std::filesystem::temp_directory_path() / "kravik_midi_bench.mid").string();
    {
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    }
    acceptframerate(60);
    setway(state.range(0));
    for (auto _ : state) {
        if (loadmidifile(path.c_str()) != midiread) state.SkipWithError("not read");
        benchmark::DoNotOptimize(song.data());
    }
    report(state, file.size(), notes_.load());
    setway(2);
    std::filesystem::remove(path);
}
BENCHMARK(BM_readfile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_readgivenfile(benchmark::State& state) {
    const char* path = std::getenv("KRAVIK_BENCH_MIDI");
    if (!path) {
        state.SkipWithError("KRAVIK_BENCH_MIDI names no file");
        return;
    }
    acceptframerate(60);
    setway(state.range(0));
    for (auto _ : state) {
        if (loadmidifile(path) != midiread) state.SkipWithError("not read");
        benchmark::DoNotOptimize(song.data());
    }
    report(state, maxbytes.load(), notes_.load());
    setway(2);
}
BENCHMARK(BM_readgivenfile)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
