// Writes the raw input of kravik-render's default video, for timing
// FFmpeg's command-line encoder on exactly the same frames and sound:
// every frame as kravik-render hands it to the encoder (4:2:0, planes one
// after another) and the sound as 16-bit mono samples at 48 kHz.
//
//   videoframes FILE.mid FPS ZOOM FRAMES.yuv SOUND.s16
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "core/clock.h"
#include "core/globals.h"
#include "load/load.h"
#include "render/picture.h"
#include "screens/imagerender.h"
#include "song/midi.h"
#include "song/wav.h"

int main(int argc, char** argv) {
    if (argc != 6) {
        std::fputs("usage: videoframes FILE.mid FPS ZOOM FRAMES.yuv SOUND.s16\n", stderr);
        return 2;
    }
    resizebackbuffer();
    startuptables();
    acceptframerate(std::atoi(argv[2]));
    loading = 1;
    paused = 1;
    loadfigures loaded;
    const int result = loadsong(argv[1], loaded);
    if (result != midiread) return result;
    // The playing view with the nominal rates, as kravik-render draws it.
    paused = 0;
    fps = static_cast<uint32_t>(framerate) * 100;
    fps2 = static_cast<uint32_t>(framerate) * 100;
    const picturegeometry g = makegeometry(std::atoi(argv[3]), 0, 0);
    const size_t w = static_cast<size_t>(g.framewidth), h = static_cast<size_t>(g.frameheight);
    std::vector<uint8_t> frame(w * h * 3 / 2);
    yuvscratch scratch;
    std::FILE* frames = std::fopen(argv[4], "wb");
    std::FILE* sound = std::fopen(argv[5], "wb");
    if (!frames || !sound) return 1;
    const uint64_t lead = static_cast<uint64_t>(framerate) * static_cast<uint64_t>(sampleframe);
    const uint64_t samples = lead + songsamplecount();
    const int64_t count = static_cast<int64_t>((samples + sampleframe - 1) / sampleframe);
    for (int64_t i = 0; i < count; ++i) {
        imagerender(static_cast<int32_t>(i - framerate));
        picturetoyuv420(bitmapdata.data(), g, scratch, frame.data(), g.framewidth, frame.data() + w * h,
                        g.framewidth / 2, frame.data() + w * h * 5 / 4, g.framewidth / 2);
        if (std::fwrite(frame.data(), 1, frame.size(), frames) != frame.size()) return 1;
    }
    std::vector<uint8_t> bytes(2 * 48000, 0);
    for (uint64_t at = 0; at < samples; at += 48000) {
        const size_t n = static_cast<size_t>(samples - at < 48000 ? samples - at : 48000);
        if (at >= lead) {
            songsamples16le(at - lead, n, bytes.data());
        }
        if (std::fwrite(bytes.data(), 1, 2 * n, sound) != 2 * n) return 1;
    }
    return std::fclose(frames) == 0 && std::fclose(sound) == 0 ? 0 : 1;
}
