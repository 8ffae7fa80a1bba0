/*
 * Walks a MIDI file held in memory once, front to back, chunk by chunk and event by event, and
 * hands notes to processNoteEvent as they end. Bytes come through refstream, which keeps what
 * earlier reads left in its buffer, so the order and size of the reads are part of the result. The
 * first track chunk builds the tempo map, and later tracks are timed by it. The song, the division
 * and the tempo map are globals that a call starts afresh: framerate must be set beforehand, and
 * the results taken before the next call.
 */
#include "tests/support/referencereader.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/globals.h"
#include "song/memory.h"
#include "song/midi.h"
#include "song/song.h"

namespace {

// The stream: every read goes into the one read buffer; a read past the end
// delivers nothing and leaves it as it was.
struct refstream {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos = 0;
    uint8_t buffer[8] = {};  // the read buffer's first bytes: all that is ever looked at

    void read(uint64_t n) {
        // The test on pos keeps size - pos from wrapping. A short read replaces only the bytes it
        // gets: with 3 bytes left, read(8) changes buffer[0] to buffer[2] and leaves the other
        // five.
        const uint64_t k = pos < size ? std::min(n, size - pos) : 0;
        for (uint64_t i = 0; i < k && i < 8; ++i) buffer[i] = data[pos + i];
        pos += k;
    }
    uint8_t byte() {
        // Past the end this gives the old buffer[0] again, so a caller cannot tell the end from
        // the value.
        read(1);
        return buffer[0];
    }
    void skip(uint64_t length) {
        // Once the stream has run dry nothing more is delivered.
        while (length > 0 && pos < size) {
            // The block size matters: the first bytes of each block land in buffer, where a later
            // short read can leave them to be looked at.
            const uint64_t block = std::min<uint64_t>(length, 1048576);
            read(block);
            length -= block;
        }
    }
};

// Holds one note per key and channel: a second note-on before the note-off replaces the first,
// which is then never handed on.
struct slot {
    bool sounding = false;
    NoteEvent note{};
};

}  // namespace

