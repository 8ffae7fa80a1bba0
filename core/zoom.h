// The window's zoom: on a screen where 640x480 pixels are a postage stamp,
// the window shows the picture N times larger, every pixel of the back
// buffer as a block of N x N pixels.
#pragma once

#include <cstddef>
#include <cstdint>

// The largest zoom there is.
constexpr int32_t maxzoom = 8;

// The zoom the window opens with, 1..maxzoom. 0 (auto, the default) asks the
// backend to choose with autozoom when it opens the window; it then stores
// its choice here.
extern int32_t zoom;

// The largest N from 1 to maxzoom for which height x N fits in half of a
// screen whose usable height (without panels and task bars) is usableheight
// pixels; 1 when even that does not fit or the height is unknown (0).
int32_t autozoom(int64_t usableheight);

// Writes the w x h picture source (rows of w pixels, top row first) into
// target enlarged n times: each pixel becomes an n x n block. target holds
// h x n rows of targetpitch bytes, each at least w x n x 4 bytes long.
void zoompicture(const uint32_t* source, int32_t w, int32_t h, int32_t n, uint8_t* target, ptrdiff_t targetpitch);
