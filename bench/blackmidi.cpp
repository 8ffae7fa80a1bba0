// Writes a generated Standard MIDI File for measuring the reader and the
// synthesiser: dense chords spread over many tracks, under running status
// (note-offs as note-ons of velocity 0), with a first track of tempo
// changes. The file is written as it is generated, so files of billions of
// notes need no more memory than one track's header.
//
//   kravik-blackmidi [options] OUT.mid
//     --notes N       notes in all (default 1000000)
//     --tracks T      note tracks after the tempo track (default 16)
//     --chord C       notes per chord, at most 88 (default 8)
//     --seconds S     length of the song at the first tempo (default 600)
//     --tempos K      tempo changes in the tempo track (default 64)
//     --plain         write every status byte and note-off messages
//     --seed X        seed of the key and velocity choices (default 1)
//     --hold A:B      hold every note between A and B seconds at the first
//                     tempo, chosen at random, however far apart the chords
//
// Every track plays chords back to back: C note-ons at one tick, their
// note-offs at the next chord's tick (or, with --hold, when each note's
// own time is up; a key still held is not struck again, the next free one
// above it is). Keys walk through the piano range from chord to chord; the
// same seed always gives the same bytes.
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/midiwriter.h"

namespace {

struct generator {
    uint64_t notes = 1000000;
    uint64_t tracks = 16;
    uint64_t chord = 8;
    double seconds = 600;
    uint64_t tempos = 64;
    bool plain = false;
    uint64_t seed = 1;
    uint64_t holdfrom = 0;  // ticks a note is held, when holdto > 0
    uint64_t holdto = 0;
};

constexpr uint16_t ticksperquarter = 960;
constexpr uint32_t firsttempo = 500000;  // 1920 ticks a second

uint64_t nextrandom(uint64_t& state) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
}

// The i-th key of a chord on root: a spread of 28 keys above the root, or,
// for chords of more notes, a walk through the 88 keys of the piano that
// meets each of them once.
uint8_t chordkey(const generator& g, uint64_t root, uint64_t i) {
    if (g.chord <= 28) return static_cast<uint8_t>(root + (i * 7 + i / 3) % 28);
    return static_cast<uint8_t>(21 + (root - 21 + i * 37) % 88);
}

bool writeall(std::FILE* file, const std::vector<uint8_t>& bytes) {
    return std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
}

// One note track: its chords in pieces of bounded size, each piece written
// out as it fills. The chunk's length is known beforehand from a dry run
// (dry: count only).
uint64_t writetrack(const generator& g, uint64_t track, uint64_t notes, uint64_t spacing, std::FILE* file, bool dry) {
    std::vector<uint8_t> piece;
    piece.reserve(1 << 20);
    uint64_t written = 0;
    uint64_t state = g.seed * 0x9E3779B97F4A7C15ull + track;
    const uint8_t channel = static_cast<uint8_t>(track % 15 < 9 ? track % 15 : track % 15 + 1);  // never 10
    const uint8_t on = static_cast<uint8_t>(0x90 | channel);
    const uint8_t off = static_cast<uint8_t>(0x80 | channel);
    uint8_t held[128];
    uint64_t heldcount = 0;
    uint64_t root = 21 + nextrandom(state) % 60;
    uint64_t made = 0;
    bool first = true;
    auto flush = [&]() {
        written += piece.size();
        if (!dry && !writeall(file, piece)) {
            std::perror("kravik-blackmidi");
            std::exit(1);
        }
        piece.clear();
    };
    while (made < notes || heldcount > 0) {
        // The previous chord ends where the next begins.
        for (uint64_t i = 0; i < heldcount; ++i) {
            putvlq(piece, i == 0 ? spacing : 0);
            if (g.plain) {
                piece.push_back(off);
                piece.push_back(held[i]);
                piece.push_back(64);
            } else {
                piece.push_back(held[i]);
                piece.push_back(0);
            }
        }
        const bool ended = heldcount > 0;
        heldcount = 0;
        const uint64_t count = notes - made < g.chord ? notes - made : g.chord;
        root = 21 + (root - 21 + 1 + nextrandom(state) % 11) % 80;
        for (uint64_t i = 0; i < count; ++i) {
            const uint8_t key = chordkey(g, root, i);
            bool again = false;
            for (uint64_t j = 0; j < heldcount; ++j) again = again || held[j] == key;
            if (again) continue;
            held[heldcount++] = key;
            putvlq(piece, i == 0 && !ended ? (first ? 0 : spacing) : 0);
            if (g.plain || (first && i == 0)) piece.push_back(on);
            piece.push_back(key);
            piece.push_back(static_cast<uint8_t>(40 + nextrandom(state) % 88));
        }
        made += count;
        first = false;
        if (piece.size() > (1 << 20) - 4096) flush();
    }
    // End of track.
    piece.push_back(0);
    piece.push_back(0xFF);
    piece.push_back(0x2F);
    piece.push_back(0);
    flush();
    return written;
}

