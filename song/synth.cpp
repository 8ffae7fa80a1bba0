// The synthesis.
//
// Every sample equals, bit for bit, the plain per-sample evaluation: for
// every sample t (offset j in video frame f) and every sounding key k in
// ascending order,
//     w[t] += gettonesample(t, P_k) * (I_f[k] * up[j] + I_(f-1)[k] * down[j])
// with every product and sum rounded to float. The speed comes from how the
// oscillator is evaluated, never from changing that arithmetic:
//
// * The remainder fmodf(float(t), p) is exact, so it can be carried without
//   dividing. With p = M x 2^e (M the 24-bit mantissa), the phase of sample
//   t is D x 2^(e-2) where D = (float(t) x 2^(2-e)) mod 4M is an integer
//   below 2^26. Moving t on by a fixed count moves D on by a fixed amount
//   modulo 4M: one addition and one conditional subtraction.
// * For periods from 2 to 2^23 samples every step of the wave shape is
//   exact in single precision, and the wave times R = 2^(1-e) is
//   clamp(min(D + R - 2M, 4M - R - D), -R, R): -1 and +1 on the flat parts,
//   2(m - h) + 1 and 2(p - m) - 1 on the one-sample slopes, the very values
//   the comparisons and the arithmetic of gettonesample give.
// * Samples are computed in vectors of 4, 8 or 16 lanes, a block of four
//   vectors at a time; within a block the keys are still added one after
//   the other in ascending order, so every sum is the same.
// * Above 2^24, float(t) rounds t to a multiple of g = 2, 4, ..., and within
//   the range of one g, float(t + n) = float(t) + n whenever n is a multiple
//   of 2g. Every lane therefore still moves its phase on by a fixed step
//   from one block to the next, provided the lanes whose phases are kept
//   span a multiple of 2g samples.
// * Beyond 2^31 samples (g of 256 and more) float(t) stays the same for
//   runs of about g samples: each key's wave is evaluated once per run, and
//   the run's samples take it times their amplitudes, key after key.
// A stretch that crosses a change of g is made in two parts, one on each
// side. Below 2^31, frames that sound a key with a period outside 2 to
// 2^23 are computed literally.
//
// No sample is kept. The samples that the sound device and the WAV file
// get are tosample16(w[t] / peak), the very values of dividing the whole
// float waveform by its peak and converting it; each reader makes the
// stretch it needs (songsamples16), any stretch in any order, since every
// sample depends only on the song frames. Loading finds the peak:
//
// * No sample of a frame can be larger than the sum over its keys of the
//   larger of the two intensities it moves between (the wave never leaves
//   -1..1 and the ramps never leave 0..1), give or take the rounding of the
//   sums, which a margin covers. A frame whose bound lies below the largest
//   magnitude found so far cannot raise it and is never synthesised.
// * A first estimate comes from the frames of largest bound among a spread
//   of a few thousand frames; then every frame is bounded, and synthesised
//   only when its bound reaches the largest magnitude found so far. Usually
//   few frames decide the peak.
// * A dense song's frame bounds rule out little: a frame whose bound
//   reaches the peak found is bounded again in blocks of a few samples,
//   over which most keys' waves keep one sign (see blocksbelow). On black
//   MIDI that rules out most of the frames.
//
// The frames are shared out among the cores; every frame is computed alone
// from the song, so the peak does not depend on which thread computed what.
#include "song/synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "core/globals.h"
#include "core/platform.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/tuning.h"

float songpeak = 0.0f;
uint64_t songsamplestotal = 0;
int32_t synthwidth = 0;
std::atomic<uint64_t> peakframes{0};

// Vectors per block, the widest vector, and the coarsest spacing of float(t)
// (t up to 2^31) that the vector kernel follows.
static constexpr int32_t blockvectors = 4;
static constexpr int32_t widestvector = 16;
static constexpr int64_t coarsestgrain = 128;
static_assert(synthlanes == 2 * coarsestgrain, "phases kept per key: the lanes of a block, or 2g when that is more");
static_assert(synthvectorpad >= widestvector, "room for a whole vector past a piece");
static_assert(synthpiece % (widestvector * blockvectors) == 0, "pieces of whole blocks");

// A key's oscillator in integer phase units (see above).
struct keyoscillator {
    bool integral;    // period within [2, 2^23): the vector kernel can play it
    int32_t modulus;  // 4M, one period
    int32_t rise;     // R - 2M
    int32_t fall;     // 4M - R
    float range;      // R
    float scale;      // 1 / R
    uint64_t step;    // phase advance per sample, 2R mod 4M
    // For the bound by blocks: the advance over 0 to 8 samples, and over a
    // group of 4 or 8 blocks of four or eight.
    uint32_t steps[9];
    uint32_t groupsteps[2][2];
};

// The lane tables of one spacing g of float(t): per key, the phase offsets
// of one span from any start within 2g (span + 2g of them).
struct lanetable {
    int32_t span = 0;  // lane phases in use per key
    int32_t stride = 0;
    int32_t spanstep[128] = {};
    std::vector<int32_t> offsets;
};

