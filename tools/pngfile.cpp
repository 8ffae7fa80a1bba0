/*
 * Packs 32-bit pixels into 24-bit RGB and has libpng's simplified API write them as a PNG file.
 */
#include "tools/pngfile.h"

#include <png.h>

#include <cstring>
#include <vector>

bool writepng(const char* path, const uint32_t* pixels, int w, int h) {
    std::vector<uint8_t> rgb(static_cast<size_t>(w) * static_cast<size_t>(h) * 3);
    for (size_t i = 0; i < static_cast<size_t>(w) * static_cast<size_t>(h); ++i) {
        // Red sits in bits 16 to 23: 0x00FF8000 gives FF, 80, 00, and the top byte is dropped.
        rgb[3 * i] = static_cast<uint8_t>(pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<uint8_t>(pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<uint8_t>(pixels[i]);
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(w);
    image.height = static_cast<png_uint_32>(h);
    image.format = PNG_FORMAT_RGB;
    // Stride 0 tells libpng the rows are tightly packed.
    int ok = png_image_write_to_file(&image, path, 0, rgb.data(), 0, nullptr);
    png_image_free(&image);
    return ok != 0;
}
