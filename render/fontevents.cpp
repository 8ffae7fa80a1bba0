// The song's channel events for the SoundFont synthesis: see fontevents.h.
#include "render/fontevents.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "core/fileio.h"
#include "song/song.h"

namespace {

constexpr size_t trackbuffer = 4096;

// A byte of the file at offset, through the track's buffer; 0 past the end.
int filebyte(fontsong& s, eventtrack& t, uint64_t offset) {
    if (offset >= s.size) return 0;
    if (offset < t.bufstart || offset >= t.bufstart + t.buflen) {
        if (t.buf.size() != trackbuffer) t.buf.resize(trackbuffer);
        t.bufstart = offset;
        t.buflen = 0;
        if (seekfile(s.file, offset)) t.buflen = std::fread(t.buf.data(), 1, trackbuffer, s.file);
        if (t.buflen == 0) return 0;
    }
    return t.buf[offset - t.bufstart];
}

int trackbyte(fontsong& s, eventtrack& t, uint64_t p) { return filebyte(s, t, t.D + p); }

// Moves the track's clock to tick + d, through the tempo map.
void advance(const fontsong& s, eventtrack& t, uint64_t d) {
    const std::vector<uint64_t>& T = s.T;
    const std::vector<int32_t>& M = s.M;
    const size_t n = T.size();
    const uint64_t to = t.tick + d;
    size_t j = t.segment;
    if (j + 1 < n && to >= T[j + 1]) {
        t.elapsed += (T[j + 1] - t.tick) * static_cast<uint64_t>(static_cast<int64_t>(M[j]));
        ++j;
        while (j + 1 < n && to >= T[j + 1]) {
            t.elapsed += (T[j + 1] - T[j]) * static_cast<uint64_t>(static_cast<int64_t>(M[j]));
            ++j;
        }
        t.elapsed += (to - T[j]) * static_cast<uint64_t>(static_cast<int64_t>(M[j]));
    } else {
        t.elapsed += (to - t.tick) * static_cast<uint64_t>(static_cast<int64_t>(M[j]));
    }
    t.tick = to;
    t.segment = j;
}

uint64_t tracksample(const fontsong& s, eventtrack& t) {
    uint64_t sample = eventsample(t.elapsed, t.unit, t.factor, s.samplesperframe);
    // The clock never runs back; should the arithmetic wrap, hold the time.
    if (sample < t.lastsample) sample = t.lastsample;
    t.lastsample = sample;
    return sample;
}

// What one step through a track found.
enum stepkind { stepend, stepchannel, steptempo, steptrackend, stepother };

struct step {
    stepkind kind = stepend;
    uint8_t status = 0;
    uint8_t data1 = 0;
    uint8_t data2 = 0;
    int32_t tempo = 0;
};

// Reads the next event of the track, by the reader's rules for where its
// bytes end. kind stepend when they have run out (or an event the reader
// refuses stands there).
step readstep(fontsong& s, eventtrack& t, bool timed) {
    step out;
    const uint64_t L = t.L;
    if (t.ended || t.pos >= L) {
        t.ended = true;
        return out;
    }
    // The delta time: its last byte may not be the track's last.
    uint64_t delta = 0;
    for (;;) {
        const uint64_t p = t.pos;
        const int b = trackbyte(s, t, p);
        if (p + 1 >= L) {
            t.ended = true;
            return out;
        }
        t.pos = p + 1;
        delta = (delta << 7) | static_cast<uint64_t>(b & 0x7F);
        if ((b & 0x80) == 0) break;
    }
    if (timed) {
        advance(s, t, delta);
    } else {
        t.tick += delta;
    }
    const uint64_t at = t.pos;
    if (at + 1 >= L) {
        t.ended = true;
        return out;
    }
    const int first = trackbyte(s, t, at);
    t.pos = at + 1;
    uint8_t status = 0;
    bool fresh = (first & 0x80) != 0;
    if (fresh) {
        status = static_cast<uint8_t>(first);
    } else {
        status = t.running;
        if (status == 0) {
            t.ended = true;
            return out;
        }
    }
    if (status >= 0x80 && status <= 0xEF) {
        t.running = status;
        uint8_t d1 = 0;
        if (fresh) {
            d1 = static_cast<uint8_t>(trackbyte(s, t, t.pos));
            ++t.pos;
        } else {
            d1 = static_cast<uint8_t>(first);
        }
        uint8_t d2 = 0;
        const uint8_t kind = status & 0xF0;
        if (kind != 0xC0 && kind != 0xD0) {
            if (t.pos >= L) {
                t.ended = true;
                return out;
            }
            d2 = static_cast<uint8_t>(trackbyte(s, t, t.pos));
            ++t.pos;
        }
        out.kind = stepchannel;
        out.status = status;
        out.data1 = d1 & 0x7F;
        out.data2 = d2 & 0x7F;
    } else if (status == 0xF0) {
        t.running = 0xF0;
        // The byte after the status is consumed unread, then everything up
        // to and with a byte whose top bit is set.
        if (fresh) {
            if (t.pos >= L) {
                t.ended = true;
                return out;
            }
            ++t.pos;
        }
        for (;;) {
            if (t.pos >= L) {
                t.ended = true;
                return out;
            }
            const int b = trackbyte(s, t, t.pos);
            ++t.pos;
            if (b & 0x80) break;
        }
        out.kind = stepother;
    } else if (status == 0xFF) {
        uint8_t type = 0;
        if (fresh) {
            if (t.pos + 1 >= L) {
                t.ended = true;
                return out;
            }
            type = static_cast<uint8_t>(trackbyte(s, t, t.pos));
            ++t.pos;
        } else {
            type = static_cast<uint8_t>(first);
        }
        uint64_t length = 0;
        for (;;) {
            if (t.pos >= L) {
                t.ended = true;
                return out;
            }
            const int b = trackbyte(s, t, t.pos);
            ++t.pos;
            length = (length << 7) | static_cast<uint64_t>(b & 0x7F);
            if ((b & 0x80) == 0) break;
        }
        t.running = 0xFF;
        out.kind = stepother;
        if (type == 0x51 && length == 3) {
            out.kind = steptempo;
            out.tempo = trackbyte(s, t, t.pos) << 16 | trackbyte(s, t, t.pos + 1) << 8 | trackbyte(s, t, t.pos + 2);
        } else if (type == 0x2F && length == 0) {
            out.kind = steptrackend;
        }
        // The data is consumed by its length, whatever the track's.
        t.pos += length;
    } else {
        // 0xF1..0xFE: the reader refuses the file at this event.
        t.ended = true;
        return out;
    }
    return out;
}

bool earlier(const fontsong& s, uint32_t a, uint32_t b) {
    const fontevent& x = s.tracks[a].next;
    const fontevent& y = s.tracks[b].next;
    if (x.sample != y.sample) return x.sample < y.sample;
    return a < b;
}

// The heap keeps the earliest next event on top.
void siftdown(fontsong& s, size_t i) {
    const size_t n = s.heap.size();
    for (;;) {
        size_t least = i;
        const size_t l = 2 * i + 1, r = 2 * i + 2;
        if (l < n && earlier(s, s.heap[l], s.heap[least])) least = l;
        if (r < n && earlier(s, s.heap[r], s.heap[least])) least = r;
        if (least == i) return;
        std::swap(s.heap[i], s.heap[least]);
        i = least;
    }
}

// Ending the sounding notes of a track, one note-off at a time, channel 0
// key 0 first; false when none is left.
bool flushnext(eventtrack& t, fontevent& e) {
    while (t.flush >= 0 && t.flush < 2048) {
        const int32_t slot = t.flush++;
        uint64_t& word = t.sounding[slot / 64];
        const uint64_t bit = uint64_t(1) << (slot % 64);
        if (word & bit) {
            word &= ~bit;
            e = fontevent{t.flushsample, static_cast<uint8_t>(0x80 | (slot / 128)), static_cast<uint8_t>(slot % 128),
                          0};
            return true;
        }
    }
    t.flush = -1;
    return false;
}

void startflush(const fontsong& s, eventtrack& t) {
    t.flush = 0;
    t.flushsample = tracksample(s, t);
}

// The track's next channel event, in its order; false when it has none.
// Where the track ends (an end of track, or its bytes running out) the
// notes still sounding in it end.
bool trackevent(fontsong& s, eventtrack& t, fontevent& e) {
    for (;;) {
        if (t.flush >= 0 && flushnext(t, e)) return true;
        if (t.ended) {
            if (t.endflushed) return false;
            t.endflushed = true;
            startflush(s, t);
            continue;
        }
        const step st = readstep(s, t, true);
        if (st.kind == stepend) continue;
        if (st.kind == steptrackend) {
            startflush(s, t);
        } else if (st.kind == stepchannel) {
            e = fontevent{tracksample(s, t), st.status, st.data1, st.data2};
            const uint8_t kind = st.status & 0xF0;
            const uint32_t channel = st.status & 0x0F;
            const uint32_t slot = channel * 128 + st.data1;
            if (kind == 0x90 && st.data2 != 0) {
                t.sounding[slot / 64] |= uint64_t(1) << (slot % 64);
            } else if (kind == 0x80 || kind == 0x90) {
                t.sounding[slot / 64] &= ~(uint64_t(1) << (slot % 64));
                e.status = static_cast<uint8_t>(0x80 | channel);
                e.data2 = 0;
            } else if (kind == 0xB0 && st.data1 == 123) {
                for (uint32_t w = channel * 2; w < channel * 2 + 2; ++w) t.sounding[w] = 0;
            }
            if (t.pos >= t.L) t.ended = true;
            return true;
        }
        if (t.pos >= t.L) t.ended = true;
    }
}

void resettrack(eventtrack& t) {
    t.pos = 0;
    t.tick = 0;
    t.elapsed = 0;
    t.segment = 0;
    t.running = 0;
    t.ended = false;
    std::memset(t.sounding, 0, sizeof t.sounding);
    t.flush = -1;
    t.endflushed = false;
    t.lastsample = 0;
    t.hasnext = false;
}

}  // namespace

