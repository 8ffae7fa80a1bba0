// The offline synthesis of the whole song into one mono signal at 48000
// samples per second: one square wave per sounding key, its amplitude
// moving linearly from one song frame's intensity to the next, scaled so
// that its largest magnitude is full scale and kept as 16-bit samples.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// The synthesised song: songpcmcount = (frames + 1) x sampleframe samples,
// each tosample16 of the float sample divided by the peak. Read through
// songsamples16le (song/wav.h).
extern int16_t* songpcm;
extern uint64_t songpcmcount;

// Synthesises song into songpcm, pumping one window message whenever
// newframe is set, and counts the frames written in loadedbytes (ending at
// the number of frames in song). Returns the peak: the largest magnitude of
// the float samples before scaling (0 when silent; a value that is not a
// number never counts). Shares the work among jobthreads() threads.
float soundrender();

// Frames the peak pass of the last soundrender synthesised.
extern std::atomic<uint64_t> peakframes;

// Replaces songpcm by n samples that read as zero and returns it.
int16_t* newsongsamples(uint64_t n);

// The pieces soundrender is made of, for tests and tools.
//
// Prepares the ramp tables and each key's oscillator from sampleframe and
// periods; synthframe needs it to have run since either last changed.
void synthsetup();
// Computes the sampleframe float samples of video frame f (0 to the number
// of frames in song, the last being the closing frame) into out, before
// any scaling: the samples the output is made from.
void synthframe(int64_t f, float* out);
// tosample16(in[i] / peak) of n samples into out, many at a time.
void normalisesamples(const float* in, int16_t* out, size_t n, float peak);

// Lanes of the vector kernel: 4, 8 or 16, or 0 for the widest the
// processor supports (read by synthsetup; a width the processor lacks gives
// way to the widest it has). Every width gives the same samples.
extern int32_t synthwidth;
