// Compares two renders of a song by their loudness over time:
//
//   fontcompare OURS.wav THEIRS.wav [SECONDS]
//
// Both WAV files are 48000 Hz, 16-bit PCM or 32-bit float, one or two
// channels (mixed to mono). The loudness envelope is the RMS of 10 ms
// windows. THEIRS is shifted against OURS by every lag within 100 ms, a
// sample at a time, and the lag whose envelopes correlate best is taken.
// Prints "lag SAMPLES ms MS correlation C windows N" and exits 0 when the
// best lag lies within 2 ms and its correlation is at least 0.98; 1 when
// not; 2 when a file cannot be read. With SECONDS, also one such line for
// every stretch of that many seconds of OURS ("at S lag ..."), aligned on
// its own: how the two clocks drift apart.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

uint32_t get32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// The file's samples mixed to mono, as doubles in [-1, 1].
bool readmono(const char* path, std::vector<double>& out) {
    std::FILE* f = std::fopen(path, "rb");
    if (!f) return false;
    std::vector<uint8_t> b;
    uint8_t block[65536];
    size_t n = 0;
    while ((n = std::fread(block, 1, sizeof block, f)) > 0) b.insert(b.end(), block, block + n);
    std::fclose(f);
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0)
        return false;
    int format = 0, channels = 0, bits = 0;
    for (size_t at = 12; at + 8 <= b.size();) {
        const uint32_t size = get32(b.data() + at + 4);
        const uint8_t* data = b.data() + at + 8;
        const size_t room = b.size() - at - 8;
        if (std::memcmp(b.data() + at, "fmt ", 4) == 0 && size >= 16 && room >= 16) {
            format = get16(data);
            channels = get16(data + 2);
            bits = get16(data + 14);
            if (format == 0xFFFE && size >= 26) format = get16(data + 24);
        } else if (std::memcmp(b.data() + at, "data", 4) == 0) {
            const size_t length = size < room ? size : room;
            if (channels < 1 || channels > 2) return false;
            const size_t frame = static_cast<size_t>(channels) * static_cast<size_t>(bits / 8);
            if (frame == 0) return false;
            for (size_t i = 0; i + frame <= length; i += frame) {
                double sum = 0;
                for (int c = 0; c < channels; ++c) {
                    const uint8_t* s = data + i + static_cast<size_t>(c) * (bits / 8);
                    if (format == 1 && bits == 16) {
                        sum += static_cast<int16_t>(get16(s)) / 32768.0;
                    } else if (format == 3 && bits == 32) {
                        float v;
                        std::memcpy(&v, s, 4);
                        sum += v;
                    } else {
                        return false;
                    }
                }
                out.push_back(sum / channels);
            }
            return true;
        }
        at += 8 + size + (size % 2);
    }
    return false;
}

struct verdict {
    double correlation = -2.0;
    int64_t lag = 0;
    int64_t windows = 0;
};

constexpr int64_t window = 480;     // 10 ms
constexpr int64_t farthest = 4800;  // 100 ms

double rms(const std::vector<double>& s, int64_t from) {
    return std::sqrt((s[static_cast<size_t>(from + window)] - s[static_cast<size_t>(from)]) / window);
}

// The best lag for windows from .. to - 1 of ours, given both signals'
// running sums of squares.
verdict align(const std::vector<double>& sa, const std::vector<double>& sb, int64_t from, int64_t to) {
    const int64_t na = static_cast<int64_t>(sa.size()) - 1, nb = static_cast<int64_t>(sb.size()) - 1;
    verdict best;
    for (int64_t lag = -farthest; lag <= farthest; ++lag) {
        // Window w of ours, [w x window, ...), against theirs at w x window + lag.
        int64_t first = lag < 0 ? (-lag + window - 1) / window : 0;
        if (first < from) first = from;
        int64_t last = na / window;
        if ((nb - lag) / window < last) last = (nb - lag) / window;
        if (last > to) last = to;
        if (last - first < 10) continue;
        double mx = 0, my = 0, xx = 0, yy = 0, xy = 0;
        const double count = static_cast<double>(last - first);
        for (int64_t w = first; w < last; ++w) {
            const double x = rms(sa, w * window), y = rms(sb, w * window + lag);
            mx += x, my += y, xx += x * x, yy += y * y, xy += x * y;
        }
        mx /= count, my /= count;
        const double cov = xy / count - mx * my;
        const double vx = xx / count - mx * mx, vy = yy / count - my * my;
        const double r = vx > 0 && vy > 0 ? cov / std::sqrt(vx * vy) : (vx == 0 && vy == 0 ? 1.0 : 0.0);
        if (r > best.correlation) best = verdict{r, lag, last - first};
    }
    return best;
}

void show(const char* prefix, const verdict& v) {
    std::printf("%slag %lld ms %.3f correlation %.5f windows %lld\n", prefix, static_cast<long long>(v.lag),
                static_cast<double>(v.lag) / 48.0, v.correlation, static_cast<long long>(v.windows));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4) {
        std::fputs("usage: fontcompare OURS.wav THEIRS.wav [SECONDS]\n", stderr);
        return 2;
    }
    std::vector<double> a, b;
    if (!readmono(argv[1], a) || !readmono(argv[2], b)) {
        std::fprintf(stderr, "fontcompare: cannot read %s or %s as a WAV file\n", argv[1], argv[2]);
        return 2;
    }
    // Sums of squares, so that any window's energy is a difference.
    std::vector<double> sa(a.size() + 1, 0.0), sb(b.size() + 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i) sa[i + 1] = sa[i] + a[i] * a[i];
    for (size_t i = 0; i < b.size(); ++i) sb[i + 1] = sb[i] + b[i] * b[i];
    const verdict whole = align(sa, sb, 0, INT64_MAX);
    show("", whole);
    if (argc == 4) {
        const int64_t stretch = std::atoll(argv[3]) * 100;
        for (int64_t from = 0; stretch > 0 && from * window < static_cast<int64_t>(a.size()); from += stretch) {
            char prefix[32];
            std::snprintf(prefix, sizeof prefix, "at %lld ", static_cast<long long>(from / 100));
            show(prefix, align(sa, sb, from, from + stretch));
        }
    }
    const double ms = static_cast<double>(whole.lag) / 48.0;
    return std::fabs(ms) <= 2.0 && whole.correlation >= 0.98 ? 0 : 1;
}
