// kravik-render on Linux: the video writer lives in the module
// kravik-video.so (render/modules.h), opened the first time a video is
// asked for, so that a run without --video never maps FFmpeg's libraries.
// The run opens it before it reads the song (loadvideo), on its one
// thread, before any other thread starts.
#include <string>

#include "core/message.h"
#include "core/platform.h"
#include "render/modules.h"
#include "render/video.h"

namespace {

const videofunctions* video = nullptr;
std::string videoerror;  // why the module could not be opened, once tried

}  // namespace

std::string loadvideo() {
    if (video) return "";
    if (videoerror.empty()) video = moduletable<videofunctions>(videomodulefile, videomoduleentry, videoerror);
    return video ? std::string() : "--video is not available: " + videoerror;
}

int writevideo(const renderoptions& options, bool progress) {
    const std::string error = loadvideo();
    if (!error.empty()) {
        printerror("kravik-render: %s\n", error.c_str());
        return renderusagestatus;
    }
    return video->writevideo(options, progress);
}
