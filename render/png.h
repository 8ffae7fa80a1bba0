// Writing a frame of 0x00RRGGBB pixels as an 8-bit RGB PNG file.
#pragma once

#include <cstdint>

// Written through a temporary file beside path, renamed over it only when
// complete. Returns true when the whole file was written.
bool writepng(const char* path, const uint32_t* pixels, int w, int h);
