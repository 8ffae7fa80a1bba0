// kravik-render built without FFmpeg's libraries: no --video.
#include "core/message.h"
#include "render/video.h"

// Refuses video: checkvideo reads this flag while parsing, and writevideo, if still called, prints
// the refusal and returns a failing status.
const bool videosupported = false;

std::string loadvideo() { return "--video is not available: this kravik-render was built without FFmpeg's libraries"; }

int writevideo(const renderoptions&, bool) {
    printerror("kravik-render: --video is not available: this kravik-render was built without FFmpeg's libraries\n");
    return renderusagestatus;
}
