// The bytes of a track and their decoding.
#include "song/midiparse.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <new>

#include "core/fileio.h"

// Turns the bytes of a MIDI track into notes and tempo changes, and finds places where a track can
// be cut into parts. One parser template runs over either a trackcursor, which reads a bounded
// track in windows, or a midistream, which reads on past the file's end by repeating old bytes.
// scantrack takes the same steps without decoding, so an offset and running status it reports can
// start a part or be the point where the part before must arrive. Notes land in chunks from a
// locked pool, while one slottable carries the key states and serves one decode at a time. Either
// source must be opened before it is read.
void formatline(char* line, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, size, format, args);
    va_end(args);
}

bool readat(const midisource& src, std::FILE* file, uint64_t offset, uint8_t* out, size_t n) {
    // Subtracting from the size keeps a huge n from wrapping the sum, and the first test keeps the
    // subtraction from going below zero. With size 100 and offset 96, n = 4 passes and n = 5 is
    // refused.
    if (offset > src.size || n > src.size - offset) return false;
    if (src.memory) {
        std::memcpy(out, src.memory + offset, n);
        return true;
    }
    if (!seekfile(file, offset)) return false;
    return std::fread(out, 1, n, file) == n;
}

// ---------------------------------------------------------------------------
// Notes.

notechunk* takechunk(notepool& pool) {
    notechunk* c = nullptr;
    {
        std::lock_guard<std::mutex> guard(pool.lock);
        if (pool.free) {
            c = pool.free;
            pool.free = c->next;
        } else {
            pool.made += 1;
        }
    }
    // Allocation happens after the lock is released, so other threads taking or giving chunks do
    // not wait for malloc. The notes of a chunk, new or reused, hold leftovers until written; size
    // says how many count.
    if (!c) {
        c = static_cast<notechunk*>(std::malloc(sizeof(notechunk)));
        if (!c) throw std::bad_alloc();
    }
    c->next = nullptr;
    c->size = 0;
    return c;
}

// Splices the whole list in front of the free chunks, so the lock is held for two assignments
// however long the list is. Pointers into its notes, such as those in opens, must not be used
// afterwards: another thread may take the chunk at once.
void givechunks(notepool& pool, notelist& list) {
    if (list.head) {
        std::lock_guard<std::mutex> guard(pool.lock);
        list.tail->next = pool.free;
        pool.free = list.head;
    }
    list = notelist();
}

// Takes no lock, so no other thread may be using the pool. It reaches just the chunks lying free;
// lists still holding chunks must go through givechunks first.
void freepool(notepool& pool) {
    while (pool.free) {
        notechunk* c = pool.free;
        pool.free = c->next;
        std::free(c);
    }
    pool.made = 0;
}

// ---------------------------------------------------------------------------
// A track's bytes.

void trackcursor::open(const midisource& source, std::FILE* handle, uint64_t from, uint64_t trackend, size_t bytes) {
    src = &source;
    file = handle;
    last = trackend;
    overran = failed = false;
    if (source.memory) {
        cur = source.memory + from;
        end = source.memory + trackend;
        // The window is the whole rest of the track and next_ stands at last, so the first load()
        // after it reports an overrun instead of reading.
        next_ = trackend;
        return;
    }
    cur = end = nullptr;
    next_ = from;
    // At least one byte, so that load() on a track with bytes left delivers something and next()
    // has a byte to return. from must not lie past trackend, or the difference wraps.
    const size_t size = static_cast<size_t>(std::max<uint64_t>(1, std::min<uint64_t>(trackend - from, bytes)));
    // A reopened cursor keeps its buffer when that is large enough. load() fills by windowsize, so
    // a later track may be read in larger windows than bytes asks for.
    if (size > windowsize) {
        window.reset(new uint8_t[size]);
        windowsize = size;
    }
}

