// The output picture of kravik-render: the 640x480 playback frame scaled by
// a whole number (nearest neighbour) and centred on black in a frame of
// its own size, as 0x00RRGGBB pixels for PNG files and lossless video, or
// converted to 8-bit Y'CbCr 4:2:0 for the default video.
//
// The conversion is exact: BT.709 luma and colour-difference weights
// (0.2126, 0.7152, 0.0722) on the sRGB-encoded values, limited range (Y'
// 16..235, Cb and Cr 16..240), each chroma sample the mean of the 2x2
// pixels it covers (chroma sited at their centre), every value rounded to
// nearest (halves up) from the exact rational result. Integer arithmetic
// throughout, so the result is the same on every machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Where the picture lies in the output frame.
struct picturegeometry {
    int32_t zoom = 1;           // 1..8, the picture is 640 x zoom by 480 x zoom
    int32_t framewidth = 640;   // the output frame, at least the picture's size
    int32_t frameheight = 480;  //
    int32_t left = 0;           // the picture's top-left corner in the frame
    int32_t top = 0;            //
};

// The geometry for a zoom and an optional frame size (0 x 0: the picture's
// own size): the picture centred, its corner rounded down to whole pixels.
// The caller has checked that the frame is at least the picture's size.
picturegeometry makegeometry(int32_t zoom, int32_t padwidth, int32_t padheight);

// Scales the width x height frame src into out (frame width x frame height
// pixels, rows stride pixels apart), black outside the picture.
void composepicture(const uint32_t* src, const picturegeometry& g, uint32_t* out, ptrdiff_t stride);

// The conversion of one pixel, for tests and for the black of the border:
// luma, and the colour differences of a 2x2 block of four pixels.
uint8_t lumaof(uint32_t rgb);
uint8_t cbof(uint32_t a, uint32_t b, uint32_t c, uint32_t d);
uint8_t crof(uint32_t a, uint32_t b, uint32_t c, uint32_t d);

// Working memory of the conversion, kept between frames: the colours seen
// and their values; when 2x2 blocks mix pixels, per source pixel its luma
// and the numerators of its colour differences, and the source column of
// each frame column.
struct yuvscratch {
    std::vector<uint64_t> cache;
    std::vector<uint8_t> luma;
    std::vector<uint8_t> cbbytes;
    std::vector<uint8_t> crbytes;
    std::vector<int32_t> cb;
    std::vector<int32_t> cr;
    std::vector<int32_t> columns;
};

// Converts the width x height frame src, placed by g (frame width and
// height even), into the three planes of a 4:2:0 picture: y of frame width
// x frame height bytes, cb and cr of half that in each direction, rows the
// given strides apart in bytes.
void picturetoyuv420(const uint32_t* src, const picturegeometry& g, yuvscratch& s, uint8_t* y, ptrdiff_t ystride,
                     uint8_t* cb, ptrdiff_t cbstride, uint8_t* cr, ptrdiff_t crstride);
