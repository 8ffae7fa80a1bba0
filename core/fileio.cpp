// Where off_t is 32 bits by default (32-bit Linux), ask for the 64-bit
// stream functions before any header is read.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "core/fileio.h"

#include <sys/types.h>

#include <limits>

#if defined(_WIN32)
using fileoffset = long long;
static int seek64(std::FILE* file, fileoffset offset, int whence) { return _fseeki64(file, offset, whence); }
static fileoffset tell64(std::FILE* file) { return _ftelli64(file); }
#else
using fileoffset = off_t;
static_assert(sizeof(off_t) >= 8, "file positions of 64 bits");
static int seek64(std::FILE* file, fileoffset offset, int whence) { return fseeko(file, offset, whence); }
static fileoffset tell64(std::FILE* file) { return ftello(file); }
#endif

bool seekfile(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<fileoffset>::max())) return false;
    return seek64(file, static_cast<fileoffset>(offset), SEEK_SET) == 0;
}

bool filelength(std::FILE* file, uint64_t& size) {
    if (seek64(file, 0, SEEK_END) != 0) return false;
    const fileoffset end = tell64(file);
    if (end < 0 || seek64(file, 0, SEEK_SET) != 0) return false;
    size = static_cast<uint64_t>(end);
    return true;
}
