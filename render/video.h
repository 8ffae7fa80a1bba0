// The video of the playback view with its sound, through FFmpeg's
// libraries: video.cpp when they were found at configure time, novideo.cpp
// (which refuses) when not. kravik-render on Linux has video.cpp as a
// module, loaded when a video is asked for (videoload.cpp, modules.h).
#pragma once

#include <string>

#include "render/render.h"

// Whether this build can write videos.
extern const bool videosupported;

// Makes the video writer ready, before a run reads its song: "" or the line
// saying why --video is not available (this build has no video; on Linux,
// the module that holds the writer, or a library it links, cannot be
// loaded).
std::string loadvideo();

// Writes the video options ask for (their --video file, already checked by
// parserenderoptions): the song loaded, frame i showing position
// i - framerate, with one second of silence and then the song's samples.
// The output follows core/atomicfile's rule: "-" and other streams get
// Matroska written in order. Returns 0; renderwritestatus when the file
// cannot be written (with a message on standard error, and no file left
// behind); renderusagestatus when this build has no video (with the line loadvideo
// gives). When outputstop
// turns non-zero (while drawing, encoding, flushing the encoders or writing
// the trailer) it stops, removes the temporary file and returns
// renderwritestatus. progress: show frames done, the real-time factor and
// the time left on standard error.
int writevideo(const renderoptions& options, bool progress);
