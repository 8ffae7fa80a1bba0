// Linear key intensities to sRGB bytes through a threshold table and a
// 65537-entry lookup, and the colours of the keys of a piano keyboard.
#include "draw/colour.h"

#include <cmath>

namespace {

// Entry k (1..255) is the smallest linear intensity, on the scale where
// 65536 is full intensity, that converts to sRGB code k or more:
// ceil(65536 * decode((k - 0.5) / 255)) with the standard sRGB decoding
// curve. Entry 87 holds 6172, one below what the curve gives, so that the
// input 6172 converts to 87. Entry 0 is never read.
constexpr int32_t kvl_lineartosRGBthr[256] = {
    0,     10,    30,    50,    70,    90,    110,   130,   150,   170,   189,   209,   230,   253,   276,   301,
    327,   354,   382,   412,   443,   475,   509,   544,   580,   618,   657,   698,   740,   783,   828,   875,
    923,   972,   1023,  1075,  1129,  1185,  1242,  1300,  1360,  1422,  1486,  1551,  1617,  1685,  1755,  1827,
    1900,  1975,  2052,  2130,  2210,  2292,  2376,  2461,  2548,  2637,  2727,  2820,  2914,  3010,  3108,  3208,
    3309,  3412,  3518,  3625,  3734,  3844,  3957,  4072,  4188,  4307,  4427,  4550,  4674,  4800,  4929,  5059,
    5191,  5325,  5461,  5600,  5740,  5882,  6026,  6172,  6321,  6471,  6624,  6779,  6935,  7094,  7255,  7418,
    7583,  7750,  7920,  8091,  8265,  8440,  8618,  8798,  8981,  9165,  9352,  9541,  9732,  9925,  10121, 10318,
    10518, 10721, 10925, 11132, 11341, 11552, 11766, 11981, 12200, 12420, 12643, 12868, 13095, 13325, 13557, 13791,
    14028, 14267, 14508, 14752, 14998, 15247, 15498, 15751, 16007, 16265, 16525, 16788, 17054, 17322, 17592, 17864,
    18140, 18417, 18697, 18980, 19265, 19552, 19842, 20135, 20430, 20727, 21027, 21330, 21635, 21942, 22252, 22565,
    22880, 23198, 23518, 23841, 24166, 24494, 24825, 25158, 25494, 25832, 26173, 26517, 26863, 27212, 27563, 27917,
    28274, 28633, 28995, 29360, 29727, 30097, 30470, 30845, 31223, 31604, 31987, 32373, 32762, 33154, 33548, 33945,
    34345, 34747, 35152, 35560, 35971, 36384, 36800, 37219, 37641, 38065, 38493, 38923, 39355, 39791, 40229, 40671,
    41115, 41562, 42011, 42464, 42919, 43377, 43838, 44302, 44769, 45238, 45711, 46186, 46664, 47145, 47629, 48116,
    48605, 49098, 49593, 50092, 50593, 51097, 51604, 52114, 52627, 53143, 53662, 54184, 54709, 55236, 55767, 56300,
    56837, 57377, 57919, 58465, 59013, 59564, 60119, 60676, 61237, 61800, 62367, 62936, 63509, 64084, 64663, 65245};

}  // namespace

uint8_t kvl_lineartosRGBlookup[65537];

uint8_t kvl_lineartosRGB(int32_t a) {
    // Eight-step binary search for the last threshold not above a.
    int b = 0;
    for (int step = 128; step > 0; step >>= 1) {
        if (a >= kvl_lineartosRGBthr[b + step]) b += step;
    }
    return static_cast<uint8_t>(b);
}

void kvl_initlineartosRGBlookup() {
    // The thresholds ascend: each code covers the inputs from its threshold
    // to the next one's, in one walk instead of a search per entry.
    int32_t code = 0;
    for (int32_t i = 0; i <= 65536; ++i) {
        while (code < 255 && i >= kvl_lineartosRGBthr[code + 1]) ++code;
        kvl_lineartosRGBlookup[i] = static_cast<uint8_t>(code);
    }
}

bool getnotecolour(uint8_t key) {
    // C sharp, D sharp, F sharp, G sharp and A sharp: pitch classes 1, 3, 6,
    // 8 and 10 as bits of a 12-bit mask.
    return (0x54A >> (key % 12)) & 1;
}

uint8_t intensitytosRGB(float v) {
    // Scaling by a power of two rounds only on overflow; lrintf rounds to
    // the nearest integer with ties to even in the default rounding mode.
    // NaN and negative products read entry 0, large ones entry 65536.
    const float x = v * 65536.0f;
    if (!(x > 0.0f)) return kvl_lineartosRGBlookup[0];
    if (x >= 65536.0f) return kvl_lineartosRGBlookup[65536];
    return kvl_lineartosRGBlookup[std::lrintf(x)];
}

uint32_t getkeycolour(uint8_t key, float v) {
    if (getnotecolour(key)) {
        // A black key turns from black to red.
        return static_cast<uint32_t>(intensitytosRGB(v)) * 0x10000u;
    }
    // A white key turns from white to red: green and blue fade together.
    const float rest = 1.0f - v;
    return 0xFF0000u + static_cast<uint32_t>(intensitytosRGB(rest)) * 0x101u;
}
