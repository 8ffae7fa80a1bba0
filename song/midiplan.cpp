// Planning a read: the chunk headers, one track chunk at a time.
#include "song/midiplan.h"

#include <algorithm>
#include <cstring>

#include "core/fileio.h"

// Walks a MIDI file's chunk headers and hands out one track chunk per call of next, without
// decoding events. next keeps its place in loaded and carries the time division to later tracks;
// fetch serves its reads from memory or a window on the file, and opentrack points a decoder's
// cursor at the planned bytes.
bool planner::fetch(std::FILE* file, uint64_t offset, uint8_t* out, size_t n) {
    if (src->memory) return readat(*src, file, offset, out, n);
    // A read that crosses the window's end refills from its own offset: 8 bytes at 65530 do not
    // fit a window over 0 to 65536. The length starts at 0, so the first read fills it.
    if (offset < windowbase || offset + n > windowbase + windowlength) {
        // A new stretch from offset on, as much as the window holds.
        if (window.empty()) window.resize(static_cast<size_t>(planwindow));
        const uint64_t length = std::min<uint64_t>(window.size(), src->size - offset);
        if (length < n || !seekfile(file, offset) || std::fread(window.data(), 1, length, file) != length) {
            failed = true;
            return false;
        }
        windowbase = offset;
        windowlength = length;
    }
    std::memcpy(out, window.data() + (offset - windowbase), n);
    return true;
}

bool planner::next(std::FILE* file, plannedtrack& out) {
    const uint64_t size = src->size;
    while (!done) {
        // A skipped chunk may claim more than the file holds, so loaded is compared first; the
        // subtraction would wrap.
        if (loaded >= size || size - loaded < 8) break;
        uint8_t head[8];
        if (!fetch(file, loaded, head, 8)) break;
        const uint64_t D = loaded + 8;
        // Big-endian: bytes 0, 0, 1, 2 give 258.
        const uint64_t length =
            (uint64_t(head[4]) << 24) | (uint64_t(head[5]) << 16) | (uint64_t(head[6]) << 8) | uint64_t(head[7]);
        // A header chunk of another length is skipped like an unknown chunk and sets no division.
        if (std::memcmp(head, "MThd", 4) == 0 && length == 6) {
            if (size - D < 6) {
                loaded = D;
                break;
            }
            uint8_t data[6];
            if (!fetch(file, D, data, 6)) break;
            ticksperquarter = static_cast<uint16_t>((data[4] << 8) | data[5]);
            loaded = D + 6;
        } else if (std::memcmp(head, "MTrk", 4) == 0) {
            if (ticksperquarter == 0) {
                result = exitnotplayable;
                char text[linesize];
                formatline(text, sizeof text,
                           "kravik: %s: not a playable MIDI file: track at offset %llu comes before a header chunk "
                           "that gives the time division\n",
                           sourcename, static_cast<unsigned long long>(loaded));
                line = text;
                loaded = D;
                break;
            }
            out.D = D;
            // With 300 bytes left, a claimed length of 1000 becomes 300, and the next call ends
            // the walk.
            out.L = length < size - D ? length : size - D;
            out.ticksperquarter = ticksperquarter;
            out.first = tracks == 0;
            out.number = tracks;
            out.bytes.clear();
            if (!src->memory && out.L <= smalltrack) {
                out.bytes.resize(static_cast<size_t>(out.L));
                if (out.L > 0 && !fetch(file, D, out.bytes.data(), out.bytes.size())) break;
            }
            loaded = D + out.L;
            tracks += 1;
            return true;
        } else {
            loaded = D + length;
        }
    }
    // Every break ends the walk for good; later calls read nothing.
    done = true;
    return false;
}

void opentrack(trackcursor& c, const midisource& src, const plannedtrack& plan, uint64_t from, uint64_t window) {
    c.src = &src;
    c.next_ = from;
    c.last = plan.D + plan.L;
    if (src.memory) {
        c.bytes = src.memory + plan.D;
        c.bytesoffset = plan.D;
    } else if (!plan.bytes.empty()) {
        // Borrowed from plan, which must keep these bytes while the cursor reads them.
        c.bytes = plan.bytes.data();
        c.bytesoffset = plan.D;
    } else {
        c.windowsize = static_cast<size_t>(std::min<uint64_t>(plan.L, window));
        c.window.reset(new uint8_t[c.windowsize]);
    }
}
