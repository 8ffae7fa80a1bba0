// The offline synthesis.
//
// The waveform equals, bit for bit, the plain per-sample evaluation: for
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
// Frames that straddle a change of g, lie beyond 2^31 samples or sound a
// key with a period outside 2 to 2^23 are computed literally.
//
// The song is kept as the 16-bit samples that the sound device and the WAV
// file get: tosample16(w[t] / peak), the very values of dividing the whole
// float waveform by its peak and converting it. The float waveform itself
// is never held. Two passes over the frames make it:
//
// * The peak pass finds the peak. No sample of a frame can be larger than
//   the sum over its keys of the larger of the two intensities it moves
//   between (the wave never leaves -1..1 and the ramps never leave 0..1),
//   give or take the rounding of the sums, which a margin covers. Frames
//   are synthesised in the order of that bound, loudest first, and once the
//   bound falls below the largest magnitude found no later frame can hold
//   a larger one: usually a few frames decide the peak.
// * The output pass writes every sounding frame's samples divided by the
//   peak and converted: those the peak pass computed and kept (up to 256
//   MiB of them: a dense song, whose bounds rule out little, is so
//   synthesised about once), the others synthesised again. Silent frames
//   are not written at all: the samples start as memory that reads as
//   zero.
//
// Both passes share their frames out among the cores; every frame is
// computed alone from the song, so the samples do not depend on which
// thread computed them.
#include "song/synth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "core/globals.h"
#include "core/platform.h"
#include "song/midi.h"
#include "song/parallel.h"
#include "song/song.h"
#include "song/tuning.h"
#include "song/wav.h"

int16_t* songpcm = nullptr;
uint64_t songpcmcount = 0;
int32_t synthwidth = 0;
std::atomic<uint64_t> peakframes{0};

// Vectors per block, the widest vector, and the coarsest spacing of float(t)
// (t up to 2^31) that the vector kernel follows.
static constexpr int32_t blockvectors = 4;
static constexpr int32_t widestvector = 16;
static constexpr int64_t coarsestgrain = 128;
// Phases kept per key: the lanes of a block, or 2g when that is more.
static constexpr int32_t maxspan = 2 * coarsestgrain;
// Phase offsets kept per key: one span from any start within 2g.
static constexpr int32_t offsetstride = maxspan + 2 * coarsestgrain;

// A key's oscillator in integer phase units (see above).
struct keyoscillator {
    bool integral;    // period within [2, 2^23): the vector kernel can play it
    int32_t modulus;  // 4M, one period
    int32_t rise;     // R - 2M
    int32_t fall;     // 4M - R
    float range;      // R
    float scale;      // 1 / R
    uint64_t step;    // phase advance per sample, 2R mod 4M
};

// What the kernel needs of one sounding key in the current frame.
struct activekey {
    float cur;   // intensity in this frame, or 0 past the song's end
    float prev;  // intensity in the previous frame, or 0 before frame 0
    int32_t modulus;
    int32_t rise;
    int32_t fall;
    int32_t spanstep;
    float range;
    float scale;
    int32_t start;           // phase at the aligned start of the frame
    const int32_t* offsets;  // phase offsets of the lanes from there
    int32_t* phase;          // the span of lane phases
};

// The lane tables of one spacing g of float(t), built when first needed.
struct lanetable {
    bool built = false;
    int32_t span = 0;  // lane phases in use per key
    int32_t spanstep[128] = {};
    std::vector<int32_t> offsets;  // per key, offsetstride of them
};

// Spacings the vector kernel follows: 1, 2, 4 ... coarsestgrain.
static constexpr int grains = 8;

// What one thread needs to synthesise frames: the lane tables of every
// spacing of float(t) met (frames come in any order), the lane phases, the
// keys of the frame and room for its samples.
struct synthcontext {
    lanetable tables[grains];
    std::vector<int32_t> lanephases;
    activekey activekeys[128];
    std::vector<float> samples;
};

// Ramp tables, padded with zeros so that a whole vector can always be read.
static std::vector<float> rampup;
static std::vector<float> rampdown;
static keyoscillator oscillators[128];
static int32_t lanes = 4;
static synthcontext maincontext;
static const float silentframe[128] = {};

