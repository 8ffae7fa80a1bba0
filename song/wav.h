// WAV encoding of the synthesised song, and the float to 16-bit sample
// conversion shared by the export and the audio device.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>

// floor(x * 32768) clamped to -32768..32767: 1.0 -> 32767, -1.0 -> -32768,
// 0.5 -> 16384, any value just below 0 -> -1. A value that is not a number
// gives 0 (silence).
inline int16_t tosample16(float x) {
    float y = x * 32768.0f;
    if (!(y == y)) return 0;
    float v = std::floor(y);
    if (v < -32768.0f) return -32768;
    if (v > 32767.0f) return 32767;
    return static_cast<int16_t>(v);
}

// tosample16 of n samples, each written as two bytes, low byte first, the
// same conversion done many samples at a time.
void tosamples16le(const float* in, uint8_t* out, size_t n);

// The number of samples of the song: (frames + 1) x sampleframe once it
// is synthesised.
uint64_t songsamplecount();

// Samples first .. first + count - 1 of the synthesised song, each as two
// bytes, low byte first: exactly what the sound device and the WAV file
// get. Samples past the end of the song are silence (0).
void songsamples16le(uint64_t first, size_t count, uint8_t* out);

// Writes waveform to path as a canonical 44-byte-header RIFF/WAVE file,
// 16-bit mono PCM at 48000 Hz, samples converted by tosample16. The file is
// written beside the target under a temporary name and renamed over it only
// when complete, so a failed write (disk full, I/O error) leaves any earlier
// file of that name untouched and no partial file behind. Returns true on a
// complete write.
bool writewav(const char* path);
