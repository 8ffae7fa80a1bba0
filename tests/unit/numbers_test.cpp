// Numbers as text: stringify, fpsstring, bpmstring.
#include "draw/numbers.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace {

// For readable failure messages.
std::string narrow(const std::u16string& s) {
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += char(c);
        } else {
            char buf[12];
            std::snprintf(buf, sizeof buf, "<U+%04X>", unsigned(c));
            out += buf;
        }
    }
    return out;
}

}  // namespace

TEST(Stringify, AllOverloads) {
    const struct {
        std::u16string got, want;
    } cases[] = {
        {stringify(uint32_t{0}), u"0"},
        {stringify(uint32_t{7}), u"7"},
        {stringify(uint32_t{10}), u"10"},
        {stringify(uint32_t{4294967295u}), u"4294967295"},
        {stringify(int32_t{0}), u"0"},
        {stringify(int32_t{1234567}), u"1234567"},
        {stringify(int32_t{-5}), u"\u22125"},
        {stringify(int32_t{-60}), u"\u221260"},
        {stringify(std::numeric_limits<int32_t>::max()), u"2147483647"},
        {stringify(std::numeric_limits<int32_t>::min()), u"\u22122147483648"},
        {stringify(uint64_t{0}), u"0"},
        {stringify(uint64_t{1000000000000u}), u"1000000000000"},
        {stringify(std::numeric_limits<uint64_t>::max()), u"18446744073709551615"},
        {stringify(int64_t{-1}), u"\u22121"},
        {stringify(std::numeric_limits<int64_t>::max()), u"9223372036854775807"},
        {stringify(std::numeric_limits<int64_t>::min()), u"\u22129223372036854775808"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << narrow(c.want);
}

TEST(Stringify, EveryPowerOfTenAndItsNeighbours) {
    uint64_t p = 1;
    std::string digits = "1";
    for (int n = 0; n < 20; ++n, p *= 10, digits += "0") {
        EXPECT_EQ(narrow(stringify(p)), digits);
        EXPECT_EQ(narrow(stringify(p - 1)), p == 1 ? "0" : std::string(digits.size() - 1, '9'));
        if (p <= std::numeric_limits<uint32_t>::max()) {
            EXPECT_EQ(narrow(stringify(uint32_t(p))), digits);
        }
    }
}

TEST(FpsString, TwoDecimals) {
    const struct {
        uint32_t v;
        const char* want;
    } cases[] = {
        {0, "0.00"},     {5, "0.05"},     {10, "0.10"},      {99, "0.99"},        {100, "1.00"},
        {5994, "59.94"}, {6000, "60.00"}, {12345, "123.45"}, {100000, "1000.00"}, {4294967295u, "42949672.95"},
    };
    for (const auto& c : cases) EXPECT_EQ(narrow(fpsstring(c.v)), c.want) << c.v;
}

TEST(BpmString, Table) {
    const struct {
        uint32_t t;
        std::u16string want;
    } cases[] = {
        {0, u"\u221E"},        {1, u"60000000"},        {2, u"30000000"},     {500000, u"120"},   {1000000, u"60"},
        {333333, u"180"},      {461538, u"130"},        {700000, u"85.7143"}, {66666, u"900.01"}, {59999, u"1000.02"},
        {483870, u"124.0002"}, {16777215, u"3.576279"}, {60000000, u"1"},     {7, u"8571429"},
    };
    for (const auto& c : cases) EXPECT_EQ(bpmstring(c.t), c.want) << c.t;
}

TEST(BpmString, TemposBeyond24BitsEndSafely) {
    // Not shown by the player, but the whole argument range must neither
    // divide by zero nor loop forever.
    for (uint32_t t : {16777216u, 120000001u, 1000000000u, 4294967295u}) {
        const std::u16string s = bpmstring(t);
        EXPECT_FALSE(s.empty()) << t;
    }
    EXPECT_EQ(bpmstring(120000000u), u"0.5");
}

// Every tempo of 24 bits against the definition: the text is b with k
// decimals where b is 60000000 * 10^k / t rounded half up, b converts back
// to exactly t, and no smaller k does. The text also has the right shape:
// no leading zeros, an integer part of at least 3, exactly k decimals.
//
// To stay fast over 16.7 million tempos the check divides by nothing but
// constants: a floor quotient q = x / t is pinned by q*t <= x < q*t + t,
// and the quotient for k - 1 decimals is the one for k divided by ten, or
// one more.
TEST(BpmString, WholeRangeMatchesTheDefinition) {
    uint64_t pow10[8] = {1};
    for (int k = 1; k < 8; ++k) pow10[k] = pow10[k - 1] * 10;
    // Plain loops and a single failure branch keep this quick in
    // unoptimised sanitizer builds too.
    for (uint64_t t = 1; t <= 16777215; ++t) {
        const std::u16string s = bpmstring(uint32_t(t));
        const char16_t* c = s.data();
        const size_t length = s.size();
        // Parse: digits, then optionally "." and k digits.
        uint64_t b = 0;
        int k = 0, intdigits = 0;
        bool point = false, shape = length > 0 && length < 16 && c[0] != u'0';
        for (size_t i = 0; i < length; ++i) {
            if (c[i] == u'.' && !point) {
                point = true;
            } else if (c[i] >= u'0' && c[i] <= u'9') {
                b = b * 10 + uint64_t(c[i] - u'0');
                (point ? k : intdigits)++;
            } else {
                shape = false;
            }
        }
        bool ok = shape && intdigits > 0 && k <= 7 && !(point && k == 0) && b >= 3 * pow10[k];
        const uint64_t h = t / 2;
        uint64_t n = ok ? 60000000 * pow10[k] : 0;
        // b is (n + h) / t for n = 60000000 * 10^k ...
        ok = ok && b * t <= n + h && n + h < b * t + t;
        // ... and (n + b/2) / b is t ...
        ok = ok && t * b <= n + b / 2 && n + b / 2 < t * b + b;
        // ... but for no smaller k. The quotient for one decimal fewer is
        // this one divided by ten, or one more.
        uint64_t bj = b;
        for (int j = k - 1; ok && j >= 0; --j) {
            n /= 10;
            bj /= 10;
            bj += (bj + 1) * t <= n + h ? 1 : 0;
            ok = bj * t <= n + h && n + h < bj * t + t;
            ok = ok && !(bj != 0 && t * bj <= n + bj / 2 && n + bj / 2 < t * bj + bj);
        }
        if (!ok) FAIL() << "tempo " << t << " gives " << narrow(s);
    }
}