// float(t) for t = r, with r counted from a multiple of 2g inside a range of
// spacing g: r rounded to a multiple of g, ties to an even multiple.
static int64_t roundtograin(int64_t r, int64_t g) {
    if (g == 1) return r;
    int64_t q = r / g;
    const int64_t rest = r % g;
    if (rest > g / 2 || (rest == g / 2 && (q & 1) != 0)) ++q;
    return q * g;
}

// The spacing of float(t) over the samples t0 to t1, when it is the same
// for all of them and the vector kernel follows it; otherwise 0.
static int64_t framegrain(int64_t t0, int64_t t1) {
    if (t1 <= (int64_t(1) << 24)) return 1;
    int64_t g = 2;
    int64_t top = int64_t(1) << 25;
    while (t1 > top) {
        g *= 2;
        top *= 2;
        if (g > coarsestgrain) return 0;
    }
    return t0 >= top / 2 ? g : 0;
}

static void preparecontext(synthcontext& c) {
    for (lanetable& t : c.tables) t.built = false;
    c.lanephases.assign(static_cast<size_t>(128) * maxspan, 0);
    c.samples.assign(static_cast<size_t>(sampleframe) + widestvector, 0.0f);
}

// The lane tables of spacing g, built on first use.
static const lanetable& lanetables(synthcontext& c, int64_t g) {
    lanetable& t = c.tables[__builtin_ctzll(static_cast<uint64_t>(g))];
    if (t.built) return t;
    const int32_t blocklanes = lanes * blockvectors;
    t.span = static_cast<int32_t>(2 * g > blocklanes ? 2 * g : blocklanes);
    t.offsets.assign(static_cast<size_t>(128) * offsetstride, 0);
    for (int32_t k = 0; k < 128; ++k) {
        const keyoscillator& o = oscillators[k];
        if (!o.integral) continue;
        int32_t* offsets = t.offsets.data() + static_cast<size_t>(k) * offsetstride;
        for (int64_t r = 0; r < t.span + 2 * g; ++r) {
            offsets[r] = static_cast<int32_t>(static_cast<uint64_t>(roundtograin(r, g)) * o.step %
                                              static_cast<uint64_t>(o.modulus));
        }
        t.spanstep[k] = static_cast<int32_t>(static_cast<uint64_t>(t.span) * o.step % static_cast<uint64_t>(o.modulus));
    }
    t.built = true;
    return t;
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
static inline __attribute__((always_inline)) void blockkernel(const activekey* keys, int32_t n, const float* up,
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
        const activekey& a = keys[i];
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

// One frame through the vector kernel: sets the lane phases of the frame's
// first span, then runs whole blocks, whole vectors and a last part vector.
template <int W>
static inline __attribute__((always_inline)) void vectorframe(const activekey* keys, int32_t n, int32_t span,
                                                              int32_t shift, float* out) {
    typedef typename vectors<W>::vi vi;
    for (int32_t i = 0; i < n; ++i) {
        const activekey& a = keys[i];
        for (int32_t l = 0; l < span; l += W) {
            vi p;
            std::memcpy(&p, a.offsets + shift + l, sizeof(vi));
            p = p + a.start;
            p = p >= a.modulus ? p - a.modulus : p;
            std::memcpy(a.phase + l, &p, sizeof(vi));
        }
    }
    const int32_t S = sampleframe;
    const int32_t blocklanes = W * blockvectors;
    const int32_t slots = span / blocklanes;
    const int32_t blocks = S / blocklanes;
    const float* up = rampup.data();
    const float* down = rampdown.data();
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t at = b * blocklanes;
        blockkernel<W, blockvectors>(keys, n, up + at, down + at, out + at, (b % slots) * blocklanes, true);
    }
    int32_t done = blocks * blocklanes;
    int32_t lane = (blocks % slots) * blocklanes;
    while (S - done >= W) {
        blockkernel<W, 1>(keys, n, up + done, down + done, out + done, lane, false);
        done += W;
        lane += W;
    }
    if (done < S) {
        float rest[W];
        blockkernel<W, 1>(keys, n, up + done, down + done, rest, lane, false);
        std::memcpy(out + done, rest, static_cast<size_t>(S - done) * sizeof(float));
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define KRAVIK_TARGET(isa) __attribute__((target(isa)))
#else
#define KRAVIK_TARGET(isa)
#endif

KRAVIK_TARGET("avx512f")
static void vectorframe16(const activekey* keys, int32_t n, int32_t span, int32_t shift, float* out) {
    vectorframe<16>(keys, n, span, shift, out);
}
KRAVIK_TARGET("avx2")
static void vectorframe8(const activekey* keys, int32_t n, int32_t span, int32_t shift, float* out) {
    vectorframe<8>(keys, n, span, shift, out);
}
static void vectorframe4(const activekey* keys, int32_t n, int32_t span, int32_t shift, float* out) {
    vectorframe<4>(keys, n, span, shift, out);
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
    }
    const int32_t widest = widestlanes();
    lanes = (synthwidth == 4 || synthwidth == 8 || synthwidth == 16) && synthwidth <= widest ? synthwidth : widest;
    preparecontext(maincontext);
}

// Frame f into out; false (out untouched) when no key sounds in it.
static bool synthframein(synthcontext& c, int64_t f, float* out) {
    const int32_t S = sampleframe;
    const int64_t N = static_cast<int64_t>(song.size());
    const float* cur = f < N ? song[static_cast<size_t>(f)].intensity : silentframe;
    const float* prev = f >= 1 && f - 1 < N ? song[static_cast<size_t>(f - 1)].intensity : silentframe;
    const int64_t t0 = f * S;
    const int64_t grain = framegrain(t0, t0 + S - 1);
    bool vector = grain != 0;
    int32_t sounding[128];
    int32_t n = 0;
    for (int32_t k = 0; k < 128; ++k) {
        // A value that is not a number counts as sounding.
        if (cur[k] != 0 || prev[k] != 0) {
            sounding[n++] = k;
            if (!oscillators[k].integral) vector = false;
        }
    }
    if (n == 0) return false;
    if (!vector) {
        // The frame as written: gettonesample for every sample of every key.
        const float* up = rampup.data();
        const float* down = rampdown.data();
        for (int32_t j = 0; j < S; ++j) {
            float acc = 0.0f;
            for (int32_t i = 0; i < n; ++i) {
                const int32_t k = sounding[i];
                acc += gettonesample(t0 + j, periods[k]) * (cur[k] * up[j] + prev[k] * down[j]);
            }
            out[j] = acc;
        }
        return true;
    }
    const lanetable& table = lanetables(c, grain);
    const int64_t base = t0 & ~(2 * grain - 1);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = sounding[i];
        const keyoscillator& o = oscillators[k];
        activekey& a = c.activekeys[i];
        a.cur = cur[k];
        a.prev = prev[k];
        a.modulus = o.modulus;
        a.rise = o.rise;
        a.fall = o.fall;
        a.spanstep = table.spanstep[k];
        a.range = o.range;
        a.scale = o.scale;
        a.start = static_cast<int32_t>(static_cast<uint64_t>(base) * o.step % static_cast<uint64_t>(o.modulus));
        a.offsets = table.offsets.data() + static_cast<size_t>(k) * offsetstride;
        a.phase = c.lanephases.data() + static_cast<size_t>(k) * maxspan;
    }
    const int32_t shift = static_cast<int32_t>(t0 - base);
    if (lanes == 16) {
        vectorframe16(c.activekeys, n, table.span, shift, out);
    } else if (lanes == 8) {
        vectorframe8(c.activekeys, n, table.span, shift, out);
    } else {
        vectorframe4(c.activekeys, n, table.span, shift, out);
    }
    return true;
}

void synthframe(int64_t f, float* out) {
    if (!synthframein(maincontext, f, out)) std::memset(out, 0, static_cast<size_t>(sampleframe) * sizeof(float));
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

int16_t* newsongsamples(uint64_t n) {
    std::free(songpcm);
    songpcm = nullptr;
    songpcmcount = 0;
    // calloc: a large block comes straight from the system, already zero,
    // so nothing is written until a sample is. No large-page advice: on the
    // machines measured, first touches of large pages cost more than the
    // page faults they save.
    void* p = n > 0 ? std::calloc(static_cast<size_t>(n), sizeof(int16_t)) : nullptr;
    if (n > 0 && !p) throw std::bad_alloc();
    songpcm = static_cast<int16_t*>(p);
    songpcmcount = n;
    return songpcm;
}

namespace {

// Frames handed out at a time; at least two, so that every share of the
// output pass but one counts at least one frame.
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
    typedef vectors<16>::vf vf;
    vf peaks = {};
    size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        vf x;
        std::memcpy(&x, out + j, sizeof x);
        const vf magnitude = x < 0 ? -x : x;
        peaks = magnitude > peaks ? magnitude : peaks;
    }
    float largest = 0.0f;
    for (int l = 0; l < 16; ++l) {
        if (peaks[l] > largest) largest = peaks[l];
    }
    for (; j < n; ++j) {
        const float magnitude = std::fabs(out[j]);
        if (magnitude > largest) largest = magnitude;
    }
    return largest;
}

// The peak pass: candidates in order of their bound, loudest first.
// Frames the peak pass computed are kept for the output pass, while room
// lasts: a dense song (many keys at once, where the bounds rule out little)
// is then synthesised about once, not twice.
constexpr uint64_t keptbytes = uint64_t(256) << 20;

struct keptframes {
    std::unique_ptr<float[]> samples;  // slots of sampleframe samples
    size_t slots = 0;
    std::atomic<size_t> used{0};
    std::vector<int32_t> slotof;  // per frame: its slot, or -1

    // Where frame f may be computed into: a slot of its own, or out.
    float* place(int64_t f, float* out) {
        if (slots == 0) return out;
        const size_t slot = used.fetch_add(1);
        if (slot >= slots) return out;
        slotof[static_cast<size_t>(f)] = static_cast<int32_t>(slot);
        return samples.get() + slot * static_cast<size_t>(sampleframe);
    }
    const float* find(int64_t f) const {
        if (slots == 0 || slotof[static_cast<size_t>(f)] < 0) return nullptr;
        return samples.get() + static_cast<size_t>(slotof[static_cast<size_t>(f)]) * static_cast<size_t>(sampleframe);
    }
};

struct peakjob {
    std::vector<std::pair<float, int64_t>> candidates;  // (bound with margin, frame)
    std::atomic<size_t> next{0};
    std::atomic<uint32_t> peak{0};  // bits of the largest magnitude found
    std::atomic<bool> stop{false};
    synthcontext* contexts;
    keptframes* kept;
};

void raisepeak(std::atomic<uint32_t>& peak, float magnitude) {
    const uint32_t bits = floatbits(magnitude);
    uint32_t seen = peak.load();
    while (bits > seen && !peak.compare_exchange_weak(seen, bits)) {
    }
}

void peakbody(int32_t index, void* context) {
    peakjob& job = *static_cast<peakjob*>(context);
    synthcontext& c = job.contexts[index];
    const size_t S = static_cast<size_t>(sampleframe);
    float* out = c.samples.data();
    const size_t turn = 4;
    while (!job.stop.load(std::memory_order_relaxed)) {
        const size_t first = job.next.fetch_add(turn);
        if (first >= job.candidates.size()) break;
        const size_t last = std::min(first + turn, job.candidates.size());
        size_t done = 0;
        for (size_t i = first; i < last; ++i) {
            // No sample of this frame, or of any later candidate, can be
            // larger than the largest found so far.
            if (job.candidates[i].first < bitsfloat(job.peak.load())) {
                job.next.store(job.candidates.size());
                break;
            }
            const int64_t f = job.candidates[i].second;
            float* into = job.kept->place(f, out);
            if (!synthframein(c, f, into)) continue;
            ++done;
            raisepeak(job.peak, framepeak(into, S));
        }
        peakframes.fetch_add(done);
        if (index == 0 && done > 0) synthpump();
    }
}

// The output pass.
struct outputjob {
    std::atomic<int64_t> next{0};
    int64_t frames = 0;  // N + 1, the closing frame included
    float peak = 0.0f;
    std::atomic<bool> stop{false};
    synthcontext* contexts;
    const keptframes* kept;
};

void outputbody(int32_t index, void* context) {
    outputjob& job = *static_cast<outputjob*>(context);
    synthcontext& c = job.contexts[index];
    const int64_t S = sampleframe;
    const int64_t turn = framesperturn();
    float* out = c.samples.data();
    // A silent song (peak 0) stays silent: its samples are already zero.
    const bool audible = job.peak > 0.0f;
    while (!job.stop.load(std::memory_order_relaxed)) {
        const int64_t first = job.next.fetch_add(turn);
        if (first >= job.frames) break;
        const int64_t last = std::min(first + turn, job.frames);
        for (int64_t f = first; f < last && audible; ++f) {
            if (const float* samples = job.kept->find(f)) {
                normalisesamples(samples, songpcm + f * S, static_cast<size_t>(S), job.peak);
            } else if (synthframein(c, f, out)) {
                normalisesamples(out, songpcm + f * S, static_cast<size_t>(S), job.peak);
            }
        }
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
    if (N == 0) {
        newsongsamples(static_cast<uint64_t>(S));
        return 0.0f;
    }
    const int32_t threads = jobthreads();
    std::vector<synthcontext> contexts(static_cast<size_t>(threads));
    for (synthcontext& c : contexts) preparecontext(c);
    synthpump();

    // The bound of every frame: the sum over keys of the larger intensity
    // it moves between, in float, raised by a margin far above the
    // relative rounding of that sum and of the frame's own sums (about 128
    // roundings of 2^-24 each).
    float peak = 0.0f;
    keptframes kept;
    {
        peakjob job;
        job.contexts = contexts.data();
        job.kept = &kept;
        job.candidates.reserve(static_cast<size_t>(N) + 1);
        for (int64_t f = 0; f <= N; ++f) {
            const float* cur = f < N ? song[static_cast<size_t>(f)].intensity : silentframe;
            const float* prev = f >= 1 ? song[static_cast<size_t>(f - 1)].intensity : silentframe;
            float sum = 0.0f;
            bool sounding = false;
            for (int32_t k = 0; k < 128; ++k) {
                const float a = std::fabs(cur[k]);
                const float b = std::fabs(prev[k]);
                sum += a > b ? a : b;
                // A value that is not a number sounds and is never bounded.
                sounding = sounding || cur[k] != 0 || prev[k] != 0;
                if (a != a || b != b) sum = HUGE_VALF;
            }
            if (sounding) job.candidates.emplace_back(sum * 1.0001f, f);
        }
        // The loudest few first, on this thread: their peak already rules
        // out most frames, so only the rest that may beat it are sorted.
        const auto louder = [](const std::pair<float, int64_t>& a, const std::pair<float, int64_t>& b) {
            return a.first > b.first || (a.first == b.first && a.second < b.second);
        };
        std::vector<std::pair<float, int64_t>>& list = job.candidates;
        const size_t top = std::min<size_t>(32, list.size());
        std::partial_sort(list.begin(), list.begin() + static_cast<ptrdiff_t>(top), list.end(), louder);
        // Room to keep what the peak pass computes: nothing is written
        // to it but the frames computed.
        const uint64_t framebytes = static_cast<uint64_t>(S) * sizeof(float);
        kept.slots = static_cast<size_t>(std::min<uint64_t>(keptbytes / framebytes, list.size()));
        if (kept.slots > 0) {
            kept.samples.reset(new float[kept.slots * static_cast<size_t>(S)]);
            kept.slotof.assign(static_cast<size_t>(N) + 1, -1);
        }
        float* out = contexts[0].samples.data();
        for (size_t i = 0; i < top; ++i) {
            float* into = kept.place(list[i].second, out);
            synthframein(contexts[0], list[i].second, into);
            raisepeak(job.peak, framepeak(into, static_cast<size_t>(S)));
        }
        peakframes.store(top);
        const float found = bitsfloat(job.peak.load());
        list.erase(std::remove_if(list.begin() + static_cast<ptrdiff_t>(top), list.end(),
                                  [found](const std::pair<float, int64_t>& c) { return c.first < found; }),
                   list.end());
        std::sort(list.begin() + static_cast<ptrdiff_t>(top), list.end(), louder);
        job.next.store(top);
        runjob(threads, peakbody, &job, &job.stop);
        peak = bitsfloat(job.peak.load());
    }

    newsongsamples(static_cast<uint64_t>((N + 1) * S));
    outputjob job;
    job.contexts = contexts.data();
    job.kept = &kept;
    job.frames = N + 1;
    job.peak = peak;
    runjob(threads, outputbody, &job, &job.stop);
    return peak;
}