uint64_t eventsample(uint64_t elapsed, uint64_t unit, double factor, int32_t samplesperframe) {
    // The frame as the reader computes it.
    const double frames = static_cast<double>(elapsed) * factor;
    const uint64_t frame = frames >= 0 ? static_cast<uint64_t>(floorframe(frames)) : 0;
    // The sample exactly: elapsed x 48000 / unit, rounded down.
    const uint64_t exact = elapsed / unit * 48000 + elapsed % unit * 48000 / unit;
    const uint64_t lo = frame * static_cast<uint64_t>(samplesperframe);
    const uint64_t hi = lo + static_cast<uint64_t>(samplesperframe) - 1;
    return exact < lo ? lo : exact > hi ? hi : exact;
}

bool openfontsong(const char* path, int32_t framerate, int32_t samplesperframe, fontsong& s, std::string& error) {
    closefontsong(s);
    s.samplesperframe = samplesperframe;
    s.file = openfile(path, "rb");
    if (!s.file || !filelength(s.file, s.size)) {
        error = std::string(path) + ": cannot read the MIDI file again for the SoundFont's sound";
        closefontsong(s);
        return false;
    }
    s.T.assign(1, 0);
    s.M.assign(1, 333333);
    // The chunks, as the reader walks them: the tracks and their division.
    uint16_t division = 0;
    uint64_t at = 0;
    eventtrack probe;
    while (at < s.size && s.size - at >= 8) {
        uint8_t header[8];
        for (int i = 0; i < 8; ++i) header[i] = static_cast<uint8_t>(filebyte(s, probe, at + i));
        const uint64_t length =
            uint64_t(header[4]) << 24 | uint64_t(header[5]) << 16 | uint64_t(header[6]) << 8 | header[7];
        const uint64_t D = at + 8;
        if (std::memcmp(header, "MThd", 4) == 0 && length == 6) {
            if (s.size - D < 6) break;
            division = static_cast<uint16_t>(filebyte(s, probe, D + 4) << 8 | filebyte(s, probe, D + 5));
            at = D + 6;
            continue;
        }
        if (std::memcmp(header, "MTrk", 4) == 0) {
            eventtrack t;
            t.D = D;
            t.L = std::min(length, s.size - D);
            t.factor = static_cast<double>(framerate) / (static_cast<double>(division) * 1000000.0);
            t.unit = static_cast<uint64_t>(division) * 1000000;
            // The first pass: the first track builds the tempo map, every
            // track is read to its end for where its bytes stop.
            const bool firsttrack = s.tracks.empty();
            while (t.L > 0) {
                const step st = readstep(s, t, false);
                if (st.kind == stepend) break;
                if (st.kind == stepchannel) {
                    ++s.events;
                    if ((st.status & 0xF0) == 0x90 && st.data2 != 0) ++s.notes;
                }
                if (firsttrack && st.kind == steptempo) {
                    if (s.T.back() == t.tick) {
                        s.M.back() = st.tempo;
                    } else {
                        s.T.push_back(t.tick);
                        s.M.push_back(st.tempo);
                    }
                } else if (firsttrack && st.kind == steptrackend) {
                    s.T.push_back(t.tick);
                    s.M.push_back(s.M.back());
                }
                if (t.pos >= t.L) break;
            }
            const uint64_t reached = std::max(t.L, t.pos);
            t.buf.clear();
            t.buf.shrink_to_fit();
            t.buflen = 0;
            resettrack(t);
            s.tracks.push_back(std::move(t));
            at = D + reached;
            continue;
        }
        at = D + length;
    }
    // The second pass reads every track with the whole map; the last
    // event's sample comes from a look through the merge, which keeps
    // nothing but the tracks' cursors.
    for (uint32_t i = 0; i < s.tracks.size(); ++i) {
        eventtrack& t = s.tracks[i];
        t.hasnext = t.L > 0 && t.unit != 0 && trackevent(s, t, t.next);
        if (t.hasnext) s.heap.push_back(i);
    }
    for (size_t i = s.heap.size(); i-- > 0;) siftdown(s, i);
    // The last sample: the latest of every track's last event, found with
    // a pass of each track's own.
    s.lastsample = 0;
    for (eventtrack& t : s.tracks) {
        if (!t.hasnext) continue;
        eventtrack copy = t;
        copy.buf.clear();
        copy.buflen = 0;
        fontevent e = copy.next;
        uint64_t last = e.sample;
        while (trackevent(s, copy, e)) last = e.sample;
        s.lastsample = std::max(s.lastsample, last);
    }
    return true;
}

bool nextfontevent(fontsong& s, fontevent& e) {
    if (s.heap.empty()) return false;
    const uint32_t i = s.heap[0];
    eventtrack& t = s.tracks[i];
    e = t.next;
    t.hasnext = trackevent(s, t, t.next);
    if (!t.hasnext) {
        s.heap[0] = s.heap.back();
        s.heap.pop_back();
        if (!s.heap.empty()) siftdown(s, 0);
    } else {
        siftdown(s, 0);
    }
    return true;
}

void closefontsong(fontsong& s) {
    if (s.file) std::fclose(s.file);
    s = fontsong{};
}
