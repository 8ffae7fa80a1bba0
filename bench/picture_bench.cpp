// Frames per second of the video picture: a playback frame of a dense song
// scaled, padded and converted to 4:2:0 (the default video), or scaled into
// 0x00RRGGBB pixels (the lossless one).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "core/globals.h"
#include "draw/colour.h"
#include "render/picture.h"
#include "screens/imagerender.h"
#include "song/song.h"

namespace {

// A frame of the playback view of a song in which every key sounds, at a
// different strength in every frame.
void drawdenseframe() {
    kvl_initlineartosRGBlookup();
    resizebackbuffer();
    song.assign(200, songframe{{}, 0, 0, 500000});
    for (int f = 0; f < 200; ++f) {
        for (int k = 0; k < 128; ++k) song[f].intensity[k] = static_cast<float>((f * 37 + k * 11) % 97 + 1) / 97.0f;
        song[f].notecount = 3 * static_cast<uint64_t>(f);
    }
    maxsong = 1.0f;
    framerate = 60;
    scale = 5;
    imagerender(50);
}

// Arguments: zoom, frame width and height (0: the picture's size).
void BM_yuv420(benchmark::State& state) {
    drawdenseframe();
    const picturegeometry g = makegeometry(static_cast<int32_t>(state.range(0)), static_cast<int32_t>(state.range(1)),
                                           static_cast<int32_t>(state.range(2)));
    const size_t w = static_cast<size_t>(g.framewidth), h = static_cast<size_t>(g.frameheight);
    std::vector<uint8_t> y(w * h), cb(w * h / 4), cr(w * h / 4);
    yuvscratch scratch;
    for (auto _ : state) {
        picturetoyuv420(bitmapdata.data(), g, scratch, y.data(), g.framewidth, cb.data(), g.framewidth / 2, cr.data(),
                        g.framewidth / 2);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_yuv420)->Args({2, 0, 0})->Args({1, 0, 0})->Args({3, 1920, 1440})->Args({2, 1920, 1080});

void BM_composepicture(benchmark::State& state) {
    drawdenseframe();
    const picturegeometry g = makegeometry(static_cast<int32_t>(state.range(0)), 0, 0);
    std::vector<uint32_t> out(static_cast<size_t>(g.framewidth) * static_cast<size_t>(g.frameheight));
    for (auto _ : state) {
        composepicture(bitmapdata.data(), g, out.data(), g.framewidth);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.counters["frames/s"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_composepicture)->Arg(1)->Arg(2);

}  // namespace
