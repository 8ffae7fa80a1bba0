// The song's sound from a SoundFont (kravik-render --soundfont): the MIDI
// file's own channel events (render/fontevents.h) played by FluidSynth's
// synthesiser, stereo, 48000 Hz, 16 bits. soundfont.cpp when the library
// was found at configure time, nosoundfont.cpp (which refuses) when not.
// kravik-render on Linux has soundfont.cpp as a module, loaded when a font
// is asked for (soundfontload.cpp, modules.h).
//
// The synthesiser is driven by Kravik's clock alone: it renders the
// samples up to an event's sample, takes the event, renders on. Its own
// MIDI player and sequencer are not used. Nothing grows with the song: the
// samples go to the output a piece at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Whether this build has SoundFont sound.
extern const bool soundfontsupported;

// The voice limit: enough for piano music with the sustain pedal down and
// for orchestral files; past it the synthesiser ends its oldest and
// quietest voices, so a black MIDI file costs at most this many voices a
// sample.
constexpr int32_t fontvoices = 512;

// What rings on after the last event (releases, the sustain's tail): two
// seconds.
constexpr uint64_t fonttailsamples = 96000;

// The distribution's General MIDI fonts, for --soundfont default: the
// first that is installed (tests point them elsewhere).
extern const char* defaultfonts[2];

// Finds the font asked for (a file, or "default") and loads it into a
// synthesiser, which the first output takes. Returns "" with the font's
// path in path, or the line saying what is wrong: no default font
// installed (naming the package), a file that is missing, unreadable, not
// a SoundFont or truncated.
std::string opensoundfont(const std::string& asked, std::string& path);

// Whether the outputs take the font's sound (set by the run once the font
// is open).
extern bool fontsound;

// Starts the song's sound from its first sample: a synthesiser with the
// font, and the events of the MIDI file at path (read again), for the
// song loaded with the current framerate. False with a line in error.
bool beginfontsound(const char* midipath, std::string& error);
// The number of sample frames (a left and a right sample each) of the
// song's sound: the square-wave song's length, or, when the file has notes
// (drums too), longer, to its last event and fonttailsamples after it.
uint64_t fontsamplecount();
// The next count sample frames, left then right, each sample as two bytes,
// low byte first; past the song's end, silence.
void fontsamples16le(size_t count, uint8_t* out);
void endfontsound();

// Writes the song's sound with the font to path as a 16-bit stereo WAV
// file at 48000 Hz (RF64 past 4 GiB), by core/atomicfile's rule, a piece
// at a time. progress: show how far it is on standard error. Returns true
// on a complete write; outputerror says why not (a stop signal:
// outputstop). The sound stays begun (fontsamplecount) until endfontsound.
bool writefontwav(const char* midipath, const char* path, bool progress, std::string& error);