// Spacings the vector kernel follows: 1, 2, 4 ... coarsestgrain.
static constexpr int grains = 8;

// Everything synthsetup prepares; read-only while samples are made.
static std::vector<float> rampup;  // padded with zeros so that a whole vector can always be read
static std::vector<float> rampdown;
static keyoscillator oscillators[128];
static lanetable lanetables[grains];
// Spacings whose tables are built: those the song's samples reach (a song
// of less than 2^24 samples needs only the first).
static int builtgrains = 0;
static int32_t lanes = 4;
static const float silentframe[128] = {};

// The main thread's context, for synthframe.
static synthcontext maincontext;

// float(t) for t = r, with r counted from a multiple of 2g inside a range of
// spacing g: r rounded to a multiple of g, ties to an even multiple.
static int64_t roundtograin(int64_t r, int64_t g) {
    if (g == 1) return r;
    int64_t q = r / g;
    const int64_t rest = r % g;
    if (rest > g / 2 || (rest == g / 2 && (q & 1) != 0)) ++q;
    return q * g;
}

// The spacing of float(t) for sample t >= 0: 1 below 2^24, then 2, 4, ...
static int64_t grainof(int64_t t) {
    if (t < (int64_t(1) << 24)) return 1;
    return int64_t(1) << (63 - __builtin_clzll(static_cast<uint64_t>(t)) - 23);
}

// The first sample after t where the spacing of float(t) changes.
static int64_t grainend(int64_t t) {
    if (t < (int64_t(1) << 24)) return int64_t(1) << 24;
    return int64_t(1) << (64 - __builtin_clzll(static_cast<uint64_t>(t)));
}

static void buildlanetable(lanetable& t, int64_t g) {
    const int32_t blocklanes = lanes * blockvectors;
    t.span = static_cast<int32_t>(2 * g > blocklanes ? 2 * g : blocklanes);
    t.stride = static_cast<int32_t>(t.span + 2 * g);
    t.offsets.assign(static_cast<size_t>(128) * static_cast<size_t>(t.stride), 0);
    for (int32_t k = 0; k < 128; ++k) {
        const keyoscillator& o = oscillators[k];
        t.spanstep[k] = 0;
        if (!o.integral) continue;
        int32_t* offsets = t.offsets.data() + static_cast<size_t>(k) * static_cast<size_t>(t.stride);
        for (int64_t r = 0; r < t.stride; ++r) {
            offsets[r] = static_cast<int32_t>(static_cast<uint64_t>(roundtograin(r, g)) * o.step %
                                              static_cast<uint64_t>(o.modulus));
        }
        t.spanstep[k] = static_cast<int32_t>(static_cast<uint64_t>(t.span) * o.step % static_cast<uint64_t>(o.modulus));
    }
}

// Vectors of W floats and of W 32-bit integers.
template <int W>
struct vectors {
    typedef float vf __attribute__((vector_size(W * 4)));
    typedef int32_t vi __attribute__((vector_size(W * 4)));
};

// One block of B vectors of W samples: out = the sum over keys, in order, of
// wave times amplitude. lane is the first lane phase of the block; with
// advance the phases used are moved on by one span.
template <int W, int B>
static inline __attribute__((always_inline)) void blockkernel(const synthkey* keys, int32_t n, const float* up,
                                                              const float* down, float* out, int32_t lane,
                                                              bool advance) {
    typedef typename vectors<W>::vf vf;
    typedef typename vectors<W>::vi vi;
    vf acc[B];
    vf u[B];
    vf d[B];
    for (int b = 0; b < B; ++b) {
        acc[b] = vf{};
        std::memcpy(&u[b], up + b * W, sizeof(vf));
        std::memcpy(&d[b], down + b * W, sizeof(vf));
    }
    for (int32_t i = 0; i < n; ++i) {
        const synthkey& a = keys[i];
        int32_t* phase = a.phase + lane;
        for (int b = 0; b < B; ++b) {
            vi p;
            std::memcpy(&p, phase + b * W, sizeof(vi));
            const vi x = p + a.rise;
            const vi y = a.fall - p;
            const vi lower = x < y ? x : y;
            vf wave = __builtin_convertvector(lower, vf);
            wave = wave < -a.range ? -a.range : wave;
            wave = wave > a.range ? a.range : wave;
            wave = wave * a.scale;
            const vf amplitude = a.cur * u[b] + a.prev * d[b];
            acc[b] = acc[b] + wave * amplitude;
            if (advance) {
                vi next = p + a.spanstep;
                next = next >= a.modulus ? next - a.modulus : next;
                std::memcpy(phase + b * W, &next, sizeof(vi));
            }
        }
    }
    for (int b = 0; b < B; ++b) std::memcpy(out + b * W, &acc[b], sizeof(vf));
}

