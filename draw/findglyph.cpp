#include "draw/font.h"

// Binary search over records 1 to 1258. Record 1 has code 0, so lo always
// lands on the last record whose code is at most c; record 1259 is only the
// exclusive upper bound and is never read.
int findglyph(uint16_t c) {
    int lo = 1;
    int hi = fontrecords - 1;
    while (hi - lo > 1) {
        int mid = (lo + hi) / 2;
        if (rawfont[mid].code <= c)
            lo = mid;
        else
            hi = mid;
    }
    return rawfont[lo].code == c ? lo : 0;
}