// A note track whose notes are held for their own random times: the chords
// start every spacing ticks, and the note-offs come in tick order between
// them.
uint64_t writeheldtrack(const generator& g, uint64_t track, uint64_t notes, uint64_t spacing, std::FILE* file,
                        bool dry) {
    std::vector<uint8_t> piece;
    piece.reserve(1 << 20);
    uint64_t written = 0;
    uint64_t state = g.seed * 0x9E3779B97F4A7C15ull + track;
    const uint8_t channel = static_cast<uint8_t>(track % 15 < 9 ? track % 15 : track % 15 + 1);  // never 10
    const uint8_t on = static_cast<uint8_t>(0x90 | channel);
    const uint8_t off = static_cast<uint8_t>(0x80 | channel);
    auto flush = [&]() {
        written += piece.size();
        if (!dry && !writeall(file, piece)) {
            std::perror("kravik-blackmidi");
            std::exit(1);
        }
        piece.clear();
    };
    // Pending note-offs, earliest first: (tick, key).
    std::priority_queue<std::pair<uint64_t, uint8_t>, std::vector<std::pair<uint64_t, uint8_t>>,
                        std::greater<std::pair<uint64_t, uint8_t>>>
        offs;
    bool sounding[128] = {};
    uint64_t now = 0;  // tick of the last event written
    bool first = true;
    auto put = [&](uint64_t tick, uint8_t status, uint8_t key, uint8_t velocity) {
        putvlq(piece, tick - now);
        now = tick;
        if (g.plain || first) piece.push_back(status);
        first = false;
        piece.push_back(key);
        piece.push_back(velocity);
    };
    uint64_t root = 21 + nextrandom(state) % 60;
    uint64_t made = 0;
    uint64_t chordtick = 0;
    while (made < notes || !offs.empty()) {
        const bool chord = made < notes;
        while (!offs.empty() && (!chord || offs.top().first <= chordtick)) {
            const auto [tick, key] = offs.top();
            offs.pop();
            if (g.plain) {
                put(tick, off, key, 64);
            } else {
                put(tick, on, key, 0);
            }
            sounding[key] = false;
        }
        if (!chord) break;
        const uint64_t count = notes - made < g.chord ? notes - made : g.chord;
        root = 21 + (root - 21 + 1 + nextrandom(state) % 11) % 80;
        for (uint64_t i = 0; i < count; ++i) {
            uint8_t key = chordkey(g, root, i);
            while (sounding[key]) key = static_cast<uint8_t>(key == 108 ? 21 : key + 1);
            sounding[key] = true;
            put(chordtick, on, key, static_cast<uint8_t>(40 + nextrandom(state) % 88));
            offs.push({chordtick + g.holdfrom + nextrandom(state) % (g.holdto - g.holdfrom + 1), key});
        }
        made += count;
        chordtick += spacing;
        if (piece.size() > (1 << 20) - 4096) flush();
    }
    putvlq(piece, 0);
    piece.insert(piece.end(), {0xFF, 0x2F, 0x00});
    flush();
    return written;
}

// A length in seconds at the first tempo, in ticks.
bool parseseconds(const char* text, uint64_t& ticks) {
    char* end = nullptr;
    const double seconds = std::strtod(text, &end);
    if (end == text || !(seconds > 0)) return false;
    ticks = static_cast<uint64_t>(seconds * 1e6 / firsttempo * ticksperquarter);
    return ticks > 0;
}

