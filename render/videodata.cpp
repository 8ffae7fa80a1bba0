// What the program holds of the video writer whichever way it has it:
// linked in (video.cpp) or loaded as a module (videoload.cpp).
#include "render/video.h"

const bool videosupported = true;