// count samples through the vector kernel: sets the lane phases the piece
// uses (at most one span), then runs whole blocks, whole vectors and a last
// part vector. up and down are the ramps at the piece's first sample.
template <int W>
static inline __attribute__((always_inline)) void vectorpiece(const synthkey* keys, int32_t n, int32_t span,
                                                              int32_t shift, int32_t count, const float* up,
                                                              const float* down, float* out) {
    typedef typename vectors<W>::vi vi;
    const int32_t blocklanes = W * blockvectors;
    const int32_t used = std::min(span, (count + blocklanes - 1) / blocklanes * blocklanes);
    for (int32_t i = 0; i < n; ++i) {
        const synthkey& a = keys[i];
        for (int32_t l = 0; l < used; l += W) {
            vi p;
            std::memcpy(&p, a.offsets + shift + l, sizeof(vi));
            p = p + a.start;
            p = p >= a.modulus ? p - a.modulus : p;
            std::memcpy(a.phase + l, &p, sizeof(vi));
        }
    }
    const int32_t slots = span / blocklanes;
    const int32_t blocks = count / blocklanes;
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t at = b * blocklanes;
        blockkernel<W, blockvectors>(keys, n, up + at, down + at, out + at, (b % slots) * blocklanes, true);
    }
    int32_t done = blocks * blocklanes;
    int32_t lane = (blocks % slots) * blocklanes;
    while (count - done >= W) {
        blockkernel<W, 1>(keys, n, up + done, down + done, out + done, lane, false);
        done += W;
        lane += W;
    }
    if (done < count) {
        float rest[W];
        blockkernel<W, 1>(keys, n, up + done, down + done, rest, lane, false);
        std::memcpy(out + done, rest, static_cast<size_t>(count - done) * sizeof(float));
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define KRAVIK_TARGET(isa) __attribute__((target(isa)))
#else
#define KRAVIK_TARGET(isa)
#endif

KRAVIK_TARGET("avx512f")
static void vectorpiece16(const synthkey* keys, int32_t n, int32_t span, int32_t shift, int32_t count, const float* up,
                          const float* down, float* out) {
    vectorpiece<16>(keys, n, span, shift, count, up, down, out);
}
KRAVIK_TARGET("avx2")
static void vectorpiece8(const synthkey* keys, int32_t n, int32_t span, int32_t shift, int32_t count, const float* up,
                         const float* down, float* out) {
    vectorpiece<8>(keys, n, span, shift, count, up, down, out);
}
static void vectorpiece4(const synthkey* keys, int32_t n, int32_t span, int32_t shift, int32_t count, const float* up,
                         const float* down, float* out) {
    vectorpiece<4>(keys, n, span, shift, count, up, down, out);
}

// out[j] += wave * (cur * up[j] + prev * down[j]) for j in [from, to).
static void addrun(float* out, int32_t from, int32_t to, float wave, float cur, float prev, const float* up,
                   const float* down) {
    typedef vectors<4>::vf vf;
    int32_t j = from;
    for (; j + 4 <= to; j += 4) {
        vf u, d, o;
        std::memcpy(&u, up + j, sizeof u);
        std::memcpy(&d, down + j, sizeof d);
        std::memcpy(&o, out + j, sizeof o);
        o = o + wave * (cur * u + prev * d);
        std::memcpy(out + j, &o, sizeof o);
    }
    for (; j < to; ++j) out[j] = out[j] + wave * (cur * up[j] + prev * down[j]);
}

static int32_t widestlanes() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vl")) {
        return 16;
    }
    if (__builtin_cpu_supports("avx2")) return 8;
#endif
    return 4;
}

void synthsetup() {
    const int32_t S = sampleframe;
    rampup.assign(static_cast<size_t>(S) + widestvector, 0.0f);
    rampdown.assign(static_cast<size_t>(S) + widestvector, 0.0f);
    for (int32_t j = 0; j < S; ++j) {
        rampup[static_cast<size_t>(j)] = static_cast<float>(j) / static_cast<float>(S);
        rampdown[static_cast<size_t>(j)] = static_cast<float>(S - j) / static_cast<float>(S);
    }
    for (int32_t k = 0; k < 128; ++k) {
        const float p = periods[k];
        keyoscillator& o = oscillators[k];
        o = keyoscillator{};
        if (!(p >= 2.0f && p < 8388608.0f)) continue;
        int e = 0;
        const float fraction = std::frexp(p, &e);  // p = fraction x 2^e, fraction in [0.5, 1)
        const int32_t mantissa = static_cast<int32_t>(std::ldexp(fraction, 24));
        const int32_t exponent = e - 24;  // p = mantissa x 2^exponent, exponent in -22..-1
        const int32_t r = int32_t(1) << (1 - exponent);
        o.integral = true;
        o.modulus = 4 * mantissa;
        o.rise = r - 2 * mantissa;
        o.fall = 4 * mantissa - r;
        o.range = static_cast<float>(r);
        o.scale = std::ldexp(1.0f, exponent - 1);
        o.step = static_cast<uint64_t>(2 * r) % static_cast<uint64_t>(o.modulus);
        const uint64_t m = static_cast<uint64_t>(o.modulus);
        for (uint64_t i = 0; i < 9; ++i) o.steps[i] = static_cast<uint32_t>(i * o.step % m);
        for (int b = 0; b < 2; ++b) {
            for (int w = 0; w < 2; ++w) {
                o.groupsteps[b][w] = static_cast<uint32_t>(uint64_t(4 << w) * o.steps[4 << b] % m);
            }
        }
    }
    const int32_t widest = widestlanes();
    lanes = (synthwidth == 4 || synthwidth == 8 || synthwidth == 16) && synthwidth <= widest ? synthwidth : widest;
    const int64_t lastsample = static_cast<int64_t>(song.size() + 1) * S - 1;
    const int64_t reached = std::min<int64_t>(grainof(lastsample), coarsestgrain);
    builtgrains = __builtin_ctzll(static_cast<uint64_t>(reached)) + 1;
    for (int gi = 0; gi < grains; ++gi) {
        if (gi < builtgrains) {
            buildlanetable(lanetables[gi], int64_t(1) << gi);
        } else {
            lanetables[gi] = lanetable{};
        }
    }
}