bool parsenumber(const char* text, uint64_t& value) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (end == text || *end != 0) return false;
    value = v;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    generator g;
    const char* out = nullptr;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasvalue = i + 1 < argc;
        bool ok = true;
        if (a == "--notes" && hasvalue) {
            ok = parsenumber(argv[++i], g.notes);
        } else if (a == "--tracks" && hasvalue) {
            ok = parsenumber(argv[++i], g.tracks) && g.tracks > 0;
        } else if (a == "--chord" && hasvalue) {
            ok = parsenumber(argv[++i], g.chord) && g.chord > 0 && g.chord <= 88;
        } else if (a == "--seconds" && hasvalue) {
            g.seconds = std::atof(argv[++i]);
            ok = g.seconds > 0;
        } else if (a == "--tempos" && hasvalue) {
            ok = parsenumber(argv[++i], g.tempos);
        } else if (a == "--seed" && hasvalue) {
            ok = parsenumber(argv[++i], g.seed);
        } else if (a == "--hold" && hasvalue) {
            const std::string range = argv[++i];
            const size_t colon = range.find(':');
            ok = colon != std::string::npos && parseseconds(range.substr(0, colon).c_str(), g.holdfrom) &&
                 parseseconds(range.substr(colon + 1).c_str(), g.holdto) && g.holdfrom <= g.holdto;
        } else if (a == "--plain") {
            g.plain = true;
        } else if (a[0] != '-' && !out) {
            out = argv[i];
        } else {
            ok = false;
        }
        if (!ok) out = nullptr, i = argc;
    }
    if (!out) {
        std::fprintf(stderr,
                     "usage: kravik-blackmidi [--notes N] [--tracks T] [--chord C] [--seconds S] [--tempos K] "
                     "[--plain] [--seed X] [--hold A:B] OUT.mid\n");
        return 2;
    }
    std::FILE* file = std::fopen(out, "wb");
    if (!file) {
        std::perror(out);
        return 1;
    }

    // Chords per track and the ticks between them, so that the song lasts
    // about the given seconds at the first tempo.
    const uint64_t pertrack = (g.notes + g.tracks - 1) / g.tracks;
    const uint64_t chords = (pertrack + g.chord - 1) / g.chord;
    const double totalticks = g.seconds * 1e6 / firsttempo * ticksperquarter;
    uint64_t spacing = static_cast<uint64_t>(totalticks / static_cast<double>(chords > 0 ? chords : 1));
    if (spacing == 0) spacing = 1;

    std::vector<uint8_t> head;
    head.insert(head.end(), {'M', 'T', 'h', 'd'});
    putbe(head, 6, 4);
    putbe(head, 1, 2);
    putbe(head, g.tracks + 1 > 0xFFFF ? 0xFFFF : g.tracks + 1, 2);
    putbe(head, ticksperquarter, 2);

    // The tempo track: the first tempo, then changes between 0.8 and 1.25
    // times it, evenly spread over the song.
    std::vector<uint8_t> tempo;
    uint64_t state = g.seed;
    const uint64_t songticks = chords * spacing;
    const uint64_t every = g.tempos > 0 ? songticks / (g.tempos + 1) : 0;
    for (uint64_t i = 0; i <= g.tempos; ++i) {
        const uint32_t t = i == 0 ? firsttempo : static_cast<uint32_t>(400000 + nextrandom(state) % 225000);
        putvlq(tempo, i == 0 ? 0 : every);
        tempo.insert(tempo.end(), {0xFF, 0x51, 0x03});
        putbe(tempo, t, 3);
    }
    tempo.insert(tempo.end(), {0x00, 0xFF, 0x2F, 0x00});
    head.insert(head.end(), {'M', 'T', 'r', 'k'});
    putbe(head, tempo.size(), 4);
    head.insert(head.end(), tempo.begin(), tempo.end());
    if (!writeall(file, head)) {
        std::perror(out);
        return 1;
    }

    uint64_t left = g.notes;
    for (uint64_t track = 0; track < g.tracks; ++track) {
        const uint64_t notes = left < pertrack ? left : pertrack;
        left -= notes;
        auto write = g.holdto > 0 ? writeheldtrack : writetrack;
        const uint64_t length = write(g, track, notes, spacing, nullptr, true);
        if (length > 0xFFFFFFFFull) {
            std::fprintf(stderr, "kravik-blackmidi: a track of %" PRIu64 " bytes: use more tracks\n", length);
            return 1;
        }
        std::vector<uint8_t> header = {'M', 'T', 'r', 'k'};
        putbe(header, length, 4);
        if (!writeall(file, header)) {
            std::perror(out);
            return 1;
        }
        write(g, track, notes, spacing, file, false);
    }
    if (std::fclose(file) != 0) {
        std::perror(out);
        return 1;
    }
    return 0;
}
