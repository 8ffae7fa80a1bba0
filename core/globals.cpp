/*
 * Holds the program-wide settings and flags, and derives the values that depend on picture size
 * and frame rate.
 */
#include "core/globals.h"

#include <cmath>

int32_t width = 640;
int32_t height = 480;
int32_t framerate = 60;
int32_t sampleframe = 800;
float fadefactor = 0.9375f;
int32_t scale = 5;

std::atomic<uint8_t> loading{1};
std::atomic<uint8_t> paused{1};
std::atomic<int32_t> pos{0};
std::atomic<uint8_t> newframe{0};

std::vector<uint32_t> bitmapdata;

void resizebackbuffer() { bitmapdata.assign(static_cast<size_t>(width) * static_cast<size_t>(height), 0u); }

void acceptframerate(int32_t r) {
    framerate = r;
    // Samples per frame at 48 kHz, rounded to nearest: 60 gives 48030 / 60 = 800. A rate of 0
    // would divide by zero.
    sampleframe = (r / 2 + 48000) / r;
    // Keeps the fade per second equal at any rate: at 30 the exponent is 2.
    fadefactor = static_cast<float>(std::pow(0.9375, 60.0 / r));
}

const char* programname = "kravik";

std::string programline(const std::string& line) {
    static const std::string common = "kravik: ";
    if (line.compare(0, common.size(), common) != 0) return line;
    return programname + (": " + line.substr(common.size()));
}
