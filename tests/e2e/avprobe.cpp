// Watches a window and a sound server's source at once, on one clock: for
// the sound tests to tell when a sound was played and when the picture
// showed it.
//
//   avprobe SOURCE WINDOW SECONDS CAPTURE.raw [X,Y...]
//
// Records SOURCE of the sound server named by PULSE_SERVER (48000 Hz mono
// 16-bit) into CAPTURE.raw for SECONDS seconds (or until standard input
// says "stop") while reading the pixels at X,Y of WINDOW about every half
// millisecond. On standard output:
//   start T           when recording began (seconds on the monotonic clock)
//   sample0 T         when the capture's first sample was played into the
//                     source: each sample is due 1/48000 s after the one
//                     before, and no piece of the capture arrives before
//                     its samples were played, so the piece that arrives
//                     soonest after its samples dates them all
//   pixel X,Y T RGB   each change of a watched pixel: its time and colour
//                     (the first line per pixel gives its colour at start)
//   key T             each moment standard input gives a line other than
//                     "stop" (the test writes one as it presses a key)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

double now() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::mutex printlock;

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        std::fprintf(stderr, "usage: avprobe SOURCE WINDOW SECONDS CAPTURE.raw [X,Y...]\n");
        return 2;
    }
    const char* source = argv[1];
    const Window window = static_cast<Window>(std::strtoul(argv[2], nullptr, 0));
    const double seconds = std::atof(argv[3]);
    std::FILE* out = std::fopen(argv[4], "wb");
    if (!out) {
        std::perror(argv[4]);
        return 1;
    }
    std::vector<std::pair<int, int>> points;
    for (int i = 5; i < argc; ++i) {
        int x = 0, y = 0;
        if (std::sscanf(argv[i], "%d,%d", &x, &y) != 2) {
            std::fprintf(stderr, "avprobe: not a point: %s\n", argv[i]);
            return 2;
        }
        points.push_back({x, y});
    }

    // A record stream with pieces of 25 ms: a record stream of a monitor
    // asks the sink for that latency, and 25 ms asks nothing of it that a
    // player's stream does not already ask.
    pa_sample_spec format{PA_SAMPLE_S16LE, 48000, 1};
    pa_buffer_attr attr;
    std::memset(&attr, 0xff, sizeof attr);
    attr.fragsize = 2400;
    int error = 0;
    pa_simple* record =
        pa_simple_new(nullptr, "avprobe", PA_STREAM_RECORD, source, "avprobe", &format, nullptr, &attr, &error);
    if (!record) {
        std::fprintf(stderr, "avprobe: cannot record %s: %s\n", source, pa_strerror(error));
        return 1;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "avprobe: no display\n");
        return 1;
    }

    const double start = now();
    std::printf("start %.6f\n", start);
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    std::atomic<bool> stopasked{false};

    // Key moments from standard input.
    std::thread keys([&] {
        char line[256];
        while (!stop.load() && std::fgets(line, sizeof line, stdin)) {
            if (std::strncmp(line, "stop", 4) == 0) {
                stopasked = true;
                break;
            }
            std::lock_guard<std::mutex> guard(printlock);
            std::printf("key %.6f\n", now());
            std::fflush(stdout);
        }
    });
    keys.detach();

    // Pixels.
    std::thread watch([&] {
        std::vector<unsigned long> last(points.size(), ~0ul);
        while (!stop.load()) {
            for (size_t i = 0; i < points.size(); ++i) {
                XImage* image = XGetImage(display, window, points[i].first, points[i].second, 1, 1, AllPlanes, ZPixmap);
                const double t = now();
                if (!image) continue;
                const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFFul;
                XDestroyImage(image);
                if (pixel != last[i]) {
                    last[i] = pixel;
                    std::lock_guard<std::mutex> guard(printlock);
                    std::printf("pixel %d,%d %.6f %06lx\n", points[i].first, points[i].second, t, pixel);
                }
            }
            usleep(500);
        }
    });

    // Sound, 5 ms at a time.
    uint64_t samples = 0;
    double sample0 = 1e300;
    int16_t piece[240];
    while (now() - start < seconds && !stopasked.load()) {
        if (pa_simple_read(record, piece, sizeof piece, &error) < 0) {
            std::fprintf(stderr, "avprobe: recording failed: %s\n", pa_strerror(error));
            break;
        }
        const double t = now();
        samples += 240;
        std::fwrite(piece, sizeof piece, 1, out);
        const double first = t - static_cast<double>(samples) / 48000.0;
        if (first < sample0) sample0 = first;
    }
    stop = true;
    watch.join();
    std::fclose(out);
    pa_simple_free(record);
    std::lock_guard<std::mutex> guard(printlock);
    std::printf("sample0 %.6f\n", sample0);
    std::fflush(stdout);
    std::_Exit(0);
}
