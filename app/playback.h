// The playback stage: one drawn frame per audio callback, and the keys.
#pragma once

// Reads the keys of one frame and acts on them (start/pause, seek, rewind,
// scale, export). Called only while the window is in the foreground.
void playbackkeys();

// One frame of the loop: pump one message, count the frame, draw and
// present the view at pos, and read the keys when the window has the focus.
void playbackframe();

// Draws, presents and reads keys once per audio callback; never returns.
[[noreturn]] void playbackloop();
