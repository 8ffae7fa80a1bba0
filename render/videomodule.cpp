// The table kravik-video.so hands the program (render/modules.h).
#include "render/modules.h"
#include "render/video.h"

extern "C" const videofunctions* kravikvideofunctions() {
    static const videofunctions functions{writevideo};
    return &functions;
}
