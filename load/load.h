// Preparing a run and loading a song: the same steps for the player and the
// offline renderer.
#pragma once

// Fills the tables every run needs before its first song: the tuning table,
// the colour lookup and the blank song frame; empties the song.
void startuptables();

// What loading a song measured.
struct loadfigures {
    double readseconds = 0.0;  // reading the file
    double peakseconds = 0.0;  // finding the peak
    float peak = 0.0f;         // the float samples' peak before scaling
};

// Loads the MIDI file at path at the current frame rate: reads it into song
// while loading is 1; then, with loading 2 and pos at minus framerate (the
// lead-in), finds the peak of its sound (soundrender), after which its
// samples can be synthesised; finally sets paused to 1 and loading to 0.
// Returns midiread, or the reader's exit status for a file it refuses
// (loading then stays 1).
int loadsong(const char* path, loadfigures& figures);
