// Writes the files the SoundFont test renders into a folder:
//
//   fontfixtures FOLDER
//
//   tempo.mid      a piano melody and sustained string chords under a tempo
//                  that changes on every beat (48 changes)
//   drums.mid      drums on channel 10 with eight other programs: bends,
//                  volume, pan and the sustain pedal, the tempo changing
//   drumsonly.mid  notes on channel 10 only
//   nonotes.mid    tempo events and a program change, no note
//   sine.mid       a melody for the one-instrument font
//   sine.sf2       a SoundFont of one instrument (tests/support/sf2writer.h)
#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/midiwriter.h"
#include "tests/support/sf2writer.h"

namespace {

bool save(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && ok;
}

void program(miditrack& t, uint64_t delta, int channel, int number) {
    event(t, delta, {static_cast<uint8_t>(0xC0 | channel), static_cast<uint8_t>(number)});
}

void controller(miditrack& t, uint64_t delta, int channel, int number, int value) {
    event(t, delta, {static_cast<uint8_t>(0xB0 | channel), static_cast<uint8_t>(number), static_cast<uint8_t>(value)});
}

void bend(miditrack& t, uint64_t delta, int channel, int value) {
    event(t, delta,
          {static_cast<uint8_t>(0xE0 | channel), static_cast<uint8_t>(value & 0x7F), static_cast<uint8_t>(value >> 7)});
}

// A tempo track: a change every beat of 480 ticks, beats tempo changes.
// Every tempo is a multiple of 16 ms a quarter, so that the songs' events,
// all on multiples of 120 ticks, fall on whole multiples of 4 ms: 192
// samples, three of the 64-sample blocks on which FluidSynth's own renderer
// starts its events. Between those blocks its player rounds an event to
// the block and to the millisecond, and its render then differs from
// an exact one by the notes' phases against each other, which the
// envelopes of overlapping notes show.
miditrack tempotrack(int beats) {
    static const uint32_t tempos[] = {496000, 352000, 624000, 416000, 288000, 704000, 448000, 528000};
    miditrack t;
    for (int i = 0; i < beats; ++i) tempo(t, i == 0 ? 0 : 480, tempos[i % 8] + 16000u * static_cast<uint32_t>(i % 5));
    endtrack(t, 480);
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fputs("usage: fontfixtures FOLDER\n", stderr);
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;

    {
        miditrack piano, strings;
        program(piano, 0, 0, 0);
        static const int melody[] = {64, 63, 64, 63, 64, 59, 62, 60, 57, 60, 64, 69, 71, 64, 68, 71};
        for (int i = 0; i < 96; ++i) {
            const int key = melody[i % 16] + (i / 32) * 2;
            noteon(piano, 0, 0, key, 60 + (i * 7) % 60);
            if (i % 4 == 0) noteon(piano, 0, 0, key - 12, 70);
            const int length = i % 3 == 2 ? 240 : 120;
            noteoff(piano, length, 0, key);
            if (i % 4 == 0) noteoff(piano, 0, 0, key - 12);
            event(piano, 240 - length, {0xFF, 0x01, 0x00});  // an empty text event keeps the beat
        }
        endtrack(piano, 0);
        program(strings, 0, 1, 48);
        for (int bar = 0; bar < 12; ++bar) {
            controller(strings, 0, 1, 64, 127);
            const int root = 48 + (bar * 5) % 12;
            for (int k : {0, 4, 7}) noteon(strings, 0, 1, root + k, 80);
            noteoff(strings, 1440, 1, root);
            noteoff(strings, 0, 1, root + 4);
            noteoff(strings, 0, 1, root + 7);
            controller(strings, 480, 1, 64, 0);
        }
        endtrack(strings, 0);
        ok = ok && save(dir + "/tempo.mid", midifile(480, {tempotrack(48), piano, strings}));
    }
    {
        miditrack drums, band;
        static const int programs[] = {0, 24, 32, 40, 56, 65, 73, 80};
        for (int c = 0; c < 8; ++c) {
            program(band, 0, c, programs[c]);
            controller(band, 0, c, 7, 90 + c * 4);
            controller(band, 0, c, 10, 16 * c);
        }
        for (int beat = 0; beat < 32; ++beat) {
            noteon(drums, beat == 0 ? 0 : 240, 9, beat % 2 ? 38 : 36, 110);
            noteon(drums, 0, 9, 42, 70);
            noteoff(drums, 120, 9, beat % 2 ? 38 : 36);
            noteoff(drums, 0, 9, 42);
            noteon(drums, 0, 9, 42, 50);
            noteoff(drums, 120, 9, 42);
            const int c = beat % 8;
            const int key = 55 + (beat * 3) % 14;
            if (c == 3) controller(band, 0, c, 64, 127);
            noteon(band, 0, c, key, 90);
            // Every beat of the band lasts 480 ticks, as the drums' does.
            if (c == 2) {
                for (int b = 1; b <= 2; ++b) bend(band, 120, c, 8192 + b * 1500);
                noteoff(band, 240, c, key);
                bend(band, 0, c, 8192);
            } else {
                noteoff(band, 480, c, key);
            }
            if (c == 3) controller(band, 0, c, 64, 0);
        }
        endtrack(drums, 0);
        endtrack(band, 0);
        ok = ok && save(dir + "/drums.mid", midifile(480, {tempotrack(24), drums, band}));
    }
    {
        miditrack drums;
        for (int i = 0; i < 24; ++i) {
            noteon(drums, i == 0 ? 0 : 120, 9, 35 + (i * 5) % 20, 100);
            noteoff(drums, 120, 9, 35 + (i * 5) % 20);
        }
        endtrack(drums, 0);
        ok = ok && save(dir + "/drumsonly.mid", midifile(480, {tempotrack(12), drums}));
    }
    {
        miditrack t;
        program(t, 0, 0, 5);
        endtrack(t, 1920);
        ok = ok && save(dir + "/nonotes.mid", midifile(480, {tempotrack(4), t}));
    }
    {
        miditrack t;
        for (int i = 0; i < 40; ++i) {
            const int key = 57 + (i * 7) % 24;
            noteon(t, i == 0 ? 0 : 120, 0, key, 40 + (i * 11) % 80);
            noteoff(t, 120, 0, key);
        }
        endtrack(t, 0);
        ok = ok && save(dir + "/sine.mid", midifile(480, {tempotrack(30), t}));
    }
    ok = ok && save(dir + "/sine.sf2", sf2::onesine());
    if (!ok) {
        std::fprintf(stderr, "fontfixtures: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
