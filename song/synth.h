// The synthesis of the song into one mono signal at 48000 samples per
// second: one square wave per sounding key, its amplitude moving linearly
// from one song frame's intensity to the next, scaled so that its largest
// magnitude is full scale, as 16-bit samples.
//
// No sample is kept. Loading finds the peak (soundrender); from then on
// every reader (the sound device's callback, the WAV export, the video
// writer) synthesises the samples it needs when it needs them, each with
// a synthcontext of its own. Every sample depends only on the song frames,
// the tuning and the peak, so it is the same whoever makes it, in whatever
// pieces.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>

// floor(x * 32768) clamped to -32768..32767: 1.0 -> 32767, -1.0 -> -32768,
// 0.5 -> 16384, any value just below 0 -> -1. A value that is not a number
// gives 0 (silence). The 16-bit samples of the sound device, the WAV
// export and the video are these of the float samples divided by the peak.
inline int16_t tosample16(float x) {
    float y = x * 32768.0f;
    if (!(y == y)) return 0;
    float v = std::floor(y);
    if (v < -32768.0f) return -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<int16_t>(v);
}

// Samples synthesised at a time: longer stretches are made piece by piece.
constexpr int32_t synthpiece = 4096;
// Room for one vector past the end of a buffer of samples.
constexpr int32_t synthvectorpad = 16;
// Lane phases kept per key (see song/synth.cpp).
constexpr int32_t synthlanes = 256;

// What the vector kernel needs of one sounding key in the piece at hand.
struct synthkey {
    float cur;   // intensity in this frame, or 0 past the song's end
    float prev;  // intensity in the previous frame, or 0 before frame 0
    int32_t modulus;
    int32_t rise;
    int32_t fall;
    int32_t spanstep;
    float range;
    float scale;
    int32_t start;           // phase at the aligned start of the piece
    const int32_t* offsets;  // phase offsets of the lanes from there
    int32_t* phase;          // the span of lane phases
};

// What the bound by blocks of four samples needs of one sounding key whose
// wave can stay on one flat part over a block (see song/synth.cpp).
struct blockkey {
    float cur;
    float prev;
    float larger;     // the larger magnitude of the two
    int32_t modulus;  // 4M, one period
    int32_t half;     // 2M: from here to high the wave is +1
    int32_t low;      // up to here it is -1
    int32_t high;
    int32_t end;      // the phase from a block's first sample to its last
    int32_t advance;  // the phase from one group of blocks to the next
    int32_t* phase;   // the phases of the group's first samples
};

// The working storage of one thread that synthesises: fixed in size, so
// that synthesising never allocates (the sound device's callback uses one).
struct synthcontext {
    alignas(64) int32_t lanephases[128 * synthlanes];
    synthkey keys[128];
    blockkey blockkeys[128];
    alignas(64) float samples[synthpiece + synthvectorpad];
    alignas(64) int16_t scaled[synthpiece];
};

// The loaded song's peak: the largest magnitude of its float samples
// before scaling (0 when silent; a value that is not a number never
// counts), and its length in samples, (frames + 1) x sampleframe. Both
// are set by soundrender, 0 until then.
extern float songpeak;
extern uint64_t songsamplestotal;

// Finds the song's peak and sets songpeak and songsamplestotal, pumping one
// window message whenever newframe is set and counting the frames done in
// loadedbytes (ending at the number of frames in song). Returns the peak.
// Shares the work among jobthreads() threads. Nothing may read samples
// while it runs.
float soundrender();

// Memory the synthesis works in besides the song frames, in bytes, when its
// jobs run on threads threads: the tables synthsetup builds, a context for
// every thread that may synthesise at once (those of a job, the main thread
// and the sound device's callback) and the WAV export's pieces in flight
// (exportworkingbytes). Nothing of it grows with the song.
uint64_t synthworkingbytes(int32_t threads);

// The WAV export (song/wav.h) makes the file on every thread in pieces of
// exportpiecebytes(threads), exportpiecesperthread pieces in flight per
// thread: pieces of 1 MiB while they take at most 16 MiB, smaller on more
// threads, down to 128 KiB. It works in exportworkingbytes(threads) bytes.
constexpr uint64_t exportpiecesperthread = 2;
uint64_t exportpiecebytes(uint64_t threads);
uint64_t exportworkingbytes(uint64_t threads);

// Frames the last soundrender synthesised to find the peak.
extern std::atomic<uint64_t> peakframes;

// Samples first .. first + count - 1 of the song: tosample16 of each float
// sample divided by the peak, 0 past the end, everywhere when the peak is
// 0, and where no key sounds. Safe on any number of threads at once, each
// with its own context, once soundrender has returned; never allocates,
// locks or waits.
void songsamples16(synthcontext& c, uint64_t first, size_t count, int16_t* out);

// The pieces the synthesis is made of, for tests and tools.
//
// Prepares the ramp tables, each key's oscillator and the lane tables from
// sampleframe and periods; soundrender runs it, and nothing may synthesise
// while it runs.
void synthsetup();
// Computes the sampleframe float samples of video frame f (0 to the number
// of frames in song, the last being the closing frame) into out, before
// any scaling: the samples the output is made from. Main thread.
void synthframe(int64_t f, float* out);
// tosample16(in[i] / peak) of n samples into out, many at a time.
void normalisesamples(const float* in, int16_t* out, size_t n, float peak);

// Lanes of the vector kernel: 4, 8 or 16, or 0 for the widest the
// processor supports (read by synthsetup; a width the processor lacks gives
// way to the widest it has). Every width gives the same samples.
extern int32_t synthwidth;
