// The offline synthesis of the whole song into one mono signal at 48000
// samples per second: one square wave per sounding key, its amplitude
// moving linearly from one song frame's intensity to the next.
#pragma once

#include <cstdint>
#include <vector>

extern std::vector<float> waveform;  // (frames + 1) x sampleframe samples

// Synthesises song into waveform, pumping one window message per frame
// while newframe is set, and counts the synthesised frames in loadedbytes.
void soundrender();
// The largest magnitude of all samples of waveform (0 when silent; a value
// that is not a number never counts).
float waveformpeak();
// Divides every sample by the peak magnitude and returns that peak. A
// silent waveform (peak 0) stays silent instead of turning into NaN.
float normalisewaveform();

// The pieces soundrender is made of, for tests and tools.
//
// Prepares the ramp tables and each key's oscillator from sampleframe and
// periods; synthframe needs it to have run since either last changed.
void synthsetup();
// Computes the sampleframe samples of video frame f (0 to the number of
// frames in song, the last being the closing frame) into out: exactly
// waveform[f x sampleframe ...] of a whole-song soundrender.
void synthframe(int64_t f, float* out);

// Lanes of the vector kernel: 4, 8 or 16, or 0 for the widest the
// processor supports (read by synthsetup; a width the processor lacks gives
// way to the widest it has). Every width gives the same samples.
extern int32_t synthwidth;
