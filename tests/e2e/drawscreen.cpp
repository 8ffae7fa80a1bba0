// Draws one of the player's text screens into a PNG file, for the
// end-to-end tests to compare the window with.
//   drawscreen fpsselect RATE OUT.png
//   drawscreen load1 LOADEDBYTES MAXBYTES NOTES OUT.png
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/globals.h"
#include "render/png.h"
#include "screens/screens.h"
#include "song/midi.h"

int main(int argc, char** argv) {
    resizebackbuffer();
    const char* out = nullptr;
    if (argc == 4 && !std::strcmp(argv[1], "fpsselect")) {
        fpsselectrender(static_cast<int32_t>(std::atol(argv[2])));
        out = argv[3];
    } else if (argc == 6 && !std::strcmp(argv[1], "load1")) {
        loadedbytes = std::strtoull(argv[2], nullptr, 10);
        maxbytes = std::strtoull(argv[3], nullptr, 10);
        notes_ = std::strtoull(argv[4], nullptr, 10);
        loadrender();
        out = argv[5];
    } else {
        std::fprintf(stderr, "usage: drawscreen fpsselect RATE OUT.png | load1 LOADED MAX NOTES OUT.png\n");
        return 2;
    }
    return writepng(out, bitmapdata.data(), width, height) ? 0 : 1;
}
