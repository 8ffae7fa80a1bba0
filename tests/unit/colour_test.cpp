// Linear-to-sRGB conversion, the lookup, and the key colours.
#include "draw/colour.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

namespace {

// The standard sRGB curves, in double precision.
double srgbdecode(double s) { return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4); }
double srgbencode(double l) { return l <= 0.0031308 ? 12.92 * l : 1.055 * std::pow(l, 1.0 / 2.4) - 0.055; }

// Threshold k as the decoding curve defines it, with the one stored
// exception: 6172 at k = 87.
int32_t threshold(int k) {
    if (k == 87) return 6172;
    return static_cast<int32_t>(std::ceil(65536.0 * srgbdecode((k - 0.5) / 255.0)));
}

class Colour : public ::testing::Test {
protected:
    static void SetUpTestSuite() { kvl_initlineartosRGBlookup(); }
};

}  // namespace

TEST(ColourSearch, EveryThresholdIsTheFirstInputOfItsCode) {
    // Each threshold converts to its own code and the input just below it
    // to the code before: this pins all 255 stored entries.
    for (int k = 1; k <= 255; ++k) {
        const int32_t t = threshold(k);
        EXPECT_EQ(kvl_lineartosRGB(t), k) << "k=" << k;
        EXPECT_EQ(kvl_lineartosRGB(t - 1), k - 1) << "k=" << k;
    }
    // The check rows, independently of the curve.
    const struct {
        int k;
        int32_t t;
    } rows[] = {
        {1, 10},    {2, 30},      {32, 923},    {64, 3309},   {86, 6026},   {87, 6172},   {88, 6321},
        {96, 7583}, {128, 14028}, {160, 22880}, {192, 34345}, {224, 48605}, {254, 64663}, {255, 65245},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(threshold(row.k), row.t) << "k=" << row.k;
        EXPECT_EQ(kvl_lineartosRGB(row.t), row.k);
        EXPECT_EQ(kvl_lineartosRGB(row.t - 1), row.k - 1);
    }
}

TEST(ColourSearch, MatchesRoundedEncodingExceptAt6172) {
    for (int32_t a = 0; a <= 65536; ++a) {
        const int closed = std::min(255, static_cast<int>(std::floor(255.0 * srgbencode(a / 65536.0) + 0.5)));
        const int expected = a == 6172 ? 87 : closed;
        ASSERT_EQ(kvl_lineartosRGB(a), expected) << "a=" << a;
    }
    EXPECT_EQ(std::floor(255.0 * srgbencode(6172 / 65536.0) + 0.5), 86.0);
}

TEST(ColourSearch, ValuesAndOutOfRangeInputs) {
    const struct {
        int32_t a;
        int code;
    } cases[] = {
        {std::numeric_limits<int32_t>::min(), 0},
        {-1, 0},
        {0, 0},
        {9, 0},
        {10, 1},
        {29, 1},
        {30, 2},
        {6171, 86},
        {6172, 87},
        {6173, 87},
        {32768, 188},
        {65244, 254},
        {65245, 255},
        {65536, 255},
        {1000000, 255},
        {std::numeric_limits<int32_t>::max(), 255},
    };
    for (const auto& c : cases) EXPECT_EQ(kvl_lineartosRGB(c.a), c.code) << "a=" << c.a;
}

TEST_F(Colour, LookupEqualsSearchAndNeverDecreases) {
    EXPECT_EQ(kvl_lineartosRGBlookup[0], 0);
    EXPECT_EQ(kvl_lineartosRGBlookup[65536], 255);
    for (int32_t i = 0; i <= 65536; ++i) {
        ASSERT_EQ(kvl_lineartosRGBlookup[i], kvl_lineartosRGB(i)) << "i=" << i;
        if (i > 0) {
            ASSERT_GE(kvl_lineartosRGBlookup[i], kvl_lineartosRGBlookup[i - 1]) << "i=" << i;
        }
    }
}

TEST(ColourKeys, BlackKeysArePitchClasses1_3_6_8_10) {
    for (int key = 0; key < 128; ++key) {
        const int p = key % 12;
        const bool black = p == 1 || p == 3 || p == 6 || p == 8 || p == 10;
        EXPECT_EQ(getnotecolour(static_cast<uint8_t>(key)), black) << "key=" << key;
    }
    for (int key : {0, 2, 4, 5, 7, 9, 11, 12, 127}) EXPECT_FALSE(getnotecolour(static_cast<uint8_t>(key))) << key;
    for (int key : {1, 3, 6, 8, 10, 13, 126}) EXPECT_TRUE(getnotecolour(static_cast<uint8_t>(key))) << key;
    // Keys past 127 do not occur, but the rule is still by pitch class.
    EXPECT_TRUE(getnotecolour(255));  // 255 mod 12 = 3
}

TEST_F(Colour, IntensityToSRGB) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        float v;
        int code;
    } cases[] = {
        {0.0f, 0},
        {-0.0f, 0},
        {1.0f, 255},
        {0.5f, 188},  // entry 32768
        {-0.25f, 0},
        {-inf, 0},
        {1.5f, 255},
        {inf, 255},
        {nan, 0},
        {std::numeric_limits<float>::max(), 255},
        {9.4f / 65536.0f, 0},    // 9.4 -> 9
        {9.6f / 65536.0f, 1},    // 9.6 -> 10
        {29.5f / 65536.0f, 2},   // tie: 29.5 -> 30 (even), not 29
        {188.5f / 65536.0f, 9},  // tie: 188.5 -> 188 (even), not 189
        {6172.0f / 65536.0f, 87},
        {1e-30f, 0},  // faint but positive
    };
    for (const auto& c : cases) EXPECT_EQ(intensitytosRGB(c.v), c.code) << "v=" << c.v;
    EXPECT_EQ(kvl_lineartosRGB(189), 10);  // the tie at 188.5 matters
}

TEST_F(Colour, KeyColours) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const struct {
        uint8_t key;
        float v;
        uint32_t pixel;
    } cases[] = {
        {1, 0.0f, 0x000000},
        {1, 0.5f, 0xBC0000},
        {1, 1.0f, 0xFF0000},
        {126, 2.0f, 0xFF0000},
        {0, 0.0f, 0xFFFFFF},
        {0, 0.5f, 0xFFBCBC},
        {0, 1.0f, 0xFF0000},
        {127, -1.0f, 0xFFFFFF},
        {6, 0.25f, 0x890000},
        {7, 0.75f, 0xFF8989},
        // A song whose loudest value is 0 divides 0 by 0: black keys stay
        // black, white keys show full red.
        {1, nan, 0x000000},
        {0, nan, 0xFF0000},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(getkeycolour(c.key, c.v), c.pixel) << "key=" << int(c.key) << " v=" << c.v;
    }
}
