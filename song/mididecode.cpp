// Decoding MIDI tracks: the stream's reads and the track cursor's windows.
#include "song/mididecode.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstring>

#include "core/fileio.h"

const char* sourcename = "";

// A message longer than size - 1 characters is cut there and still ends in a null.
void formatline(char* line, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, size, format, args);
    va_end(args);
}

namespace {

uint64_t streamoffset(const midistream& s) { return s.base + static_cast<uint64_t>(s.cur - s.begin); }

// The read buffer's first byte, as the reads so far left it.
void settlehead(midistream& s) {
    const uint64_t offset = streamoffset(s);
    if (offset != s.headoffset) {
        // A changed offset means a byte was consumed since, and it lies just before cur. This
        // holds because refill is called only after settling or with a byte taken straight after
        // it.
        s.head[0] = s.cur[-1];
        s.headoffset = offset;
    }
}

}  // namespace

bool refill(midistream& s) {
    // A stream in memory has no file: its window is all there is, so running dry is the end.
    if (s.ateof || !s.file) {
        s.ateof = true;
        return false;
    }
    const size_t n = std::fread(s.window.data(), 1, s.window.size(), s.file);
    if (n == 0) {
        if (std::ferror(s.file)) {
            s.failed = true;
            s.error = errno;
        }
        s.ateof = true;
        return false;
    }
    // Must precede the new pointers, as it adds the length of the old window. A refill that fails
    // leaves the window alone, so settlehead can still reach the last byte.
    s.base += static_cast<uint64_t>(s.end - s.begin);
    s.begin = s.cur = s.window.data();
    s.end = s.begin + n;
    return true;
}

uint8_t slowbyte(midistream& s) {
    if (refill(s)) return *s.cur++;
    // Past the end the same byte comes back on each call and nothing is consumed.
    settlehead(s);
    return s.head[0];
}

void readhead(midistream& s, int n) {
    settlehead(s);
    int got = 0;
    while (got < n) {
        // A short read leaves the rest of head as it was: with 3 bytes left and n = 8, head[3] to
        // head[7] keep their old values.
        if (s.cur == s.end && !refill(s)) break;
        s.head[got++] = *s.cur++;
    }
    // Marks head[0] as current; otherwise settlehead would replace it with the last byte read.
    if (got > 0) s.headoffset = streamoffset(s);
}

// Once the stream has run dry, the remaining blocks deliver nothing, so any
// length is skipped in time bounded by the stream's size.
void skipbytes(midistream& s, uint64_t len) {
    settlehead(s);
    while (len > 0) {
        const uint64_t block = len < blocksize ? len : blocksize;
        uint64_t got = 0;
        while (got < block) {
            if (s.cur == s.end && !refill(s)) {
                if (got > 0) s.headoffset = streamoffset(s);
                return;
            }
            const uint64_t available = static_cast<uint64_t>(s.end - s.cur);
            const uint64_t take = available < block - got ? available : block - got;
            // Each block fills the buffer from its start again, so only its first eight bytes
            // reach head. Skipping 1048579 bytes ends with a block of 3, which replaces head[0] to
            // head[2] alone.
            for (uint64_t i = got; i < 8 && i < got + take; ++i) s.head[i] = s.cur[i - got];
            s.cur += take;
            got += take;
        }
        s.headoffset = streamoffset(s);
        len -= block;
    }
}

bool readat(const midisource& src, std::FILE* file, uint64_t offset, uint8_t* out, size_t n) {
    // Comparing with what is left after offset avoids the overflow that offset + n could have.
    if (offset > src.size || n > src.size - offset) return false;
    if (src.memory) {
        std::memcpy(out, src.memory + offset, n);
        return true;
    }
    if (!seekfile(file, offset)) return false;
    return std::fread(out, 1, n, file) == n;
}

bool trackcursor::load() {
    if (next_ >= last) {
        overran = true;
        // Equal pointers send the next read back here, so next goes on returning 0.
        cur = end = nullptr;
        return false;
    }
    if (bytes) {
        cur = bytes + (next_ - bytesoffset);
        end = bytes + (last - bytesoffset);
        // The whole remainder is one window, so another load means an overrun.
        next_ = last;
        return true;
    }
    const uint64_t n = std::min<uint64_t>(last - next_, windowsize);
    if (!readat(*src, file, next_, window.get(), static_cast<size_t>(n))) {
        failed = true;
        cur = end = nullptr;
        return false;
    }
    cur = window.get();
    end = cur + n;
    next_ += n;
    return true;
}

void trackcursor::skip(uint64_t length) {
    const uint64_t here = static_cast<uint64_t>(end - cur);
    if (length <= here) {
        cur += length;
        return;
    }
    length -= here;
    cur = end;
    if (length > last - next_) {
        overran = true;
        next_ = last;
        return;
    }
    // The window is used up, so the next load starts past the skipped bytes without reading them:
    // with 10 left, skipping 50 moves next_ by 40.
    next_ += length;
}

int64_t trackhorizon(const trackstate& t) {
    int64_t horizon = floorframe(static_cast<double>(t.elapsed) * t.factor);
    for (unsigned word = 0; word < slotcount; word += 8) {
        uint64_t flags;
        std::memcpy(&flags, t.sounding + word, sizeof flags);
        if (flags == 0) continue;
        for (unsigned i = word; i < word + 8; ++i) {
            // Notes with a negative drum are passed over, so they do not hold the horizon back.
            if (t.sounding[i] && t.slots[i].drum >= 0) {
                const int64_t first = floorframe(t.slots[i].start);
                if (first < horizon) horizon = first;
            }
        }
    }
    return horizon;
}
