// Lines a recording of the sound device up against the song's WAV file and
// tells how it was played: where each stretch of the recording comes from
// in the song, and the breaks between stretches.
//
//   pcmalign CAPTURE.raw SONG.wav
//
// CAPTURE.raw is signed 16-bit little-endian mono. Prints one line per
// stretch ("stretch CAPTURE_AT SONG_AT LENGTH") and one per break between
// consecutive stretches:
//   gap N      N samples of something else (a dropout) pushed in, the song
//              carrying on where it left off;
//   skip N     the song carries on N samples further than where it left off,
//              with nothing pushed in (a seek forward);
//   back N     the song carries on N samples before where it left off;
// a break can be both: "gap N skip M". Last a summary line:
//   summary stretches S gaps G gapsamples A skips K backs B first F last L
// with F and L the song's positions of the first and the last sample found
// (-1 when none). Exits 0 when the song was found at all, 1 when not.
//
// Stretches are found through windows of 16 samples that are not all zero,
// and begin and end with a sample that is not zero: silence cannot be
// placed, so silence inside the song joins the stretches around it when the
// song carries on unshifted after it, and counts as a gap when it is longer
// in the recording than in the song.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <unordered_map>
#include <vector>

#include "pcmread.h"

namespace {

constexpr size_t window = 16;

uint64_t windowkey(const int16_t* p) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < window; ++i) {
        h ^= static_cast<uint16_t>(p[i]);
        h *= 1099511628211ull;
    }
    return h;
}

bool silent(const int16_t* p) {
    for (size_t i = 0; i < window; ++i) {
        if (p[i] != 0) return false;
    }
    return true;
}

struct stretch {
    int64_t at, from, length;  // capture position, song position, samples
};

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: pcmalign CAPTURE.raw SONG.wav\n");
        return 2;
    }
    const std::vector<int16_t> capture = readsamples(argv[1], 0);
    const std::vector<int16_t> song = readsamples(argv[2], 44);
    const int64_t m = static_cast<int64_t>(capture.size());
    const int64_t n = static_cast<int64_t>(song.size());

    std::unordered_map<uint64_t, std::vector<int64_t>> where;
    for (int64_t p = 0; p + static_cast<int64_t>(window) <= n; ++p) {
        if (!silent(&song[p])) where[windowkey(&song[p])].push_back(p);
    }

    auto matchlength = [&](int64_t at, int64_t from) {
        int64_t l = 0;
        while (at + l < m && from + l < n && capture[at + l] == song[from + l]) ++l;
        return l;
    };

    std::vector<stretch> found;
    int64_t expected = 0;  // where the song would carry on
    int64_t i = 0;
    while (i + static_cast<int64_t>(window) <= m) {
        if (silent(&capture[i])) {
            ++i;
            continue;
        }
        auto it = where.find(windowkey(&capture[i]));
        if (it == where.end()) {
            ++i;
            continue;
        }
        // The longest match; among equals the one nearest the continuation
        // (a periodic wave matches at every period).
        int64_t best = -1, bestlength = 0;
        for (int64_t p : it->second) {
            const int64_t l = matchlength(i, p);
            if (l > bestlength ||
                (l == bestlength && best >= 0 && std::llabs(p - expected) < std::llabs(best - expected))) {
                best = p;
                bestlength = l;
            }
        }
        if (bestlength < static_cast<int64_t>(window)) {
            ++i;
            continue;
        }
        // A stretch ends at its last sample that is not zero: silence at its
        // end matches the song's silence and a dropout's alike.
        int64_t length = bestlength;
        while (length > 0 && capture[i + length - 1] == 0) --length;
        found.push_back({i, best, length});
        i += bestlength;
        expected = best + bestlength;
    }

    // Stretches that continue each other unshifted are one.
    std::vector<stretch> joined;
    for (const stretch& s : found) {
        if (!joined.empty()) {
            stretch& last = joined.back();
            if (s.at - last.at == s.from - last.from && s.from >= last.from) {
                last.length = s.at + s.length - last.at;
                continue;
            }
        }
        joined.push_back(s);
    }

    int64_t gaps = 0, gapsamples = 0, skips = 0, backs = 0;
    for (size_t k = 0; k < joined.size(); ++k) {
        const stretch& s = joined[k];
        std::printf("stretch %lld %lld %lld\n", static_cast<long long>(s.at), static_cast<long long>(s.from),
                    static_cast<long long>(s.length));
        if (k + 1 == joined.size()) break;
        const stretch& t = joined[k + 1];
        const int64_t pushed = t.at - (s.at + s.length);     // capture samples between
        const int64_t moved = t.from - (s.from + s.length);  // song samples between
        // Silence of the song between the stretches can stand for pushed-in
        // samples: what the capture holds between them beyond the song's
        // own is the gap.
        int64_t gap = pushed - std::max<int64_t>(moved, 0);
        if (gap < 0) gap = 0;
        std::printf("  ");
        if (gap > 0) {
            ++gaps;
            gapsamples += gap;
            std::printf("gap %lld ", static_cast<long long>(gap));
        }
        if (moved > pushed) {
            ++skips;
            std::printf("skip %lld", static_cast<long long>(moved - pushed));
        } else if (moved < 0) {
            ++backs;
            std::printf("back %lld", static_cast<long long>(-moved));
        }
        std::printf("\n");
    }
    const long long first = joined.empty() ? -1 : joined.front().from;
    const long long last = joined.empty() ? -1 : joined.back().from + joined.back().length - 1;
    std::printf("summary stretches %zu gaps %lld gapsamples %lld skips %lld backs %lld first %lld last %lld\n",
                joined.size(), static_cast<long long>(gaps), static_cast<long long>(gapsamples),
                static_cast<long long>(skips), static_cast<long long>(backs), first, last);
    return joined.empty() ? 1 : 0;
}
