/*
 * Turns a memory size typed as text into bytes, settles how much memory a song may take, and words
 * sizes and limits for messages. A size that parsememorysize accepts has the form songroom takes,
 * which weighs it against the room memoryroomfor reports; roomtext then words such a result
 * through sizetext. Text that parsememorysize rejects can be quoted back by memorysizerefusal. No
 * state is kept between calls.
 */
#include "song/memory.h"

#include <cmath>
#include <cstdio>

memoryroom songroom(uint64_t given, int32_t threads) {
    memoryroom room = memoryroomfor(threads);
    // A given size of 0 means none. Another replaces the room found only if that has no limit or
    // more bytes left: with 4 GiB left, 2 GiB takes over and 8 GiB changes nothing.
    if (given != 0 && (room.limit == 0 || given < room.bytes)) {
        room.bytes = room.limit = given;
        room.bound = boundgiven;
    }
    // Under a limit, an exhausted room leaves here as 1 byte, never 0.
    if (room.limit != 0 && room.bytes == 0) room.bytes = 1;
    return room;
}

std::string sizetext(uint64_t bytes, bool up) {
    const bool gib = bytes >= (uint64_t(1) << 30);
    const double unit = gib ? 1073741824.0 : 1048576.0;
    // Hundredths of the unit, rounded the way asked; within a ten-thousandth
    // of a hundredth (about 1 KiB in GiB) of a whole one, that one: the
    // browser's 2^31 - 1 bytes are 2 GiB.
    const double hundredths = static_cast<double>(bytes) / unit * 100.0;
    const double rounded = up ? std::ceil(hundredths - 1e-4) : std::floor(hundredths + 1e-4);
    const unsigned long long whole = static_cast<unsigned long long>(rounded) / 100;
    const unsigned long long part = static_cast<unsigned long long>(rounded) % 100;
    char text[64];
    // Trailing zeros are dropped: 200 hundredths read "2", 150 read "1.5" and 205 read "2.05".
    if (part == 0) {
        std::snprintf(text, sizeof text, "%llu", whole);
    } else if (part % 10 == 0) {
        std::snprintf(text, sizeof text, "%llu.%llu", whole, part / 10);
    } else {
        std::snprintf(text, sizeof text, "%llu.%02llu", whole, part);
    }
    return std::string(text) + (gib ? " GiB" : " MiB");
}

std::string roomtext(const memoryroom& room) {
    const std::string left = "the " + sizetext(room.bytes, false);
    const std::string limit = sizetext(room.limit, false);
    switch (room.bound) {
        case boundaddress: return left + " of address space left within the process's limit of " + limit;
        case bounddata: return left + " left within the process's data segment limit of " + limit;
        case boundcontainer: return left + " left within the container's memory limit of " + limit;
        case boundjob: return left + " left within the job object's memory limit of " + limit;
        case boundpage: return left + " the page may take";
        case boundgiven: return left + " that --memory allows";
        default: return left + " of physical memory";
    }
}

// Takes digits, an optional fraction, a unit letter and an optional "B" or "iB": "1.5GiB" gives
// 1610612736, while "512", ".5G" and "2.G" are refused. bytes is written only on success.
bool parsememorysize(const std::string& text, uint64_t& bytes) {
    size_t i = 0;
    double value = 0;
    bool digits = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        value = value * 10 + (text[i++] - '0');
        digits = true;
        if (value > 1e30) return false;
    }
    if (i < text.size() && text[i] == '.') {
        ++i;
        double place = 0.1;
        bool fraction = false;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            value += place * (text[i++] - '0');
            place /= 10;
            fraction = true;
        }
        if (!fraction) return false;
    }
    if (!digits || i == text.size()) return false;
    int shift = 0;
    switch (text[i]) {
        case 'K':
        case 'k': shift = 10; break;
        case 'M':
        case 'm': shift = 20; break;
        case 'G':
        case 'g': shift = 30; break;
        case 'T':
        case 't': shift = 40; break;
        default: return false;
    }
    const std::string rest = text.substr(i + 1);
    if (!rest.empty() && rest != "B" && rest != "iB") return false;
    const double size = std::floor(value * std::ldexp(1.0, shift));
    // Checked before the cast, because converting a double beyond uint64_t's range is undefined.
    // "1024K" just passes; "1023K" does not.
    if (size < 1048576.0 || size > std::ldexp(1.0, 62)) return false;
    bytes = static_cast<uint64_t>(size);
    return true;
}

std::string memorysizerefusal(const std::string& text) {
    return "--memory '" + text +
           "' refused: it must be a size of at least 1M such as 512M, 2G or 1.5GiB (K, M, G, T: powers of 1024)";
}