// count samples of frame f from its sample `from` on (count <= synthpiece,
// from + count <= sampleframe, all within one spacing g of float(t)) into
// out; false (out untouched) when no key sounds in the frame.
static bool synthstretch(synthcontext& c, int64_t f, int32_t from, int32_t count, float* out) {
    const int64_t N = static_cast<int64_t>(song.size());
    const float* cur = f < N ? song[static_cast<size_t>(f)].intensity : silentframe;
    const float* prev = f >= 1 && f - 1 < N ? song[static_cast<size_t>(f - 1)].intensity : silentframe;
    const int64_t t0 = f * sampleframe + from;
    const int64_t grain = grainof(t0);
    bool integral = true;
    int32_t sounding[128];
    int32_t n = 0;
    for (int32_t k = 0; k < 128; ++k) {
        // A value that is not a number counts as sounding.
        if (cur[k] != 0 || prev[k] != 0) {
            sounding[n++] = k;
            integral = integral && oscillators[k].integral;
        }
    }
    if (n == 0) return false;
    // Past the song's samples no table is built: a frame there is computed
    // literally.
    if (grain <= coarsestgrain && __builtin_ctzll(static_cast<uint64_t>(grain)) >= builtgrains) integral = false;
    const float* up = rampup.data() + from;
    const float* down = rampdown.data() + from;
    if (grain > coarsestgrain) {
        // Runs of equal float(t): from t to the last sample that rounds to
        // the same multiple T of g (ties go to the even multiple).
        std::fill(out, out + count, 0.0f);
        for (int32_t i = 0; i < n; ++i) {
            const int32_t k = sounding[i];
            for (int32_t j = 0; j < count;) {
                const int64_t t = t0 + j;
                const int64_t T = static_cast<int64_t>(static_cast<float>(t));
                const int64_t last = T + grain / 2 - ((T / grain) % 2 != 0 ? 1 : 0);
                const int32_t end = static_cast<int32_t>(std::clamp<int64_t>(last - t0 + 1, j + 1, count));
                addrun(out, j, end, gettonesample(t, periods[k]), cur[k], prev[k], up, down);
                j = end;
            }
        }
        return true;
    }
    if (!integral) {
        // The stretch as written: gettonesample for every sample of every key.
        for (int32_t j = 0; j < count; ++j) {
            float acc = 0.0f;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t k = sounding[i];
                acc += gettonesample(t0 + j, periods[k]) * (cur[k] * up[j] + prev[k] * down[j]);
            }
            out[j] = acc;
        }
        return true;
    }
    const lanetable& table = lanetables[__builtin_ctzll(static_cast<uint64_t>(grain))];
    const int64_t base = t0 & ~(2 * grain - 1);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = sounding[i];
        const keyoscillator& o = oscillators[k];
        synthkey& a = c.keys[i];
        a.cur = cur[k];
        a.prev = prev[k];
        a.modulus = o.modulus;
        a.rise = o.rise;
        a.fall = o.fall;
        a.spanstep = table.spanstep[k];
        a.range = o.range;
        a.scale = o.scale;
        a.start = static_cast<int32_t>(static_cast<uint64_t>(base) * o.step % static_cast<uint64_t>(o.modulus));
        a.offsets = table.offsets.data() + static_cast<size_t>(k) * static_cast<size_t>(table.stride);
        a.phase = c.lanephases + static_cast<size_t>(k) * synthlanes;
    }
    const int32_t shift = static_cast<int32_t>(t0 - base);
    if (lanes == 16) {
        vectorpiece16(c.keys, n, table.span, shift, count, up, down, out);
    } else if (lanes == 8) {
        vectorpiece8(c.keys, n, table.span, shift, count, up, down, out);
    } else {
        vectorpiece4(c.keys, n, table.span, shift, count, up, down, out);
    }
    return true;
}

