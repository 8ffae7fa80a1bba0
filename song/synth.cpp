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
#include "song/synth.h"

#include <cmath>
#include <cstring>

#include "core/globals.h"
#include "core/platform.h"
#include "song/midi.h"
#include "song/song.h"
#include "song/tuning.h"

std::vector<float> waveform;
int32_t synthwidth = 0;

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
    bool integral;     // period within [2, 2^23): the vector kernel can play it
    int32_t modulus;   // 4M, one period
    int32_t rise;      // R - 2M
    int32_t fall;      // 4M - R
    float range;       // R
    float scale;       // 1 / R
    uint64_t step;     // phase advance per sample, 2R mod 4M
    int32_t spanstep;  // phase advance over one span of lanes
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

// Ramp tables, padded with zeros so that a whole vector can always be read.
static std::vector<float> rampup;
static std::vector<float> rampdown;
static keyoscillator oscillators[128];
static int32_t lanes = 4;
static int64_t tablegrain = 0;  // spacing the lane offsets were built for
static int32_t span = 0;        // lane phases in use per key
static std::vector<int32_t> laneoffsets;
static std::vector<int32_t> lanephases;
static activekey activekeys[128];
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

static void buildlanetables(int64_t g) {
    const int32_t blocklanes = lanes * blockvectors;
    span = static_cast<int32_t>(2 * g > blocklanes ? 2 * g : blocklanes);
    for (int32_t k = 0; k < 128; ++k) {
        keyoscillator& o = oscillators[k];
        if (!o.integral) continue;
        int32_t* offsets = laneoffsets.data() + static_cast<size_t>(k) * offsetstride;
        for (int64_t r = 0; r < span + 2 * g; ++r) {
            offsets[r] = static_cast<int32_t>(static_cast<uint64_t>(roundtograin(r, g)) * o.step %
                                              static_cast<uint64_t>(o.modulus));
        }
        o.spanstep = static_cast<int32_t>(static_cast<uint64_t>(span) * o.step % static_cast<uint64_t>(o.modulus));
    }
    tablegrain = g;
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
static inline __attribute__((always_inline)) void vectorframe(const activekey* keys, int32_t n, int32_t shift,
                                                              float* out) {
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
static void vectorframe16(const activekey* keys, int32_t n, int32_t shift, float* out) {
    vectorframe<16>(keys, n, shift, out);
}
KRAVIK_TARGET("avx2")
static void vectorframe8(const activekey* keys, int32_t n, int32_t shift, float* out) {
    vectorframe<8>(keys, n, shift, out);
}
static void vectorframe4(const activekey* keys, int32_t n, int32_t shift, float* out) {
    vectorframe<4>(keys, n, shift, out);
}

static int32_t widestlanes() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) return 16;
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
    laneoffsets.assign(static_cast<size_t>(128) * offsetstride, 0);
    lanephases.assign(static_cast<size_t>(128) * maxspan, 0);
    tablegrain = 0;
}

void synthframe(int64_t f, float* out) {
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
    if (n == 0) {
        std::memset(out, 0, static_cast<size_t>(S) * sizeof(float));
        return;
    }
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
        return;
    }
    if (grain != tablegrain) buildlanetables(grain);
    const int64_t base = t0 & ~(2 * grain - 1);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t k = sounding[i];
        const keyoscillator& o = oscillators[k];
        activekey& a = activekeys[i];
        a.cur = cur[k];
        a.prev = prev[k];
        a.modulus = o.modulus;
        a.rise = o.rise;
        a.fall = o.fall;
        a.spanstep = o.spanstep;
        a.range = o.range;
        a.scale = o.scale;
        a.start = static_cast<int32_t>(static_cast<uint64_t>(base) * o.step % static_cast<uint64_t>(o.modulus));
        a.offsets = laneoffsets.data() + static_cast<size_t>(k) * offsetstride;
        a.phase = lanephases.data() + static_cast<size_t>(k) * maxspan;
    }
    const int32_t shift = static_cast<int32_t>(t0 - base);
    if (lanes == 16) {
        vectorframe16(activekeys, n, shift, out);
    } else if (lanes == 8) {
        vectorframe8(activekeys, n, shift, out);
    } else {
        vectorframe4(activekeys, n, shift, out);
    }
}

void soundrender() {
    const int64_t N = static_cast<int64_t>(song.size());
    const int64_t S = sampleframe;
    const size_t samples = static_cast<size_t>((N + 1) * S);
    if (waveform.capacity() < samples) {
        waveform = std::vector<float>();
        waveform.reserve(samples);
        adviselargebuffer(waveform.data(), samples * sizeof(float));
    }
    waveform.assign(samples, 0.0f);
    synthsetup();
    loadedbytes.store(0);
    if (N == 0) return;
    synthframe(0, waveform.data());
    for (int64_t f = 1; f < N; ++f) {
        if (newframe.load() != 0) {
            pumpmessage();
            newframe = 0;
        }
        synthframe(f, waveform.data() + f * S);
        loadedbytes.fetch_add(1);
    }
    synthframe(N, waveform.data() + N * S);
    loadedbytes.fetch_add(1);
}

float waveformpeak() {
    // Many lanes at once, each keeping the largest magnitude of its samples;
    // the largest of those is the peak, whatever the order of comparing.
    typedef vectors<32>::vf vf;
    constexpr size_t W = 32;
    const size_t n = waveform.size();
    const float* w = waveform.data();
    vf peaks = {};
    size_t i = 0;
    for (; i + W <= n; i += W) {
        vf x;
        std::memcpy(&x, w + i, sizeof x);
        const vf magnitude = x < 0 ? -x : x;
        peaks = magnitude > peaks ? magnitude : peaks;
    }
    float peak = 0.0f;
    for (size_t l = 0; l < W; ++l) {
        if (peaks[l] > peak) peak = peaks[l];
    }
    for (; i < n; ++i) {
        const float magnitude = std::fabs(w[i]);
        if (magnitude > peak) peak = magnitude;
    }
    return peak;
}

float normalisewaveform() {
    typedef vectors<32>::vf vf;
    constexpr size_t W = 32;
    const size_t n = waveform.size();
    float* w = waveform.data();
    const float peak = waveformpeak();
    // A silent song has no peak to divide by; it stays silent.
    if (!(peak > 0.0f)) return peak;
    size_t i = 0;
    for (; i + W <= n; i += W) {
        vf x;
        std::memcpy(&x, w + i, sizeof x);
        x = x / peak;
        std::memcpy(w + i, &x, sizeof x);
    }
    for (; i < n; ++i) w[i] = w[i] / peak;
    return peak;
}
