// Looks for the samples of a WAV file inside a raw capture of the sound
// device (signed 16-bit little-endian mono), preceded by at least LEAD
// samples of silence. Prints the offset and exits 0 when found, 1 if not.
//   pcmfind CAPTURE.raw SONG.wav LEAD
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "pcmread.h"

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: pcmfind CAPTURE.raw SONG.wav LEAD\n");
        return 2;
    }
    std::vector<int16_t> capture = readsamples(argv[1], 0);
    std::vector<int16_t> song = readsamples(argv[2], 44);
    size_t lead = std::strtoull(argv[3], nullptr, 10);
    if (song.empty()) return 1;
    // Test the song's first non-zero sample first: it rules out most offsets.
    size_t first = 0;
    while (first + 1 < song.size() && song[first] == 0) ++first;
    for (size_t o = lead; o + song.size() <= capture.size(); ++o) {
        bool same = capture[o + first] == song[first];
        for (size_t i = 0; same && i < song.size(); ++i) same = capture[o + i] == song[i];
        for (size_t i = o - lead; same && i < o; ++i) same = capture[i] == 0;
        if (same) {
            std::printf("%zu\n", o);
            return 0;
        }
    }
    std::fprintf(stderr, "pcmfind: the song's %zu samples are not in the capture's %zu\n", song.size(), capture.size());
    return 1;
}