// count samples of frame f from its sample `from` on (count <= synthpiece,
// from + count <= sampleframe) into out; false (out untouched) when no key
// sounds in the frame. A piece that crosses a change of the spacing of
// float(t) is made in two parts.
static bool synthpiecein(synthcontext& c, int64_t f, int32_t from, int32_t count, float* out) {
    const int64_t t0 = f * sampleframe + from;
    const int64_t change = grainend(t0);
    if (t0 + count <= change) return synthstretch(c, f, from, count, out);
    const int32_t first = static_cast<int32_t>(change - t0);
    if (!synthstretch(c, f, from, first, out)) return false;
    synthpiecein(c, f, from + first, count - first, out + first);
    return true;
}

void synthframe(int64_t f, float* out) {
    const int32_t S = sampleframe;
    for (int32_t from = 0; from < S; from += synthpiece) {
        const int32_t count = std::min(synthpiece, S - from);
        if (!synthpiecein(maincontext, f, from, count, out + from)) {
            std::memset(out, 0, static_cast<size_t>(S) * sizeof(float));
            return;
        }
    }
}

// tosample16(in[i] / peak), W samples at a time: the division rounds as the
// scalar one does, clamping before the floor gives the same result as
// clamping after it, and the floor is the truncation moved down by one
// where truncating rounded up (negative non-integers).
template <int W>
static inline __attribute__((always_inline)) void scaledsamples(const float* in, int16_t* out, size_t n, float peak) {
    typedef typename vectors<W>::vf vf;
    typedef typename vectors<W>::vi vi;
    typedef int16_t vs __attribute__((vector_size(W * 2)));
    const vf low = vf{} - 32768.0f;
    const vf high = vf{} + 32767.0f;
    size_t i = 0;
    for (; i + W <= n; i += W) {
        vf y;
        std::memcpy(&y, in + i, sizeof y);
        y = y / peak;
        y = y * 32768.0f;
        y = y == y ? y : vf{};  // not a number: silence
        y = y < low ? low : y;
        y = y > high ? high : y;
        vi v = __builtin_convertvector(y, vi);
        v += __builtin_convertvector(v, vf) > y;  // true is -1
        const vs narrow = __builtin_convertvector(v, vs);
        std::memcpy(out + i, &narrow, sizeof narrow);
    }
    for (; i < n; ++i) out[i] = tosample16(in[i] / peak);
}

KRAVIK_TARGET("avx512f,avx512bw,avx512vl")
static void scaledsamples16(const float* in, int16_t* out, size_t n, float peak) {
    scaledsamples<16>(in, out, n, peak);
}
KRAVIK_TARGET("avx2")
static void scaledsamples8(const float* in, int16_t* out, size_t n, float peak) { scaledsamples<8>(in, out, n, peak); }

void normalisesamples(const float* in, int16_t* out, size_t n, float peak) {
    if (lanes == 16) {
        scaledsamples16(in, out, n, peak);
    } else if (lanes == 8) {
        scaledsamples8(in, out, n, peak);
    } else {
        scaledsamples<4>(in, out, n, peak);
    }
}

void songsamples16(synthcontext& c, uint64_t first, size_t count, int16_t* out) {
    const uint64_t total = songsamplestotal;
    const uint64_t S = static_cast<uint64_t>(sampleframe);
    const float peak = songpeak;
    size_t done = 0;
    while (done < count) {
        const uint64_t at = first + done;
        if (at >= total) {
            std::memset(out + done, 0, (count - done) * sizeof(int16_t));
            break;
        }
        const int64_t f = static_cast<int64_t>(at / S);
        const int32_t from = static_cast<int32_t>(at % S);
        const size_t n = static_cast<size_t>(
            std::min<uint64_t>({count - done, S - static_cast<uint64_t>(from), uint64_t(synthpiece), total - at}));
        // A silent song (peak 0) stays silent.
        if (peak > 0.0f && synthpiecein(c, f, from, static_cast<int32_t>(n), c.samples)) {
            normalisesamples(c.samples, out + done, n, peak);
        } else {
            std::memset(out + done, 0, n * sizeof(int16_t));
        }
        done += n;
    }
}

uint64_t synthworkingbytes(int32_t jobthreads) {
    // The lane tables: per key, span + 2g phase offsets for every g.
    uint64_t tables = 0;
    for (int gi = 0; gi < grains; ++gi) {
        const uint64_t g = uint64_t(1) << gi;
        tables += 128 * (std::max<uint64_t>(2 * g, widestvector * blockvectors) + 2 * g) * sizeof(int32_t);
    }
    const uint64_t ramps = 2 * (static_cast<uint64_t>(sampleframe) + widestvector) * sizeof(float);
    const uint64_t threads = static_cast<uint64_t>(std::clamp<int32_t>(jobthreads, 1, mostjobthreads));
    return tables + ramps + (threads + 2) * sizeof(synthcontext) + exportworkingbytes(threads);
}

