// What the program holds of the SoundFont's sound whichever way it has it:
// linked in (soundfont.cpp) or loaded as a module (soundfontload.cpp), which
// uses these.
#include "render/soundfont.h"

const bool soundfontsupported = true;

const char* defaultfonts[2] = {"/usr/share/sounds/sf2/FluidR3_GM.sf2", "/usr/share/sounds/sf2/TimGM6mb.sf2"};
