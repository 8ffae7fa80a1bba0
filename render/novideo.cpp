// kravik-render built without FFmpeg's libraries: no --video.
#include <cstdio>

#include "render/video.h"

const bool videosupported = false;

int writevideo(const renderoptions&, bool) {
    std::fputs("kravik-render: --video is not available: this kravik-render was built without FFmpeg's libraries\n",
               stderr);
    return renderusagestatus;
}
