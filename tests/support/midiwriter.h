// Builds Standard MIDI File bytes in memory for tests and benchmarks, and
// for the song of the icon (packaging/icongen.cpp).
//
//   miditrack t;
//   tempo(t, 0, 500000);
//   noteon(t, 0, 0, 60, 100);
//   noteoff(t, 480, 0, 60);
//   endtrack(t, 0);
//   std::vector<uint8_t> file = midifile(480, {t});
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

using midibytes = std::vector<uint8_t>;

// The data of one track chunk, events appended in order.
struct miditrack {
    midibytes bytes;
};

inline void putvlq(midibytes& out, uint64_t value) {
    uint8_t groups[10];
    int n = 0;
    do {
        groups[n++] = value & 0x7F;
        value >>= 7;
    } while (value != 0);
    while (n > 1) out.push_back(groups[--n] | 0x80);
    out.push_back(groups[0]);
}

inline void putbe(midibytes& out, uint64_t value, int bytes) {
    for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A delta time followed by raw event bytes (a status byte may be left out
// to use running status).
inline void event(miditrack& t, uint64_t delta, std::initializer_list<uint8_t> bytes) {
    putvlq(t.bytes, delta);
    t.bytes.insert(t.bytes.end(), bytes.begin(), bytes.end());
}

inline void noteon(miditrack& t, uint64_t delta, int channel, int key, int velocity) {
    event(t, delta, {static_cast<uint8_t>(0x90 | channel), static_cast<uint8_t>(key), static_cast<uint8_t>(velocity)});
}

inline void noteoff(miditrack& t, uint64_t delta, int channel, int key) {
    event(t, delta, {static_cast<uint8_t>(0x80 | channel), static_cast<uint8_t>(key), 64});
}

// A meta event with its length written as a variable-length quantity.
inline void meta(miditrack& t, uint64_t delta, uint8_t type, const midibytes& data) {
    putvlq(t.bytes, delta);
    t.bytes.push_back(0xFF);
    t.bytes.push_back(type);
    putvlq(t.bytes, data.size());
    t.bytes.insert(t.bytes.end(), data.begin(), data.end());
}

inline void tempo(miditrack& t, uint64_t delta, uint32_t microseconds) {
    meta(t, delta, 0x51,
         {static_cast<uint8_t>(microseconds >> 16), static_cast<uint8_t>(microseconds >> 8),
          static_cast<uint8_t>(microseconds)});
}

inline void endtrack(miditrack& t, uint64_t delta) { meta(t, delta, 0x2F, {}); }

// A chunk: four type characters, the big-endian length, the data. The
// length field may be given to differ from the data's size.
inline midibytes chunk(const char* type, const midibytes& data, int64_t length = -1) {
    midibytes out(type, type + 4);
    putbe(out, length < 0 ? data.size() : static_cast<uint64_t>(length), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

inline midibytes headerchunk(uint16_t ticksperquarter, uint16_t format = 1, uint16_t tracks = 1) {
    midibytes data;
    putbe(data, format, 2);
    putbe(data, tracks, 2);
    putbe(data, ticksperquarter, 2);
    return chunk("MThd", data);
}

inline void append(midibytes& out, const midibytes& more) { out.insert(out.end(), more.begin(), more.end()); }

// A whole file: the header chunk, then one track chunk per track.
inline midibytes midifile(uint16_t ticksperquarter, std::initializer_list<miditrack> tracks) {
    midibytes out = headerchunk(ticksperquarter, tracks.size() > 1 ? 1 : 0, static_cast<uint16_t>(tracks.size()));
    for (const miditrack& t : tracks) append(out, chunk("MTrk", t.bytes));
    return out;
}
