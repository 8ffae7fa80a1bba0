// Draws the application icon with the player's own renderer: a short song
// made here, its playback frame at a moment when a chord sounds on the
// keyboard band under the notes falling toward it, cropped to a square and
// scaled to each size of the hicolor icon theme.
//
//   kravik_icongen OUTDIR SIZE...
//
// writes OUTDIR/SIZE.png for each size (e.g. 16 22 24 32 48 64 128 256).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/globals.h"
#include "load/load.h"
#include "render/png.h"
#include "screens/imagerender.h"
#include "song/midi.h"
#include "tests/support/midiwriter.h"

namespace {

// One note of the icon's song, in ticks of 96 per quarter note at the
// default tempo (192 ticks a second, 3.2 ticks a video frame at 60).
struct iconnote {
    int key, velocity, start, end;
};
const iconnote iconsong[] = {
    {60, 100, 0, 40},    // the chord sounding at the frame drawn
    {64, 100, 0, 40},    //
    {67, 100, 0, 40},    //
    {52, 90, 28, 60},    // the notes falling toward the keyboard
    {72, 120, 44, 70},   //
    {65, 110, 48, 64},   //
    {69, 120, 58, 80},   //
    {55, 80, 62, 96},    //
    {62, 110, 72, 96},   //
    {70, 110, 86, 100},  //
    {50, 100, 80, 100},  //
    {59, 90, 90, 100},   //
};
constexpr int32_t iconframe = 2;  // the frame drawn
constexpr int32_t iconscale = 3;  // rows per song frame in the roll
// The square taken from the 640x480 frame: keys 48 to 73 over the bottom
// 128 rows, the keyboard band and the roll above it.
constexpr int cropx = 240, cropy = 352, cropsize = 128;

// The song as a Standard MIDI File of one track.
midibytes iconmidi() {
    struct timed {
        int tick, order;
        uint8_t status, key, velocity;
    };
    std::vector<timed> events;
    for (const iconnote& n : iconsong) {
        events.push_back({n.start, 1, 0x90, static_cast<uint8_t>(n.key), static_cast<uint8_t>(n.velocity)});
        events.push_back({n.end, 0, 0x80, static_cast<uint8_t>(n.key), 64});
    }
    // In time order, a note's end before another's start at the same tick.
    std::stable_sort(events.begin(), events.end(), [](const timed& a, const timed& b) {
        return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
    });
    miditrack track;
    int last = 0;
    for (const timed& e : events) {
        event(track, static_cast<uint64_t>(e.tick - last), {e.status, e.key, e.velocity});
        last = e.tick;
    }
    endtrack(track, 0);
    return midifile(96, {track});
}

// Scales the square picture source (n x n pixels 0x00RRGGBB) to size x size
// by area: each target pixel is the mean of the source area it covers, with
// partly covered source pixels weighted by their share. Enlarging by a whole
// factor repeats pixels.
std::vector<uint32_t> scalesquare(const std::vector<uint32_t>& source, int n, int size) {
    // The weights of source pixels 0..n-1 for target pixel t along one axis.
    const double step = static_cast<double>(n) / size;
    auto weights = [&](int t, int& first, std::vector<double>& w) {
        const double a = t * step, b = (t + 1) * step;
        first = static_cast<int>(a);
        const int last = std::min(n - 1, static_cast<int>(b - 1e-9));
        w.assign(static_cast<size_t>(last - first + 1), 0.0);
        for (int s = first; s <= last; ++s)
            w[static_cast<size_t>(s - first)] = std::min<double>(b, s + 1) - std::max<double>(a, s);
    };
    std::vector<uint32_t> target(static_cast<size_t>(size) * static_cast<size_t>(size));
    std::vector<double> wx, wy;
    for (int ty = 0; ty < size; ++ty) {
        int y0 = 0;
        weights(ty, y0, wy);
        for (int tx = 0; tx < size; ++tx) {
            int x0 = 0;
            weights(tx, x0, wx);
            double sum[3] = {0, 0, 0}, total = 0;
            for (size_t j = 0; j < wy.size(); ++j) {
                for (size_t i = 0; i < wx.size(); ++i) {
                    const uint32_t p = source[(static_cast<size_t>(y0) + j) * n + static_cast<size_t>(x0) + i];
                    const double w = wx[i] * wy[j];
                    sum[0] += w * ((p >> 16) & 0xFF);
                    sum[1] += w * ((p >> 8) & 0xFF);
                    sum[2] += w * (p & 0xFF);
                    total += w;
                }
            }
            uint32_t pixel = 0;
            for (int c = 0; c < 3; ++c) {
                const uint32_t v = static_cast<uint32_t>(std::min(255.0, sum[c] / total + 0.5));
                pixel = pixel << 8 | v;
            }
            target[static_cast<size_t>(ty) * size + tx] = pixel;
        }
    }
    return target;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: kravik_icongen OUTDIR SIZE...\n");
        return 2;
    }
    resizebackbuffer();
    startuptables();
    acceptframerate(60);
    const midibytes midi = iconmidi();
    if (loadmidimemory(midi.data(), midi.size()) != midiread) {
        std::fprintf(stderr, "kravik_icongen: the icon's song was refused\n");
        return 1;
    }
    scale = iconscale;
    paused = 0;
    imagerender(iconframe);

    std::vector<uint32_t> square(static_cast<size_t>(cropsize) * cropsize);
    for (int y = 0; y < cropsize; ++y) {
        std::copy_n(bitmapdata.begin() + static_cast<ptrdiff_t>(cropy + y) * width + cropx, cropsize,
                    square.begin() + static_cast<ptrdiff_t>(y) * cropsize);
    }
    for (int i = 2; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 1 || size > 1024) {
            std::fprintf(stderr, "kravik_icongen: size '%s' refused\n", argv[i]);
            return 2;
        }
        const std::string path = std::string(argv[1]) + "/" + std::to_string(size) + ".png";
        const std::vector<uint32_t> icon = scalesquare(square, cropsize, size);
        if (!writepng(path.c_str(), icon.data(), size, size)) {
            std::fprintf(stderr, "kravik_icongen: %s: cannot write the PNG file\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