uint64_t exportpiecebytes(uint64_t threads) {
    // Large pieces mean few hand-overs between the threads and large
    // writes; the pieces in flight stay within 16 MiB where they can.
    uint64_t bytes = uint64_t(1) << 20;
    while (bytes > (uint64_t(128) << 10) && exportpiecesperthread * threads * bytes > (uint64_t(16) << 20)) bytes /= 2;
    return bytes;
}

uint64_t exportworkingbytes(uint64_t threads) {
    // Per thread: its pieces, its context and what is known of its
    // pieces; room to align the pieces.
    return threads * (exportpiecesperthread * exportpiecebytes(threads) + sizeof(synthcontext) + sizeof(uint64_t)) +
           uncachedblock;
}

namespace {

// Frames handed out at a time.
int64_t framesperturn() {
    const int64_t S = sampleframe;
    return std::max<int64_t>(2, 32768 / S);
}

// Float bits of a non-negative float, which order as the floats do.
uint32_t floatbits(float x) {
    uint32_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

float bitsfloat(uint32_t b) {
    float x;
    std::memcpy(&x, &b, sizeof x);
    return x;
}

// The message pump of the synthesis, on the main thread only.
void synthpump() {
    if (newframe.load() != 0) {
        pumpmessage();
        newframe = 0;
    }
}

// The largest magnitude of n samples: many lanes at once, each keeping the
// largest magnitude of its samples; a value that is not a number never
// counts.
float framepeak(const float* out, size_t n) {
    typedef vectors<4>::vf vf;
    vf peaks = {};
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        vf x;
        std::memcpy(&x, out + j, sizeof x);
        const vf magnitude = x < 0 ? -x : x;
        peaks = magnitude > peaks ? magnitude : peaks;
    }
    float largest = 0.0f;
    for (int l = 0; l < 4; ++l) {
        if (peaks[l] > largest) largest = peaks[l];
    }
    for (; j < n; ++j) {
        const float magnitude = std::fabs(out[j]);
        if (magnitude > largest) largest = magnitude;
    }
    return largest;
}

template <int W>
inline __attribute__((always_inline)) float boundof(const float* cur, const float* prev) {
    typedef typename vectors<W>::vf vf;
    typedef typename vectors<W>::vi vi;
    vf sum = {};
    vi sounding = {};
    vi odd = {};
    for (int32_t k = 0; k < 128; k += W) {
        vf a, b;
        std::memcpy(&a, cur + k, sizeof a);
        std::memcpy(&b, prev + k, sizeof b);
        // A value that is not a number sounds and is never bounded.
        sounding |= (a != 0) | (b != 0);
        odd |= (a != a) | (b != b);
        a = a < 0 ? -a : a;
        b = b < 0 ? -b : b;
        sum += a > b ? a : b;
    }
    float total = 0.0f;
    bool any = false;
    bool unbounded = false;
    for (int l = 0; l < W; ++l) {
        total += sum[l];
        any = any || sounding[l] != 0;
        unbounded = unbounded || odd[l] != 0;
    }
    if (!any) return -1.0f;
    return unbounded ? HUGE_VALF : total * 1.0001f;
}

KRAVIK_TARGET("avx2")
float boundof8(const float* cur, const float* prev) { return boundof<8>(cur, prev); }

// The bound of frame f (0 to N): the sum over keys of the larger intensity
// it moves between, in float, raised by a margin far above the relative
// rounding of that sum (added in any order) and of the frame's own sums
// (about 128 roundings of 2^-24 each); infinite where a key is not a
// number; negative when no key sounds. Eight keys at a time where the
// processor has them, else four: the frames are read at about the speed of
// memory.
float framebound(int64_t f) {
    const int64_t N = static_cast<int64_t>(song.size());
    const float* cur = f < N ? song[static_cast<size_t>(f)].intensity : silentframe;
    const float* prev = f >= 1 ? song[static_cast<size_t>(f - 1)].intensity : silentframe;
    return lanes >= 8 ? boundof8(cur, prev) : boundof<4>(cur, prev);
}

// A finer bound, for frames whose own bound reaches the largest magnitude
// found: the frame in blocks of four samples. Over a block a key whose wave
// stays on one flat part (-1 or +1 at the block's first and last sample,
// with half a period longer than the block) gives its sign times an
// amplitude between the two intensities' contributions: the block's samples
// lie within the larger magnitude of the signed sums over those keys of
// the frame's two intensities, plus the larger intensity of every other
// key, plus the frame bound's margin. A frame each of whose blocks lies
// below the largest magnitude found cannot raise it. Followed only where
// float(t) is exact or even (below 2^25 samples), and in blocks of eight
// where it is a multiple of 4 (below 2^26): there a block moves every phase
// on by one fixed step.
constexpr int32_t boundblock = 4;
constexpr int64_t boundgrain = 4;

// W blocks at a time: true when every block of the frame lies below peak.
template <int W>
inline __attribute__((always_inline)) bool blockgroups(const blockkey* keys, int32_t n, int32_t blocks, float others,
                                                       float margin, float peak) {
    typedef typename vectors<W>::vf vf;
    typedef typename vectors<W>::vi vi;
    for (int32_t b = 0; b < blocks; b += W) {
        vf up = {};
        vf down = {};
        vf rest = {};
        for (int32_t i = 0; i < n; ++i) {
            const blockkey& a = keys[i];
            vi first;
            std::memcpy(&first, a.phase, sizeof first);
            vi last = first + a.end;
            last = last >= a.modulus ? last - a.modulus : last;
            const vi lowboth = (first <= a.low) & (last <= a.low);
            const vi highboth = (first >= a.half) & (first <= a.high) & (last >= a.half) & (last <= a.high);
            const vf zero = {};
            const vf cur = zero + a.cur;
            const vf prev = zero + a.prev;
            up += highboth ? cur : (lowboth ? -cur : zero);
            down += highboth ? prev : (lowboth ? -prev : zero);
            rest += (highboth | lowboth) != 0 ? zero : zero + a.larger;
            vi next = first + a.advance;
            next = next >= a.modulus ? next - a.modulus : next;
            std::memcpy(a.phase, &next, sizeof next);
        }
        up = up < 0 ? -up : up;
        down = down < 0 ? -down : down;
        const vf bound = (up > down ? up : down) + rest + others + margin;
        const int32_t count = std::min(W, blocks - b);
        for (int32_t l = 0; l < count; ++l) {
            if (!(bound[l] < peak)) return false;
        }
    }
    return true;
}

KRAVIK_TARGET("avx2")
bool blockgroups8(const blockkey* keys, int32_t n, int32_t blocks, float others, float margin, float peak) {
    return blockgroups<8>(keys, n, blocks, others, margin, peak);
}

// True when no sample of frame f, whose keys are all finite numbers, can
// reach peak; false when one may, or where the blocks are not followed.
bool blocksbelow(synthcontext& c, int64_t f, float peak) {
    const int64_t N = static_cast<int64_t>(song.size());
    const float* cur = f < N ? song[static_cast<size_t>(f)].intensity : silentframe;
    const float* prev = f >= 1 ? song[static_cast<size_t>(f - 1)].intensity : silentframe;
    const int32_t S = sampleframe;
    const int64_t t0 = f * S;
    const int64_t grain = grainof(t0);
    if (grain > boundgrain) return false;
    const int32_t block = grain <= 2 ? boundblock : 2 * boundblock;
    const int32_t blocks = (S + block - 1) / block;
    // The last block may reach into the next frame: a wave flat over the
    // whole block is flat over the frame's part of it.
    const int64_t tend = t0 + static_cast<int64_t>(blocks) * block - 1;
    if (grainof(tend) != grain) return false;
    const int64_t base = t0 & ~(2 * grain - 1);
    const int64_t shift = t0 - base;
    // float(t) of the frame's first sample, and how far on it is at its
    // first block's last (the same for every block).
    const int64_t T0 = base + roundtograin(shift, grain);
    const int64_t span = roundtograin(shift + block - 1, grain) - roundtograin(shift, grain);
    const int32_t width = lanes >= 8 ? 8 : 4;
    float others = 0.0f;
    float total = 0.0f;
    int32_t n = 0;
    for (int32_t k = 0; k < 128; ++k) {
        if (cur[k] == 0 && prev[k] == 0) continue;
        const float larger = std::max(std::fabs(cur[k]), std::fabs(prev[k]));
        total += larger;
        const keyoscillator& o = oscillators[k];
        // Half a period longer than a block and the spacing of float(t):
        // no wave goes from one flat part through the other and back.
        if (!o.integral || !(periods[k] >= static_cast<float>(2 * (block + grain) + 2))) {
            others += larger;
            continue;
        }
        blockkey& a = c.blockkeys[n++];
        const uint32_t m = static_cast<uint32_t>(o.modulus);
        a.cur = cur[k];
        a.prev = prev[k];
        a.larger = larger;
        a.modulus = o.modulus;
        a.half = o.modulus / 2;
        a.low = a.half - 2 * static_cast<int32_t>(o.range);
        a.high = o.modulus - 2 * static_cast<int32_t>(o.range);
        a.end = static_cast<int32_t>(o.steps[span]);
        a.advance = static_cast<int32_t>(o.groupsteps[block == boundblock ? 0 : 1][width == 8 ? 1 : 0]);
        a.phase = c.lanephases + static_cast<size_t>(k) * synthlanes;
        uint32_t d = static_cast<uint32_t>(static_cast<uint64_t>(T0) * o.step % m);
        for (int32_t l = 0; l < width; ++l) {
            a.phase[l] = static_cast<int32_t>(d);
            d += o.steps[block];
            if (d >= m) d -= m;
        }
    }
    // The rounding of every sum, as in the frame's own bound.
    const float margin = total * 0.0001f;
    if (!(others + margin < peak)) return false;
    if (width == 8) return blockgroups8(c.blockkeys, n, blocks, others, margin, peak);
    return blockgroups<4>(c.blockkeys, n, blocks, others, margin, peak);
}

// The largest magnitude of frame f's float samples, made piece by piece;
// false when no key sounds in it.
bool framemagnitude(synthcontext& c, int64_t f, float& magnitude) {
    const int32_t S = sampleframe;
    magnitude = 0.0f;
    for (int32_t from = 0; from < S; from += synthpiece) {
        const int32_t count = std::min(synthpiece, S - from);
        if (!synthpiecein(c, f, from, count, c.samples)) return false;
        magnitude = std::max(magnitude, framepeak(c.samples, static_cast<size_t>(count)));
    }
    return true;
}

void raisepeak(std::atomic<uint32_t>& peak, float magnitude) {
    const uint32_t bits = floatbits(magnitude);
    uint32_t seen = peak.load();
    while (bits > seen && !peak.compare_exchange_weak(seen, bits)) {
    }
}

// The peak pass: every frame in turns of a few, each synthesised only when
// its bound reaches the largest magnitude found so far.
struct peakjob {
    std::atomic<int64_t> next{0};
    int64_t frames = 0;             // N + 1, the closing frame included
    std::atomic<uint32_t> peak{0};  // bits of the largest magnitude found
    std::atomic<bool> stop{false};
    synthcontext* contexts = nullptr;
    std::vector<int64_t> estimate;  // the frames of the first estimate
    std::atomic<size_t> nextestimate{0};
};

void peakbody(int32_t index, void* context) {
    peakjob& job = *static_cast<peakjob*>(context);
    synthcontext& c = job.contexts[index];
    const int64_t turn = framesperturn();
    // The first estimate's frames before any other, shared out.
    for (size_t i = job.nextestimate.fetch_add(1); i < job.estimate.size(); i = job.nextestimate.fetch_add(1)) {
        float magnitude = 0.0f;
        if (framemagnitude(c, job.estimate[i], magnitude)) raisepeak(job.peak, magnitude);
    }
    while (!job.stop.load(std::memory_order_relaxed)) {
        const int64_t first = job.next.fetch_add(turn);
        if (first >= job.frames) break;
        const int64_t last = std::min(first + turn, job.frames);
        uint64_t done = 0;
        for (int64_t f = first; f < last; ++f) {
            // No sample of this frame can be larger than the largest found.
            const float peak = bitsfloat(job.peak.load(std::memory_order_relaxed));
            const float bound = framebound(f);
            if (bound < peak) continue;
            // Blocks only where every key is a finite number.
            if (bound < HUGE_VALF && blocksbelow(c, f, peak)) continue;
            float magnitude = 0.0f;
            if (!framemagnitude(c, f, magnitude)) continue;
            ++done;
            raisepeak(job.peak, magnitude);
        }
        peakframes.fetch_add(done);
        // Frame 0 is not counted: the count ends at N.
        loadedbytes.fetch_add(static_cast<uint64_t>(last - first - (first == 0 ? 1 : 0)));
        if (index == 0) synthpump();
    }
}

}  // namespace

