// kravik-render's loadable modules on Linux: kravik-video.so (video.cpp,
// linked with FFmpeg's libraries) and kravik-soundfont.so (soundfont.cpp
// and fontevents.cpp, linked with FluidSynth's library), so that a run
// without --video or --soundfont maps none of those libraries. Each module
// hands the program its functions as one table, returned by a function of a
// C name; videoload.cpp and soundfontload.cpp open the module the first
// time one of them is needed. A module takes everything else it uses (the
// song, the drawing, the atomic writer, the shared globals) from the
// program, which exports those symbols.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/platform.h"
#include "render/render.h"

struct videofunctions {
    int (*writevideo)(const renderoptions& options, bool progress);
};

struct soundfontfunctions {
    std::string (*opensoundfont)(const std::string& asked, std::string& path);
    bool (*beginfontsound)(const char* midipath, std::string& error);
    uint64_t (*fontsamplecount)();
    void (*fontsamples16le)(size_t count, uint8_t* out);
    void (*endfontsound)();
    bool (*writefontwav)(const char* midipath, const char* path, bool progress, std::string& error);
};

// The modules' file names and the C names of their tables' functions.
constexpr const char videomodulefile[] = "kravik-video.so";
constexpr const char videomoduleentry[] = "kravikvideofunctions";
constexpr const char soundfontmodulefile[] = "kravik-soundfont.so";
constexpr const char soundfontmoduleentry[] = "kraviksoundfontfunctions";

// Opens the module of the file name given and asks the function of the C
// name entry for its table: nullptr, with error saying why, when either
// cannot be had.
template <class Table>
const Table* moduletable(const char* file, const char* entry, std::string& error) {
    void* module = openmodule(file, error);
    if (!module) return nullptr;
    const auto table = reinterpret_cast<const Table* (*)()>(modulefunction(module, entry));
    const Table* functions = table ? table() : nullptr;
    if (!functions) error = std::string(file) + " has no " + entry;
    return functions;
}

extern "C" const videofunctions* kravikvideofunctions();
extern "C" const soundfontfunctions* kraviksoundfontfunctions();
