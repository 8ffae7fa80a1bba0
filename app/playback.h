// The playback stage: one drawn frame per audio callback, and the keys.
#pragma once

// Reads the keys of one frame and acts on them (start/pause, seek, rewind,
// scale, export). Called only while the window is in the foreground.
void playbackkeys();

// Draws, presents and reads keys once per audio callback; never returns.
[[noreturn]] void playbackloop();
