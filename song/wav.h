// WAV encoding of the synthesised song (the samples are song/synth.h's).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct synthcontext;

// The number of samples of the song: (frames + 1) x sampleframe once its
// peak is found (song/synth.h), 0 before.
uint64_t songsamplecount();

// Samples first .. first + count - 1 of the song, each as two bytes, low
// byte first: exactly what the sound device and the WAV file get. Samples
// past the end of the song are silence (0). They are synthesised with the
// caller's context (song/synth.h: one per thread; never allocates, locks or
// waits); without one, with the main thread's.
void songsamples16le(synthcontext& c, uint64_t first, size_t count, uint8_t* out);
void songsamples16le(uint64_t first, size_t count, uint8_t* out);

// The header of a WAV file of n sample frames of 16-bit samples at 48000
// Hz, mono or of channels channels, into header; returns its length. While the data fits the 32-bit size fields
// (maxriffdata bytes, so that the RIFF size 36 + data does too) it is the
// canonical 44-byte RIFF/WAVE header; beyond, an RF64 header of 80 bytes:
// "RF64" and a data chunk whose 32-bit sizes are all ones, a "ds64" chunk
// after "WAVE" holding the RIFF size, the data size and the sample count
// in 64 bits, then the same format chunk.
constexpr uint64_t maxriffdata = 0xFFFFFFFFull - 36;
constexpr size_t riffheaderbytes = 44;
constexpr size_t rf64headerbytes = 80;
size_t wavheader(uint64_t n, uint8_t* header, int channels = 1);

// Writes the header and the song's samples (songsamples16le) to file;
// false when a write fails or a stop signal arrives (outputstop, checked
// between pieces). The samples are synthesised piece by piece on
// jobthreads() threads (song/parallel.h) and written in order by the
// calling thread, a few pieces ahead at most (exportpiecebytes and
// exportworkingbytes in song/synth.h).
bool writewavstream(std::FILE* file);

// Writes the song's samples to path as a WAV file (wavheader), 16-bit mono
// PCM at 48000 Hz, samples as songsamples16le gives them, by the rule of
// core/atomicfile: a file is written beside the target under a temporary
// name and renamed over it only when complete, so a failed or stopped
// write (disk full, I/O error, a stop signal) leaves any earlier file of
// that name untouched and no partial file behind; "-" is standard output,
// and a device, FIFO, socket or terminal is written as it is. Returns true
// on a complete write; outputerror says why not.
bool writewav(const char* path);
