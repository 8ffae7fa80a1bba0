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

static void put64(uint8_t* at, uint64_t v) {
    put32(at, static_cast<uint32_t>(v));
    put32(at + 4, static_cast<uint32_t>(v >> 32));
}

// The format chunk: 16-bit mono PCM at 48000 Hz.
static void formatchunk(uint8_t* at) {
    std::memcpy(at, "fmt ", 4);
    put32(at + 4, 16);
    put16(at + 8, 1);   // PCM
    put16(at + 10, 1);  // mono
    put32(at + 12, 48000);
    put32(at + 16, 96000);
    put16(at + 20, 2);
    put16(at + 22, 16);
}

size_t wavheader(uint64_t n, uint8_t* header) {
    const uint64_t data = 2 * n;
    if (data <= maxriffdata) {
        std::memcpy(header, "RIFF", 4);
        put32(header + 4, static_cast<uint32_t>(36 + data));
        std::memcpy(header + 8, "WAVE", 4);
        formatchunk(header + 12);
        std::memcpy(header + 36, "data", 4);
        put32(header + 40, static_cast<uint32_t>(data));
        return riffheaderbytes;
    }
    // RF64: the 32-bit sizes say "see ds64", which holds them in 64 bits.
    std::memcpy(header, "RF64", 4);
    put32(header + 4, 0xFFFFFFFFu);
    std::memcpy(header + 8, "WAVE", 4);
    std::memcpy(header + 12, "ds64", 4);
    put32(header + 16, 28);
    put64(header + 20, rf64headerbytes - 8 + data);  // RIFF size
    put64(header + 28, data);                        // data size
    put64(header + 36, n);                           // sample count
    put32(header + 44, 0);                           // no table of other sizes
    formatchunk(header + 48);
    std::memcpy(header + 72, "data", 4);
    put32(header + 76, 0xFFFFFFFFu);
    return rf64headerbytes;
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

bool writewavstream(std::FILE* file) {
    const uint64_t total = songsamplecount();
    uint8_t header[rf64headerbytes];
    const size_t length = wavheader(total, header);
    if (std::fwrite(header, 1, length, file) != length) return false;
    constexpr uint64_t piece = 32768;
    std::vector<uint8_t> bytes(2 * piece);
    for (uint64_t at = 0; at < total; at += piece) {
        // A stop signal ends the export between blocks.
        if (outputstop.load() != 0) return false;
        const size_t count = static_cast<size_t>(total - at < piece ? total - at : piece);
        songsamples16le(at, count, bytes.data());
        if (std::fwrite(bytes.data(), 1, 2 * count, file) != 2 * count) return false;
    }
    return true;
}

static bool writesamples(std::FILE* file, void*) { return writewavstream(file); }

bool writewav(const char* path) { return writefileatomic(path, writesamples, nullptr); }
