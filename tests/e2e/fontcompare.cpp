// Compares two renders of a song by their loudness over time:
//
//   fontcompare OURS.wav THEIRS.wav
//
// Both WAV files are 48000 Hz, 16-bit PCM or 32-bit float, one or two
// channels (mixed to mono). The loudness envelope is the RMS of 10 ms
// windows. THEIRS is shifted against OURS by every lag within 100 ms, a
// sample at a time, and the lag whose envelopes correlate best is taken.
// Prints "lag SAMPLES ms MS correlation C windows N" and exits 0 when the
// best lag lies within 2 ms and its correlation is at least 0.98; 1 when
// not; 2 when a file cannot be read.
#include <cmath>
#include <cstdint>
#include <cstdio>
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
    if (b.size() < 12 || std::memcmp(b.data(), "RIFF", 4) != 0 || std::memcmp(b.data() + 8, "WAVE", 4) != 0) return false;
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

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: fontcompare OURS.wav THEIRS.wav\n", stderr);
        return 2;
    }
    std::vector<double> a, b;
    if (!readmono(argv[1], a) || !readmono(argv[2], b)) {
        std::fprintf(stderr, "fontcompare: cannot read %s or %s as a WAV file\n", argv[1], argv[2]);
        return 2;
    }
    constexpr int64_t window = 480;    // 10 ms
    constexpr int64_t farthest = 4800;  // 100 ms
    // Sums of squares, so that any window's energy is a difference.
    std::vector<double> sa(a.size() + 1, 0.0), sb(b.size() + 1, 0.0);
    for (size_t i = 0; i < a.size(); ++i) sa[i + 1] = sa[i] + a[i] * a[i];
    for (size_t i = 0; i < b.size(); ++i) sb[i + 1] = sb[i] + b[i] * b[i];
    const int64_t na = static_cast<int64_t>(a.size()), nb = static_cast<int64_t>(b.size());
    auto rms = [](const std::vector<double>& s, int64_t from) {
        return std::sqrt((s[static_cast<size_t>(from + window)] - s[static_cast<size_t>(from)]) / window);
    };
    double best = -2.0;
    int64_t bestlag = 0, bestwindows = 0;
    for (int64_t lag = -farthest; lag <= farthest; ++lag) {
        // Window w of ours, [w x window, ...), against theirs at w x window + lag.
        const int64_t first = lag < 0 ? (-lag + window - 1) / window : 0;
        int64_t last = na / window;
        if ((nb - lag) / window < last) last = (nb - lag) / window;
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
        if (r > best) {
            best = r;
            bestlag = lag;
            bestwindows = last - first;
        }
    }
    const double ms = static_cast<double>(bestlag) / 48.0;
    std::printf("lag %lld ms %.3f correlation %.5f windows %lld\n", static_cast<long long>(bestlag), ms, best,
                static_cast<long long>(bestwindows));
    return std::fabs(ms) <= 2.0 && best >= 0.98 ? 0 : 1;
}