float soundrender() {
    const int64_t N = static_cast<int64_t>(song.size());
    const int64_t S = sampleframe;
    synthsetup();
    loadedbytes.store(0);
    peakframes.store(0);
    songpeak = 0.0f;
    songsamplestotal = 0;
    if (N == 0) {
        songsamplestotal = static_cast<uint64_t>(S);
        return 0.0f;
    }
    const int32_t threads = jobthreads();
    std::unique_ptr<synthcontext[]> contexts(new synthcontext[static_cast<size_t>(threads)]);
    synthpump();

    peakjob job;
    job.contexts = contexts.get();
    job.frames = N + 1;

    // A first estimate from the loudest bounds among a spread of frames:
    // the frames of largest bound, which usually hold the peak or come
    // near it, rule most of the others out before they are synthesised.
    // The job's threads synthesise them first.
    {
        const int64_t spread = 4096;
        const int64_t stride = std::max<int64_t>(1, (N + 1) / spread);
        std::vector<std::pair<float, int64_t>> sample;
        for (int64_t f = 0; f <= N; f += stride) {
            const float bound = framebound(f);
            if (bound >= 0) sample.emplace_back(bound, f);
        }
        const size_t top = std::min<size_t>(32, sample.size());
        std::partial_sort(sample.begin(), sample.begin() + static_cast<std::ptrdiff_t>(top), sample.end(),
                          [](const std::pair<float, int64_t>& a, const std::pair<float, int64_t>& b) {
                              return a.first > b.first || (a.first == b.first && a.second < b.second);
                          });
        for (size_t i = 0; i < top; ++i) job.estimate.push_back(sample[i].second);
        peakframes.store(top);
    }
    runjob(threads, peakbody, &job, &job.stop);
    songpeak = bitsfloat(job.peak.load());
    songsamplestotal = static_cast<uint64_t>(N + 1) * static_cast<uint64_t>(S);
    return songpeak;
}