// Called with the window used up. On an overrun or a failed read the window is left empty, so
// next() returns 0 and the caller learns of it from overran or failed alone.
bool trackcursor::load() {
    if (next_ >= last) {
        overran = true;
        cur = end = nullptr;
        return false;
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
    // next_ moves without reading. With 10 bytes in the window, a skip of 25 uses those and moves
    // next_ on by 15. Comparing with what is left, not adding first, keeps a huge length from
    // wrapping.
    if (length > last - next_) {
        overran = true;
        next_ = last;
        return;
    }
    next_ += length;
}

// ---------------------------------------------------------------------------
// The stream.

void midistream::open(const midisource& source, std::FILE* handle, uint64_t offset, const uint8_t* buffer) {
    src = &source;
    file = handle;
    ateof = failed = false;
    std::memcpy(head, buffer, sizeof head);
    headoffset = offset;
    if (source.memory) {
        begin = source.memory;
        cur = source.memory + std::min(offset, source.size);
        end = source.memory + source.size;
        base = 0;
        ateof = true;  // nothing beyond what is there
        return;
    }
    window.resize(static_cast<size_t>(blocksize));
    // An empty window at base makes the first refill() add nothing to base, so offset() already
    // gives the right position.
    begin = cur = end = window.data();
    base = offset;
    if (!seekfile(file, offset)) {
        failed = true;
        return;
    }
    refill();
}

bool midistream::refill() {
    if (ateof) return false;
    const size_t n = std::fread(window.data(), 1, window.size(), file);
    if (n == 0) {
        // An end of file and a read error both stop further reads, but just the error sets failed.
        // The window's pointers stay put, because settlehead may still need the byte before cur.
        if (std::ferror(file)) failed = true;
        ateof = true;
        return false;
    }
    // Adding the old window's length as cur returns to the start leaves offset() unchanged. After
    // a first full block from offset 0, base becomes 1048576 and cur equals begin.
    base += static_cast<uint64_t>(end - begin);
    begin = cur = window.data();
    end = begin + n;
    return true;
}

namespace {

// The read buffer's first byte, as the single-byte reads so far left it.
void settlehead(midistream& s) {
    // An offset other than headoffset means single bytes were taken since head was set, the last
    // of them at cur[-1]. That byte is in the window because the callers of refill() take at least
    // one byte after it succeeds.
    const uint64_t offset = s.offset();
    if (offset != s.headoffset) {
        s.head[0] = s.cur[-1];
        s.headoffset = offset;
    }
}

}  // namespace

// At the end the last byte read comes back on each call and offset() stands still: after a final
// 0x2F, next() goes on returning 0x2F. The parser's own count p still advances, which is what ends
// its loops.
uint8_t midistream::slowbyte() {
    if (refill()) return *cur++;
    settlehead(*this);
    return head[0];
}

// n may be at most 8. A read cut short replaces the leading bytes of head and keeps the rest.
// Settling first gives head[0] its right value in case nothing at all is read.
void midistream::readhead(int n) {
    settlehead(*this);
    int got = 0;
    while (got < n) {
        if (cur == end && !refill()) break;
        head[got++] = *cur++;
    }
    if (got > 0) headoffset = offset();
}

// Once the stream has run dry the blocks deliver nothing, so any length is
// skipped in time bounded by the file's size.
void midistream::skip(uint64_t length) {
    settlehead(*this);
    while (length > 0) {
        const uint64_t block = std::min(length, blocksize);
        uint64_t got = 0;
        while (got < block) {
            if (cur == end && !refill()) {
                // Part of a block has already overwritten head. Without the new headoffset,
                // settlehead would take these bytes for single reads and put the last skipped one
                // into head[0].
                if (got > 0) headoffset = offset();
                return;
            }
            const uint64_t take = std::min<uint64_t>(static_cast<uint64_t>(end - cur), block - got);
            // i counts from the block's start, so head fills correctly across a refill: with 3
            // bytes left in the window, they go to head[0] to head[2], and the next window's first
            // byte to head[3].
            for (uint64_t i = got; i < 8 && i < got + take; ++i) head[i] = cur[i - got];
            cur += take;
            got += take;
        }
        headoffset = offset();
        length -= block;
    }
}

// ---------------------------------------------------------------------------
// The parser.

namespace {

inline uint64_t tempoproduct(uint64_t ticks, int32_t tempo) {
    // Unsigned arithmetic lets the clock wrap modulo 2^64 without undefined behaviour. 480 ticks
    // at tempo 500000 make 240000000 microsecond-ticks.
    return ticks * static_cast<uint64_t>(static_cast<int64_t>(tempo));
}

// in must already stand at the track's offset d.from. p counts the bytes asked for, delivered or
// not, and decides where the track ends. A source that overran or failed is not noticed here, so
// the caller has to look at its flags.
template <bool exact, class Cursor>
void decode(Cursor& in, partdecode& d, slottable& s) {
    // A new generation makes all slots unseen without clearing them. When the counter wraps to 0,
    // stamps from long ago could match again, so this once they are cleared.
    if (++s.generation == 0) {
        std::memset(s.seen, 0, sizeof s.seen);
        s.generation = 1;
    }
    const uint32_t generation = s.generation;
    s.touchedcount = 0;
    // Seeded slots count as touched and so are handed on in d.slots. They are pushed without a
    // test for duplicates, so a slot may appear in seed once.
    for (const slotstate& seed : d.seed) {
        s.seen[seed.slot] = generation;
        s.touched[s.touchedcount++] = seed.slot;
        s.sounding[seed.slot] = seed.sounding;
        s.velocity[seed.slot] = seed.velocity;
        s.start[seed.slot] = seed.start;
    }
    const uint64_t L = d.L;
    const bool firsttrack = d.firsttrack;
    const bool known = d.known;
    uint64_t p = d.from;
    unsigned running = d.running;
    uint64_t tick = exact ? d.tick0 : 0;
    bool wrapped = false;

    // The file's clock: microsecond-ticks, the tempo-map entry in force, and
    // as the map stands the tick of the next change and the tempo.
    uint64_t elapsed = d.elapsed0;
    size_t segment = exact ? d.segment0 : 0;
    uint64_t boundary = UINT64_MAX;
    int32_t tempo = 0;
    // Counted in ticks the clock needs no map.
    static std::vector<uint64_t> noticks{0};
    static std::vector<int32_t> notempos{0};
    std::vector<uint64_t>& T = exact ? *d.T : noticks;
    std::vector<int32_t>& M = exact ? *d.M : notempos;
    const double factor = d.factor;
    // boundary and tempo are copies of map entries, so this must run after each change to segment,
    // T or M. T needs at least one entry, and M one for each of T's.
    auto clock = [&]() {
        boundary = segment + 1 < T.size() ? T[segment + 1] : UINT64_MAX;
        tempo = M[segment];
    };
    if (exact) clock();

    auto add = [&](unsigned slot, uint64_t start, uint8_t velocity, uint8_t state, uint64_t where) {
        // The channel drops out and the key picks the list: channel 2, key 60 is slot 316, whose
        // low seven bits give 60 and so list 3.
        notelist& list = d.notes[(slot & 127) >> 4];
        if (!list.tail || list.tail->size == chunknotes) {
            notechunk* c = takechunk(*d.pool);
            if (list.tail) {
                list.tail->next = c;
            } else {
                list.head = c;
            }
            list.tail = c;
        }
        partnote& n = list.tail->notes[list.tail->size++];
        list.count += 1;
        if (exact) {
            n.start.frame = static_cast<double>(start) * factor;
            n.end.frame = static_cast<double>(elapsed) * factor;
        } else {
            n.start.tick = start;
            n.end.tick = tick;
        }
        n.where = static_cast<uint32_t>(where);
        n.slot = static_cast<uint16_t>(slot);
        n.velocity = velocity;
        n.state = state;
        if (state == openend) d.opens.push_back(&n);
    };
    auto touch = [&](unsigned slot) {
        s.seen[slot] = generation;
        s.touched[s.touchedcount++] = static_cast<uint16_t>(slot);
    };
    // Ends the note of a slot (drums, on channel 10, never reach song and
    // are not followed at all).
    auto endslot = [&](unsigned slot, uint64_t where) {
        // The first thing this part knows of the key is its end, so a note may have begun in an
        // earlier part. It is left as an open end, unless the part begins the track. The slot is
        // then seen and silent, so a second end adds nothing.
        if (s.seen[slot] != generation) {
            touch(slot);
            s.sounding[slot] = 0;
            if (!known) add(slot, 0, 0, openend, where);
            return;
        }
        if (s.sounding[slot]) {
            s.sounding[slot] = 0;
            add(slot, s.start[slot], s.velocity[slot], exact ? inframes : inticks, where);
        }
    };
    auto endchannel = [&](unsigned channel, uint64_t where) {
        // Runs over keys not seen yet as well: in a part that begins inside the track, channel 2
        // untouched so far yields 128 open ends, for slots 256 to 383.
        for (unsigned slot = channel * 128; slot < channel * 128 + 128; ++slot) endslot(slot, where);
    };

    // A channel message of two data bytes that began at top.
    auto voice = [&](unsigned status, unsigned data1, unsigned data2, uint64_t top) {
        const unsigned kind = status >> 4;
        const unsigned channel = status & 0x0F;
        if (channel == 9) return;
        const unsigned slot = channel * 128 + (data1 & 0x7F);
        // A note-on with velocity 0 falls through to the branch that ends the note. One for a key
        // already sounding replaces its start and velocity, and adds no note for the earlier
        // start.
        if (kind == 0x9 && data2 != 0) {
            if (s.seen[slot] != generation) touch(slot);
            s.sounding[slot] = 1;
            s.start[slot] = exact ? elapsed : tick;
            s.velocity[slot] = static_cast<uint8_t>(data2);
        } else if (kind == 0x8 || kind == 0x9) {
            endslot(slot, top);
        } else if (kind == 0xB && data1 == 0x7B) {
            endchannel(channel, top);
        }
    };

    bool reached = false;  // stopped where the next part begins
    bool mapped = false;   // the last event was a tempo change or end of the first track
    for (;;) {
        if (p >= d.to) {
            // An event may run across d.to, leaving p beyond it. Even at the right offset the
            // running status must agree: arriving with 0x80 where 0x90 was expected would give the
            // next part's data bytes another meaning.
            d.joined = p == d.to && running == d.torunning;
            reached = true;
            break;
        }
        const uint64_t top = p;
        if constexpr (!exact) {
            // The common event on its own, while its bytes are in the window
            // and short of the track's last byte: a delta time of one byte,
            // then a channel message of two data bytes, under running status
            // or with its own. It is what the steps below make of it.
            if (p + 4 < L && in.end - in.cur >= 4) {
                const uint8_t* const c = in.cur;
                const unsigned b = c[1];
                const bool own = (b & 0x80) != 0;
                const unsigned status = own ? b : running;
                const unsigned kind = status >> 4;
                if ((c[0] & 0x80) == 0 && status >= 0x80 && status < 0xF0 && kind != 0xC && kind != 0xD) {
                    const uint64_t next = tick + c[0];
                    wrapped = wrapped || next < tick;
                    tick = next;
                    mapped = false;
                    running = status;
                    const unsigned length = own ? 4 : 3;
                    in.cur += length;
                    p += length;
                    voice(status, own ? c[2] : b, own ? c[3] : c[2], top);
                    continue;
                }
            }
        }
        // Delta time; a byte that is the track's last is not used.
        uint64_t delta = 0;
        unsigned b;
        bool out = false;
        do {
            b = in.next();
            // Tested after the byte is taken but before p counts it, so decoding that ends here
            // reports the offset of the track's last byte as stopped.
            if (p + 1 >= L) {
                out = true;
                break;
            }
            ++p;
            // Seven bits a byte, high ones first: 81 48 gives 1 x 128 + 72 = 200.
            delta = (delta << 7) | (b & 0x7F);
        } while (b & 0x80);
        if (out) break;
        {
            const uint64_t next = tick + delta;
            if (exact) {
                // Across any tempo changes on the way: a delta of 0 too
                // crosses a change at its tick (which, where ticks have run
                // past 2^64 and the map no longer ascends, decides where
                // the clock stands later).
                if (next >= boundary && segment + 1 < T.size()) [[unlikely]] {
                    const size_t n = T.size();
                    elapsed += tempoproduct(T[segment + 1] - tick, M[segment]);
                    ++segment;
                    while (segment + 1 < n && next >= T[segment + 1]) {
                        elapsed += tempoproduct(T[segment + 1] - T[segment], M[segment]);
                        ++segment;
                    }
                    elapsed += tempoproduct(next - T[segment], M[segment]);
                    clock();
                } else {
                    elapsed += tempoproduct(next - tick, tempo);
                }
            }
            wrapped = wrapped || next < tick;
            tick = next;
        }

        mapped = false;
        const uint64_t eventstart = p;
        b = in.next();
        if (p + 1 >= L) break;
        ++p;
        unsigned status = b;
        const bool isrunning = (b & 0x80) == 0;
        if (isrunning) {
            // A data byte before any status has nothing to apply to. failat names the event with
            // its delta time, stopped the byte itself.
            if (running == 0) {
                d.result = exitnotplayable;
                d.failat = top;
                d.failbyte = static_cast<uint8_t>(b);
                d.stopped = eventstart;
                break;
            }
            status = running;
        }

        if (status < 0xF0) {
            running = status;
            // The first data byte: the byte itself under running status,
            // else the byte after the status, read without a bounds test.
            unsigned data1 = b;
            if (!isrunning) {
                data1 = in.next();
                ++p;
            }
            const unsigned kind = status >> 4;
            if (kind != 0xC && kind != 0xD) {
                // A message whose second data byte lies beyond the track has no effect on the
                // notes, though running has already taken its status.
                if (p >= L) break;
                const unsigned data2 = in.next();
                ++p;
                voice(status, data1, data2, top);
            }
        } else if (status == 0xF0) {
            // 0xF0 and 0xFF are kept as running status as well, so a following event that opens
            // with a data byte is read as another of the same kind.
            running = 0xF0;
            // The byte after the status (or the data byte in its place) is
            // consumed unread; the body runs up to a byte with bit 7 set.
            if (!isrunning) {
                in.next();
                ++p;
            }
            while (p < L) {
                const unsigned c = in.next();
                ++p;
                if (c & 0x80) break;
            }
        } else if (status == 0xFF) {
            running = 0xFF;
            // Under running status the data byte is itself the type: after a meta event, 00 51 03
            // and three bytes is a tempo change.
            unsigned type = b;
            if (!isrunning) {
                type = in.next();
                if (p + 1 >= L) break;
                ++p;
            }
            uint64_t length = 0;
            bool complete = false;
            while (p < L) {
                const unsigned c = in.next();
                ++p;
                length = (length << 7) | (c & 0x7F);
                if ((c & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
            if (!complete) break;
            // The bytes 07 A1 20 give 500000 microseconds per quarter note. They are taken even
            // where the track's length ends among them; p then passes L and the loop stops below.
            if (type == 0x51 && length == 3) {
                const unsigned t0 = in.next();
                const unsigned t1 = in.next();
                const unsigned t2 = in.next();
                p += 3;
                if (firsttrack) {
                    mapped = true;
                    const int32_t value = static_cast<int32_t>((t0 << 16) | (t1 << 8) | t2);
                    if (exact) {
                        // Of several changes at one tick the last one holds.
                        if (T.back() == tick) {
                            M.back() = value;
                        } else {
                            // segment stays where it is. If it was the last entry, the new one
                            // becomes boundary, and the next delta time, even 0, crosses into it,
                            // the stretch up to it adding nothing.
                            T.push_back(tick);
                            M.push_back(value);
                        }
                        clock();
                    } else {
                        d.map.push_back(mapevent{tick, value, false});
                    }
                }
            } else if (type == 0x2F && length == 0) {
                if (firsttrack) {
                    mapped = true;
                    if (exact) {
                        // Pushed even when the last entry has this tick, with the tempo carried
                        // on.
                        T.push_back(tick);
                        M.push_back(M.back());
                        clock();
                    } else {
                        d.map.push_back(mapevent{tick, 0, true});
                    }
                } else {
                    // A later track's end moves the map's last tick up for
                    // the tracks after it (never its own timing: its clock
                    // has passed that tick).
                    if (!d.trackends || d.trackend < tick) d.trackend = tick;
                    d.trackends = true;
                }
                for (unsigned channel = 0; channel < 16; ++channel) {
                    if (channel != 9) endchannel(channel, top);
                }
            } else {
                // Consumed by its length, whatever the track's length says.
                if (length > 0) {
                    d.skipped = true;
                    // length - 1 makes an exact multiple end in a full block, not an empty one. A
                    // length of 2500000 has its final block at p + 2097152, of 402848 bytes.
                    d.skipblock = p + (length - 1) / blocksize * blocksize;
                    d.skipsize = length - (d.skipblock - p);
                    d.skipend = p + length;
                }
                in.skip(length);
                p += length;
            }
        } else {
            // Any other system message cannot be interpreted.
            d.result = static_cast<int>(status);
            d.failat = top;
            d.stopped = p;
            break;
        }
        if (p >= L) break;
    }
    // A failure has set its own offset already; this serves parts that ran out of bytes or reached
    // d.to.
    if (d.result == midiread) d.stopped = p;
    d.ended = !reached;
    d.endrunning = static_cast<uint8_t>(running);
    d.mapped = mapped;
    d.elapsed = elapsed;
    d.segment = segment;
    d.ticks = tick;
    d.wrapped = wrapped;
    d.slots.clear();
    // Ended slots are passed on too, so that the silence replaces an older note of that key.
    // velocity and start mean something just where sounding is set.
    for (unsigned i = 0; i < s.touchedcount; ++i) {
        const unsigned slot = s.touched[i];
        d.slots.push_back(slotstate{static_cast<uint16_t>(slot), s.sounding[slot], s.velocity[slot], s.start[slot]});
    }
}

}  // namespace

// Choosing the template here settles the tests of exact at compile time, outside the loop. With
// exact, T and M must be set; both ways need the pool.
void decodepart(trackcursor& in, partdecode& d, slottable& s, bool exact) {
    if (exact) {
        decode<true>(in, d, s);
    } else {
        decode<false>(in, d, s);
    }
}

void decodepart(midistream& in, partdecode& d, slottable& s, bool exact) {
    if (exact) {
        decode<true>(in, d, s);
    } else {
        decode<false>(in, d, s);
    }
}

// ---------------------------------------------------------------------------
// The boundary scan: the parser's steps over the bytes, nothing decoded.

void scantrack(trackcursor& in, uint64_t L, uint64_t part, void (*found)(uint64_t, uint8_t, void*), void* context) {
    uint64_t p = 0;
    unsigned running = 0;
    uint64_t mark = part;
    for (;;) {
        if (p >= mark) {
            found(p, static_cast<uint8_t>(running), context);
            // Counted from the boundary found, not from multiples of part: with part 1000 and a
            // boundary at 1003, the next is looked for from 2003.
            mark = p + part;
        }
        // Under the running status of a two-byte message, eight events of a
        // one-byte delta, a data byte and any byte are 24 bytes, none of
        // the first two of each with bit 7 set.
        const unsigned kind = running >> 4;
        if (kind >= 0x8 && kind != 0xC && kind != 0xD && kind <= 0xE) {
            // Stopping at mark keeps the jump from passing a place to report, and staying short of
            // L leaves the end of the track to the careful steps below.
            while (in.end - in.cur >= 24 && p + 24 < L && p + 24 <= mark) {
                uint64_t w[3];
                std::memcpy(w, in.cur, sizeof w);
                // All 24 bytes are tested, the third of each event too. A bit found there costs
                // just speed, as the steps below take over from the same offset.
                if (((w[0] | w[1] | w[2]) & 0x8080808080808080ull) != 0) break;
                in.cur += 24;
                p += 24;
            }
        }
        unsigned b;
        do {
            b = in.next();
            if (p + 1 >= L) return;
            ++p;
        } while (b & 0x80);
        b = in.next();
        if (p + 1 >= L) return;
        ++p;
        unsigned status = b;
        const bool isrunning = (b & 0x80) == 0;
        if (isrunning) {
            if (running == 0) return;
            status = running;
        }
        if (status < 0xF0) {
            running = status;
            if (!isrunning) {
                in.next();
                ++p;
            }
            if ((status >> 4) != 0xC && (status >> 4) != 0xD) {
                if (p >= L) return;
                in.next();
                ++p;
            }
        } else if (status == 0xF0) {
            running = 0xF0;
            if (!isrunning) {
                in.next();
                ++p;
            }
            while (p < L) {
                const unsigned c = in.next();
                ++p;
                if (c & 0x80) break;
            }
        } else if (status == 0xFF) {
            running = 0xFF;
            if (!isrunning) {
                in.next();
                if (p + 1 >= L) return;
                ++p;
            }
            uint64_t length = 0;
            bool complete = false;
            while (p < L) {
                const unsigned c = in.next();
                ++p;
                length = (length << 7) | (c & 0x7F);
                if ((c & 0x80) == 0) {
                    complete = true;
                    break;
                }
            }
            if (!complete) return;
            // A tempo change is passed over by its length like any other meta event, ending at the
            // same offset as in decode.
            in.skip(length);
            p += length;
        } else {
            return;
        }
        // After an overrun or a failed read next() returns zeros, which would pass for events and
        // yield false boundaries.
        if (p >= L || in.overran || in.failed) return;
    }
}
