// The playback stage: one drawn frame per video frame of the sound heard,
// and the keys.
#pragma once

// Reads the keys of one frame and acts on them (start/pause, seek, rewind,
// scale, export). Called only while the window is in the foreground.
void playbackkeys();

// One frame of the loop: pump one message, count the frame, draw and
// present the view of the frame being heard (soundclock), and read the keys
// when the window has the focus.
void playbackframe();

// Draws, presents and reads keys once for each frame the listener hears:
// when a new frame starts to sound, and while the sound is paused once per
// frame's worth of samples the device plays (every two frames by the clock
// while the device stalls); never returns.
[[noreturn]] void playbackloop();
