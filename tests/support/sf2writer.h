// Builds a SoundFont 2 file in memory for tests: one preset (bank 0,
// program 0) of one instrument, one looped sample of a sine wave at 440 Hz
// (key 69), 100 samples a period at 44000 Hz, sounding at once and
// holding while the key is down.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace sf2 {

using bytes = std::vector<uint8_t>;

// n bytes of v, low byte first (zeros past its eight).
inline void le(bytes& out, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
}

// A name field of n bytes, zero padded.
inline void name(bytes& out, const char* text, size_t n) {
    const size_t length = std::strlen(text);
    for (size_t i = 0; i < n; ++i) out.push_back(i < length ? static_cast<uint8_t>(text[i]) : 0);
}

inline bytes chunk(const char* id, const bytes& data) {
    bytes out(id, id + 4);
    le(out, data.size(), 4);
    out.insert(out.end(), data.begin(), data.end());
    if (data.size() % 2) out.push_back(0);
    return out;
}

inline bytes list(const char* type, const std::vector<bytes>& chunks) {
    bytes data(type, type + 4);
    for (const bytes& c : chunks) data.insert(data.end(), c.begin(), c.end());
    return chunk("LIST", data);
}

inline bytes onesine() {
    constexpr uint32_t period = 100, periods = 20, length = period * periods;
    bytes samples;
    for (uint32_t i = 0; i < length; ++i) {
        const double v = std::sin(2 * 3.14159265358979323846 * i / period) * 16000.0;
        le(samples, static_cast<uint16_t>(static_cast<int16_t>(std::lround(v))), 2);
    }
    for (int i = 0; i < 46; ++i) le(samples, 0, 2);  // the zeros every sample ends with

    bytes ifil, isng, inam;
    le(ifil, 2, 2);
    le(ifil, 1, 2);
    name(isng, "EMU8000", 8);
    name(inam, "one sine", 10);

    bytes phdr;
    name(phdr, "Sine", 20);
    le(phdr, 0, 2);  // program
    le(phdr, 0, 2);  // bank
    le(phdr, 0, 2);  // first bag
    le(phdr, 0, 12);
    name(phdr, "EOP", 20);
    le(phdr, 0, 4);
    le(phdr, 1, 2);
    le(phdr, 0, 12);
    bytes pbag;
    le(pbag, 0, 2), le(pbag, 0, 2);
    le(pbag, 1, 2), le(pbag, 0, 2);
    bytes pmod(10, 0);
    bytes pgen;
    le(pgen, 41, 2), le(pgen, 0, 2);  // instrument 0
    le(pgen, 0, 4);
    bytes inst;
    name(inst, "Sine", 20);
    le(inst, 0, 2);
    name(inst, "EOI", 20);
    le(inst, 1, 2);
    bytes ibag;
    le(ibag, 0, 2), le(ibag, 0, 2);
    le(ibag, 2, 2), le(ibag, 0, 2);
    bytes imod(10, 0);
    bytes igen;
    le(igen, 54, 2), le(igen, 1, 2);  // looped
    le(igen, 53, 2), le(igen, 0, 2);  // sample 0
    le(igen, 0, 4);
    bytes shdr;
    name(shdr, "sine", 20);
    le(shdr, 0, 4);
    le(shdr, length, 4);
    le(shdr, 0, 4);
    le(shdr, length, 4);
    le(shdr, 44000, 4);
    shdr.push_back(69);
    shdr.push_back(0);
    le(shdr, 0, 2);
    le(shdr, 1, 2);  // mono
    name(shdr, "EOS", 20);
    le(shdr, 0, 26);

    bytes body{'s', 'f', 'b', 'k'};
    for (const bytes& part : {list("INFO", {chunk("ifil", ifil), chunk("isng", isng), chunk("INAM", inam)}),
                              list("sdta", {chunk("smpl", samples)}),
                              list("pdta", {chunk("phdr", phdr), chunk("pbag", pbag), chunk("pmod", pmod),
                                            chunk("pgen", pgen), chunk("inst", inst), chunk("ibag", ibag),
                                            chunk("imod", imod), chunk("igen", igen), chunk("shdr", shdr)})}) {
        body.insert(body.end(), part.begin(), part.end());
    }
    return chunk("RIFF", body);
}

}  // namespace sf2
