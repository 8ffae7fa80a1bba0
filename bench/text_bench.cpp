// Cost of drawing text: the playback frame's eleven statistics lines laid
// shaded over a picture (with and without building the lines), a loading
// screen, and the number formatting alone.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/globals.h"
#include "draw/numbers.h"
#include "draw/textrender.h"
#include "screens/screens.h"
#include "song/midi.h"
#include "song/song.h"

namespace {

// Gives each benchmark the same fixed 640x480 back buffer. The size is set before
// resizebackbuffer() so that the fill covers the new buffer. The multiplication scatters
// neighbouring indices into unlike colours, the same on every run, and the mask clears the top
// byte: pixel 1 becomes 0x3779B1.
void picture() {
    width = 640;
    height = 480;
    resizebackbuffer();
    for (size_t i = 0; i < bitmapdata.size(); ++i) bitmapdata[i] = uint32_t(i * 2654435761u) & 0x00FFFFFFu;
}

// The statistics block of a playback frame, with typical values.
std::vector<std::u16string> statistics(int32_t d) {
    std::vector<std::u16string> lines;
    lines.reserve(11);
    lines.push_back(u"Ноты: " + stringify(uint64_t(123456) + uint64_t(d)) + u"/" + stringify(uint64_t(987654)));
    lines.push_back(u"Ноты в секунду: " + stringify(uint64_t(42)));
    lines.push_back(u"Кадр: " + stringify(d) + u"/" + stringify(uint32_t(20000)));
    lines.push_back(u"Аудио кадров в секунду: " + fpsstring(5994) + u"/" + stringify(int32_t(60)));
    lines.push_back(u"Изображение кадров в секунду: " + fpsstring(5999) + u"/" + stringify(int32_t(60)));
    lines.push_back(u"Полифония: " + stringify(int32_t(17)));
    lines.push_back(u"Темп: " + stringify(int32_t(480)) + u"/" + stringify(uint32_t(483870)));
    // Grows with d and stays below the fixed total: 16000 at d = 1000, 319984 at d = 19999.
    lines.push_back(u"Системный тик: " + stringify(uint64_t(16) * uint64_t(d)) + u"/" + stringify(uint64_t(320000)));
    lines.push_back(u"Ударов в минуту: " + bpmstring(483870));
    lines.push_back(u"вертикальный гамма: " + stringify(int32_t(5)));
    lines.push_back(u"НАЖМИТЕ КЛАВИШУ ПРОБЕЛ, ЧТОБЫ НАЧАТЬ");
    return lines;
}

void BM_statisticsblock_draw(benchmark::State& state) {
    picture();
    // Built once outside the timed loop, so that only the drawing is measured.
    const std::vector<std::u16string> lines = statistics(1000);
    size_t cells = 0;
    for (const auto& line : lines) cells += line.size();
    for (auto _ : state) {
        // The picture is not restored between iterations: from the second one on, the text lands
        // on the previous output.
        textrender(lines, shaded);
        benchmark::DoNotOptimize(bitmapdata.data());
        benchmark::ClobberMemory();
    }
    state.counters["cells"] = double(cells);
    // kIsRate divides the cells drawn by the elapsed seconds and kInvert turns that into seconds
    // per cell: 300 cells over 1000000 iterations in 1.5 s give 5e-9, shown as 5n.
    state.counters["ns_per_cell"] = benchmark::Counter(double(cells) * double(state.iterations()),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_statisticsblock_draw);

void BM_statisticsblock_buildanddraw(benchmark::State& state) {
    picture();
    int32_t d = 1000;
    for (auto _ : state) {
        textrender(statistics(d), shaded);
        // Keeps d within 1000 to 19999, under the frame total of 20000, so the text changes each
        // time and its numbers pass from four to five digits.
        d = d == 19999 ? 1000 : d + 1;
        benchmark::DoNotOptimize(bitmapdata.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_statisticsblock_buildanddraw);

void BM_loadrender(benchmark::State& state) {
    picture();
    // loadrender() takes no arguments, so its progress is set through globals: half the bytes
    // loaded, the same for every iteration.
    maxbytes = 1048576;
    loadedbytes = 524288;
    notes_ = 1234;
    for (auto _ : state) {
        loadrender();
        benchmark::DoNotOptimize(bitmapdata.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_loadrender);

void BM_bpmstring(benchmark::State& state) {
    uint32_t t = 1;
    for (auto _ : state) {
        benchmark::DoNotOptimize(bpmstring(t));
        // Steps by 4100 (1, 4101, 8201) and wraps within 1 to 16777215, so t is never 0; from
        // 16777215 it goes to 4100.
        t = (t + 4099) % 16777215 + 1;
    }
}
BENCHMARK(BM_bpmstring);

}  // namespace
