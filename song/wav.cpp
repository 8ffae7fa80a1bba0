#include "song/wav.h"

#include <bit>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/atomicfile.h"
#include "song/synth.h"

static void put32(uint8_t* at, uint32_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
    at[2] = static_cast<uint8_t>(v >> 16);
    at[3] = static_cast<uint8_t>(v >> 24);
}

static void put16(uint8_t* at, uint16_t v) {
    at[0] = static_cast<uint8_t>(v);
    at[1] = static_cast<uint8_t>(v >> 8);
}

// The 44-byte header of a file of n samples.
static void wavheader(uint64_t n, uint8_t* header) {
    // The size fields are 32-bit and computed in 32-bit arithmetic.
    const uint32_t data = 2u * static_cast<uint32_t>(n);
    std::memcpy(header, "RIFF", 4);
    put32(header + 4, 36u + data);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "fmt ", 4);
    put32(header + 16, 16);
    put16(header + 20, 1);  // PCM
    put16(header + 22, 1);  // mono
    put32(header + 24, 48000);
    put32(header + 28, 96000);
    put16(header + 32, 2);
    put16(header + 34, 16);
    std::memcpy(header + 36, "data", 4);
    put32(header + 40, data);
}

void tosamples16le(const float* in, uint8_t* out, size_t n) {
    // Four samples at a time (one SSE2 register): clamping before the floor gives the same
    // result as clamping after it, and the floor is the truncation moved
    // down by one where truncating rounded up (negative non-integers).
    typedef float vf __attribute__((vector_size(16)));
    typedef int32_t vi __attribute__((vector_size(16)));
    typedef int16_t vs __attribute__((vector_size(8)));
    constexpr size_t W = 4;
    const vf low = vf{} - 32768.0f;
    const vf high = vf{} + 32767.0f;
    size_t i = 0;
    for (; i + W <= n; i += W) {
        vf y;
        std::memcpy(&y, in + i, sizeof y);
        y = y * 32768.0f;
        y = y == y ? y : vf{};  // not a number: silence
        y = y < low ? low : y;
        y = y > high ? high : y;
        vi v = __builtin_convertvector(y, vi);
        v += __builtin_convertvector(v, vf) > y;  // true is -1
        if constexpr (std::endian::native == std::endian::little) {
            const vs narrow = __builtin_convertvector(v, vs);
            std::memcpy(out + 2 * i, &narrow, sizeof narrow);
        } else {
            for (size_t l = 0; l < W; ++l) {
                out[2 * (i + l)] = static_cast<uint8_t>(v[l]);
                out[2 * (i + l) + 1] = static_cast<uint8_t>(v[l] >> 8);
            }
        }
    }
    for (; i < n; ++i) put16(out + 2 * i, static_cast<uint16_t>(tosample16(in[i])));
}

uint64_t songsamplecount() { return songpcmcount; }

void songsamples16le(uint64_t first, size_t count, uint8_t* out) {
    const uint64_t total = songpcmcount;
    const uint64_t available = first < total ? total - first : 0;
    const size_t n = available < count ? static_cast<size_t>(available) : count;
    if constexpr (std::endian::native == std::endian::little) {
        if (n > 0) std::memcpy(out, songpcm + first, 2 * n);
    } else {
        for (size_t i = 0; i < n; ++i) put16(out + 2 * i, static_cast<uint16_t>(songpcm[first + i]));
    }
    std::memset(out + 2 * n, 0, 2 * (count - n));
}

// Writes the header and the converted samples to file, in pieces of a
// fixed size; false when any write fails.
static bool writesamples(std::FILE* file, void*) {
    const uint64_t total = songsamplecount();
    uint8_t header[44];
    wavheader(total, header);
    if (std::fwrite(header, 1, sizeof header, file) != sizeof header) return false;
    constexpr uint64_t piece = 32768;
    std::vector<uint8_t> bytes(2 * piece);
    for (uint64_t at = 0; at < total; at += piece) {
        const size_t count = static_cast<size_t>(total - at < piece ? total - at : piece);
        songsamples16le(at, count, bytes.data());
        if (std::fwrite(bytes.data(), 1, 2 * count, file) != 2 * count) return false;
    }
    return true;
}

bool writewav(const char* path) { return writefileatomic(path, writesamples, nullptr); }
