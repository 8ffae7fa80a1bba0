// The video of the playback view with its sound, through FFmpeg's
// libraries: video.cpp when they were found at configure time, novideo.cpp
// (which refuses) when not.
#pragma once

#include "render/render.h"

// Whether this build can write videos.
extern const bool videosupported;

// Writes the video options ask for (their --video file, already checked by
// parserenderoptions): the song loaded, frame i showing position
// i - framerate, with one second of silence and then the song's samples.
// The output follows core/atomicfile's rule: "-" and other streams get
// Matroska written in order. Returns 0; renderwritestatus when the file
// cannot be written (with a message on standard error, and no file left
// behind); renderusagestatus when this build has no video. When outputstop
// turns non-zero (while drawing, encoding, flushing the encoders or writing
// the trailer) it stops, removes the temporary file and returns
// renderwritestatus. progress: show frames done, the real-time factor and
// the time left on standard error.
int writevideo(const renderoptions& options, bool progress);
