#include "draw/numbers.h"

#include <cstdint>

namespace {

// Decimal digits of m, most significant first, no leading zeros.
template <typename U>
void appenddigits(std::u16string& s, U m) {
    char16_t digits[20];
    int n = 0;
    do {
        digits[n++] = char16_t(u'0' + m % 10);
        m /= 10;
    } while (m != 0);
    while (n > 0) s += digits[--n];
}

// A negative value prints U+2212 and the magnitude taken in the unsigned
// type, which also covers the most negative value.
template <typename S, typename U>
std::u16string signeddecimal(S v) {
    std::u16string s;
    U m = static_cast<U>(v);
    if (v < 0) {
        s += u'\u2212';
        m = U(0) - m;
    }
    appenddigits(s, m);
    return s;
}

}  // namespace

std::u16string stringify(uint32_t v) {
    std::u16string s;
    appenddigits(s, v);
    return s;
}

std::u16string stringify(int32_t v) { return signeddecimal<int32_t, uint32_t>(v); }

std::u16string stringify(uint64_t v) {
    std::u16string s;
    appenddigits(s, v);
    return s;
}

std::u16string stringify(int64_t v) { return signeddecimal<int64_t, uint64_t>(v); }

std::u16string fpsstring(uint32_t v) {
    std::u16string s = stringify(v / 100);
    s += u'.';
    s += char16_t(u'0' + (v / 10) % 10);
    s += char16_t(u'0' + v % 10);
    return s;
}

// Beats per minute with the fewest decimals k such that the value rounded
// to k decimals converts back, rounded, to exactly t. Every tempo of 24
// bits settles by k = 7. Larger tempos are not shown by the player; for
// them the search stops at k = 11, the last k for which 60000000 * 10^k
// still fits in 64 bits, and a b of 0 (a tempo above 120000000 at small k)
// counts as not converting back rather than being divided by.
std::u16string bpmstring(uint32_t t) {
    if (t == 0) return u"\u221E";
    const uint64_t h = t / 2;
    uint64_t n = 60000000;
    uint64_t b = 0;
    int k = 0;
    for (;; ++k, n *= 10) {
        b = (n + h) / t;
        // (n + b/2) / b == t, without the second division: the quotient is
        // t exactly when t*b <= n + b/2 < t*b + b. t*b is at most n + h,
        // far from the 64-bit range.
        const uint64_t back = n + b / 2;
        const uint64_t tb = uint64_t(t) * b;
        if ((b != 0 && tb <= back && back - tb < b) || k == 11) break;
    }
    // The digits of b with a point k places from the right, at least one
    // digit before it.
    char16_t text[24];
    int at = 24;
    int written = 0;
    do {
        if (written == k && k > 0) text[--at] = u'.';
        text[--at] = char16_t(u'0' + b % 10);
        b /= 10;
        ++written;
    } while (b != 0 || written <= k);
    return std::u16string(text + at, text + 24);
}
