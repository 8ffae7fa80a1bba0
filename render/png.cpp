/*
 * Repacks 32-bit pixels as RGB bytes and has libpng encode them into the stream that
 * writefileatomic gives the callback.
 */
#include "render/png.h"

#include <png.h>

#include <cstring>
#include <vector>

#include "core/atomicfile.h"

namespace {

struct pngpicture {
    const uint32_t* pixels;
    int w;
    int h;
};

bool writepngstream(std::FILE* file, void* context) {
    const pngpicture& picture = *static_cast<const pngpicture*>(context);
    const size_t count = static_cast<size_t>(picture.w) * static_cast<size_t>(picture.h);
    std::vector<uint8_t> rgb(count * 3);
    for (size_t i = 0; i < count; ++i) {
        // Shifts make the order independent of the machine: 0x00123456 gives hex 12, 34, 56, and
        // the top byte is dropped.
        rgb[3 * i] = static_cast<uint8_t>(picture.pixels[i] >> 16);
        rgb[3 * i + 1] = static_cast<uint8_t>(picture.pixels[i] >> 8);
        rgb[3 * i + 2] = static_cast<uint8_t>(picture.pixels[i]);
    }
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(picture.w);
    image.height = static_cast<png_uint_32>(picture.h);
    image.format = PNG_FORMAT_RGB;
    // The zero after file keeps the samples 8-bit; the zero stride means rows packed without
    // padding, as rgb is filled.
    const int ok = png_image_write_to_stdio(&image, file, 0, rgb.data(), 0, nullptr);
    png_image_free(&image);
    return ok != 0;
}

}  // namespace

bool writepng(const char* path, const uint32_t* pixels, int w, int h) {
    pngpicture picture{pixels, w, h};
    return writefileatomic(path, writepngstream, &picture);
}
