// The table kravik-soundfont.so hands the program (render/modules.h).
#include "render/modules.h"
#include "render/soundfont.h"

// Hands out one static table of the six sound functions, under an unmangled name that can be
// looked up.
extern "C" const soundfontfunctions* kraviksoundfontfunctions() {
    static const soundfontfunctions functions{opensoundfont,   beginfontsound, fontsamplecount,
                                              fontsamples16le, endfontsound,   writefontwav};
    return &functions;
}
