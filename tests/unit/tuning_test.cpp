// The tuning table and the square-wave oscillator.
#include "song/tuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>

namespace {

TEST(Tuning, PeriodsOfCheckedKeys) {
    initperiods();
    struct period {
        int key;
        float samples;
    };
    const period table[] = {{0, 5818.1816f},  {1, 5519.5283f},  {12, 2909.0908f}, {57, 217.31781f},
                            {60, 181.81818f}, {69, 108.65891f}, {72, 90.909088f}, {127, 3.7883177f}};
    for (const period& p : table) {
        EXPECT_FLOAT_EQ(periods[p.key], p.samples) << p.key;
        EXPECT_EQ(periods[p.key], getperiod(static_cast<uint8_t>(p.key))) << p.key;
    }
    // The stored floats themselves, where single-precision arithmetic would
    // give a neighbouring value.
    EXPECT_EQ(periods[127], 3.78831768f);
    EXPECT_EQ(periods[3], 4907.38428f);
}

TEST(Tuning, OctavesDoubleExactlyAndEveryKeySounds) {
    initperiods();
    for (int k = 0; k + 12 < 128; ++k) EXPECT_EQ(periods[k], 2 * periods[k + 12]) << k;
    for (int k = 1; k < 128; ++k) EXPECT_LT(periods[k], periods[k - 1]) << k;
    EXPECT_GE(periods[127], 2.0f);
}

TEST(Tuning, SquareWaveShape) {
    struct sample {
        int64_t t;
        float p;
        float value;
    };
    const sample cases[] = {
        // p = 10: low for t = 0..4 (m = 4 is exactly h - 1), high for 5..9.
        {0, 10, -1},
        {4, 10, -1},
        {5, 10, 1},
        {9, 10, 1},
        {10, 10, -1},
        {14, 10, -1},
        {15, 10, 1},
        // p = 10.5: the one-sample slopes before the half and the period end.
        {5, 10.5f, 0.5f},
        {10, 10.5f, 0.0f},
        {4, 10.5f, -1},
        {6, 10.5f, 1},
        {11, 10.5f, -1},
        // Far into a long song float(t) rounds to even: 2^24 + 1 is taken as
        // 2^24 and 2^24 + 3 as 2^24 + 4, both low with p = 4.
        {16777217, 4, -1},
        {16777218, 4, 1},
        {16777219, 4, -1},
        // Past 2^31 the index does not wrap: 2^31 + 4 is taken as 2^31.
        {(int64_t(1) << 31) + 4, 10, 1},
        {(int64_t(1) << 31) + 4, 16, -1},
    };
    for (const sample& c : cases) EXPECT_EQ(gettonesample(c.t, c.p), c.value) << c.t << " " << c.p;
    // Periods below two samples are silent: negative zero for every t.
    for (int64_t t = 0; t < 50; ++t) {
        float v = gettonesample(t, 1.5f);
        EXPECT_EQ(v, 0.0f);
        EXPECT_TRUE(std::signbit(v));
    }
}

TEST(Tuning, ValuesStayWithinOneAndAverageToZeroOverAPeriod) {
    initperiods();
    for (int k : {0, 40, 69, 100, 127}) {
        const float p = periods[k];
        const int64_t n = static_cast<int64_t>(std::ceil(p)) * 64;
        double sum = 0;
        for (int64_t t = 0; t < n; ++t) {
            const float v = gettonesample(t, p);
            ASSERT_LE(std::fabs(v), 1.0f);
            sum += v;
        }
        EXPECT_LT(std::fabs(sum / static_cast<double>(n)), 0.05) << k;
    }
}

}  // namespace
