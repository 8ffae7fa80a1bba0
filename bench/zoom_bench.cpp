// What the zoomed window costs the main thread per frame: the 640x480 back
// buffer enlarged N times into a window-sized picture, beside the plain
// copy of the back buffer that presenting costs at any zoom (the audio
// thread's whole share while loading).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/globals.h"
#include "core/zoom.h"

namespace {

void fillbackbuffer() {
    resizebackbuffer();
    for (size_t i = 0; i < bitmapdata.size(); ++i) bitmapdata[i] = static_cast<uint32_t>(i * 2654435761u) & 0xFFFFFFu;
}

void BM_CopyBackBuffer(benchmark::State& state) {
    fillbackbuffer();
    std::vector<uint32_t> front(bitmapdata.size());
    for (auto _ : state) {
        std::memcpy(front.data(), bitmapdata.data(), bitmapdata.size() * 4);
        benchmark::DoNotOptimize(front.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(front.size()) * 4);
}
BENCHMARK(BM_CopyBackBuffer);

void BM_ZoomPicture(benchmark::State& state) {
    fillbackbuffer();
    const int32_t n = static_cast<int32_t>(state.range(0));
    std::vector<uint32_t> window(static_cast<size_t>(width * n) * static_cast<size_t>(height * n));
    for (auto _ : state) {
        zoompicture(bitmapdata.data(), width, height, n, reinterpret_cast<uint8_t*>(window.data()), width * n * 4);
        benchmark::DoNotOptimize(window.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(window.size()) * 4);
}
BENCHMARK(BM_ZoomPicture)->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(8);

}  // namespace