int referenceread(const uint8_t* data, size_t size, const memoryroom& room, int32_t threads, const char* name,
                  uint64_t& notes, uint64_t& loaded, std::string& line) {
    const uint64_t memory = room.bytes;
    song = songframes();
    tempoticks.assign(1, 0);
    // Until a tempo event says otherwise, a quarter lasts 333333 microseconds, about 180 quarters
    // a minute. This first entry also keeps the map from being empty, which back() and the index j
    // rely on.
    tempovalues.assign(1, 333333);
    division = 0;
    notes = 0;
    loaded = 0;
    line.clear();
    const double most = memory != 0 ? static_cast<double>(mostframes(memory, threads)) : 1e300;
    refstream s{data, size};
    uint64_t tracks = 0;
    char text[512];
    // Drops the frames built so far; notes, loaded, line and the tempo map stay as they are.
    auto fail = [&](int status) {
        song = songframes();
        return status;
    };

    for (;;) {
        // An unknown chunk's claimed length can take loaded past size, so that is tested first;
        // the subtraction alone would wrap to a huge number.
        if (loaded >= size || size - loaded < 8) break;
        s.read(8);
        uint8_t head[8];
        std::memcpy(head, s.buffer, 8);
        loaded += 8;
        const uint64_t D = loaded;
        const uint64_t length =
            (uint64_t(head[4]) << 24) | (uint64_t(head[5]) << 16) | (uint64_t(head[6]) << 8) | head[7];
        // A header of any other length is passed over like an unknown chunk and leaves division as
        // it was.
        if (std::memcmp(head, "MThd", 4) == 0 && length == 6) {
            if (size - D < 6) break;
            s.read(6);
            // 0x01 0xE0 gives 480. The format and track count before it are not used.
            division = static_cast<uint16_t>((s.buffer[4] << 8) | s.buffer[5]);
            loaded += 6;
            continue;
        }
        if (std::memcmp(head, "MTrk", 4) != 0) {
            loaded = D + length;
            s.skip(length);
            continue;
        }
        // This also catches a header whose division is 0, by which factor would divide.
        if (division == 0) {
            std::snprintf(text, sizeof text,
                          "kravik: %s: not a playable MIDI file: track at offset %llu comes before a header chunk "
                          "that gives the time division\n",
                          name, static_cast<unsigned long long>(D - 8));
            line = text;
            return fail(exitnotplayable);
        }
        const uint64_t L = std::min(length, size - D);
        if (L > 0) {
            // The track, as the format reads it.
            const bool first = tracks == 0;
            // elapsed sums ticks times microseconds per quarter in whole numbers, so no rounding
            // builds up; factor turns it into frames. At 60 frames a second, division 480 and
            // tempo 500000, 480 ticks make 240000000, which gives frame 30.
            const double factor = static_cast<double>(framerate) / (static_cast<double>(division) * 1000000.0);
            std::vector<slot> slots(16 * 128);
            uint64_t p = 0, tick = 0, elapsed = 0;
            size_t j = 0;
            unsigned running = 0;
            auto now = [&]() { return static_cast<double>(elapsed) * factor; };
            // Ends the note of slot i: 0, or the status of a song too long.
            auto endnote = [&](unsigned i) {
                slot& sl = slots[i];
                if (!sl.sounding) return 0;
                sl.sounding = false;
                NoteEvent e = sl.note;
                e.end = now();
                // Notes on channel 9 and notes without length are not held to the limit. The test
                // comes first, so that a note beyond it is not handed on.
                if (e.drum >= 0 && e.start < e.end && e.end > most) {
                    std::snprintf(
                        text, sizeof text,
                        "kravik: %s: the song is too long to load: %llu frames would need %s of memory, "
                        "more than %s\n",
                        name, static_cast<unsigned long long>(std::ceil(e.end)),
                        sizetext(songbytes(static_cast<uint64_t>(std::ceil(e.end)), memory, threads), true).c_str(),
                        roomtext(room).c_str());
                    line = text;
                    return exittoolong;
                }
                notes += processNoteEvent(e);
                return 0;
            };
            for (;;) {
                loaded = D + p;
                const uint64_t top = p;
                uint64_t delta = 0;
                unsigned b;
                bool out = false;
                do {
                    b = s.byte();
                    // The byte is read before the test, so the track's last byte is consumed but
                    // never used as a delta time.
                    if (p + 1 >= L) {
                        out = true;
                        break;
                    }
                    ++p;
                    // 0x83 0x60 gives 3 x 128 + 96 = 480.
                    delta = (delta << 7) | (b & 0x7F);
                } while (b & 0x80);
                // Notes still sounding when a track stops without an end-of-track event are
                // dropped with slots.
                if (out) break;
                // The clock.
                const uint64_t next = tick + delta;
                const size_t n = tempoticks.size();
                // Time is summed piecewise across tempo changes. From tick 240 to 720, with 500000
                // giving way to 250000 at tick 480, it grows by 240 x 500000 + 240 x 250000 =
                // 180000000.
                if (j + 1 < n && next >= tempoticks[j + 1]) {
                    elapsed += (tempoticks[j + 1] - tick) * static_cast<uint64_t>(static_cast<int64_t>(tempovalues[j]));
                    ++j;
                    while (j + 1 < n && next >= tempoticks[j + 1]) {
                        elapsed += (tempoticks[j + 1] - tempoticks[j]) *
                                   static_cast<uint64_t>(static_cast<int64_t>(tempovalues[j]));
                        ++j;
                    }
                    elapsed += (next - tempoticks[j]) * static_cast<uint64_t>(static_cast<int64_t>(tempovalues[j]));
                } else {
                    elapsed += (next - tick) * static_cast<uint64_t>(static_cast<int64_t>(tempovalues[j]));
                }
                tick = next;

                const uint64_t at = p;
                b = s.byte();
                if (p + 1 >= L) break;
                ++p;
                unsigned status = b;
                const bool isrunning = !(b & 0x80);
                // A byte below 0x80 is already the event's first data byte. 0xF0 and 0xFF are kept
                // as running status too, so after a meta event such a byte is taken as the next
                // meta type.
                if (isrunning) {
                    if (running == 0) {
                        std::snprintf(text, sizeof text,
                                      "kravik: %s: not a playable MIDI file: data byte 0x%02X at offset %llu begins an "
                                      "event, but the track has no running status yet\n",
                                      name, b, static_cast<unsigned long long>(D + at));
                        line = text;
                        loaded = D + top;
                        return fail(exitnotplayable);
                    }
                    status = running;
                }
                int result = 0;
                if (status < 0xF0) {
                    running = status;
                    unsigned data1 = b;
                    if (!isrunning) {
                        data1 = s.byte();
                        ++p;
                    }
                    const unsigned kind = status >> 4, channel = status & 15;
                    if (kind != 0xC && kind != 0xD) {
                        if (p >= L) break;
                        const unsigned data2 = s.byte();
                        ++p;
                        // The mask keeps the index within the channel's 128 slots when a data byte
                        // has its top bit set.
                        const unsigned i = channel * 128 + (data1 & 0x7F);
                        if (kind == 0x9 && data2 != 0) {
                            slots[i].sounding = true;
                            slots[i].note = NoteEvent{now(), 0, static_cast<float>(data2 * 0.0078125),
                                                      static_cast<uint8_t>(data1 & 0x7F),
                                                      static_cast<int8_t>(channel == 9 ? -1 : 0)};
                        } else if (kind == 0x8 || kind == 0x9) {
                            // A note-on with velocity 0 ends the note as well.
                            result = endnote(i);
                        } else if (kind == 0xB && data1 == 0x7B) {
                            // Controller 123, all notes off, ends the notes of its own channel
                            // only.
                            for (unsigned k = 0; k < 128 && result == 0; ++k) result = endnote(channel * 128 + k);
                        }
                    }
                } else if (status == 0xF0) {
                    running = 0xF0;
                    // The byte after the status is passed without a look at its top bit; from then
                    // on the first byte with that bit set ends the event, whatever length was
                    // given.
                    if (!isrunning) {
                        s.byte();
                        ++p;
                    }
                    while (p < L) {
                        ++p;
                        if (s.byte() & 0x80) break;
                    }
                } else if (status == 0xFF) {
                    running = 0xFF;
                    unsigned type = b;
                    if (!isrunning) {
                        type = s.byte();
                        if (p + 1 >= L) break;
                        ++p;
                    }
                    uint64_t len = 0;
                    bool complete = false;
                    while (p < L) {
                        const unsigned c = s.byte();
                        ++p;
                        len = (len << 7) | (c & 0x7F);
                        if (!(c & 0x80)) {
                            complete = true;
                            break;
                        }
                    }
                    if (!complete) break;
                    if (type == 0x51 && len == 3) {
                        const unsigned t0 = s.byte(), t1 = s.byte(), t2 = s.byte();
                        p += 3;
                        if (first) {
                            const int32_t value = static_cast<int32_t>((t0 << 16) | (t1 << 8) | t2);
                            // At an equal tick the later tempo wins, so a tempo at tick 0 replaces
                            // the default.
                            if (tempoticks.back() == tick) {
                                tempovalues.back() = value;
                            } else {
                                tempoticks.push_back(tick);
                                tempovalues.push_back(value);
                            }
                        }
                    } else if (type == 0x2F && len == 0) {
                        // The added entry repeats the last tempo, so it changes no timing and only
                        // marks the end tick; later tracks can only move the last entry forward.
                        if (first) {
                            tempoticks.push_back(tick);
                            tempovalues.push_back(tempovalues.back());
                        } else if (tempoticks.back() < tick) {
                            tempoticks.back() = tick;
                        }
                        for (unsigned i = 0; i < 16 * 128 && result == 0; ++i) result = endnote(i);
                    } else {
                        s.skip(len);
                        p += len;
                    }
                } else {
                    // Status bytes 0xF1 to 0xFE are not read: the byte itself becomes the outcome.
                    loaded = D + top;
                    return fail(static_cast<int>(status));
                }
                if (result != 0) {
                    loaded = D + top;
                    return fail(result);
                }
                if (p >= L) break;
            }
        }
        loaded = D + L;
        // A track without data counts too, so the tempo map is then left to no later track.
        tracks += 1;
    }
    // Reached also when the data ends early; the failing returns skip it.
    finishsong();
    return midiread;
}
