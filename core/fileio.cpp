// Where off_t is 32 bits by default (32-bit Linux), ask for the 64-bit
// stream functions before any header is read.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include "core/fileio.h"

#include <sys/types.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <limits>

#if defined(_WIN32)
using fileoffset = long long;
// Both pairs of wrappers take and return a signed fileoffset, so a failed tell arrives as -1 and
// callers must test for it before casting to unsigned.
static int seek64(std::FILE* file, fileoffset offset, int whence) { return _fseeki64(file, offset, whence); }
static fileoffset tell64(std::FILE* file) { return _ftelli64(file); }
#else
using fileoffset = off_t;
// Stops the build if off_t is still narrow; otherwise the casts in seekfile could cut a large
// offset.
static_assert(sizeof(off_t) >= 8, "file positions of 64 bits");
static int seek64(std::FILE* file, fileoffset offset, int whence) { return fseeko(file, offset, whence); }
static fileoffset tell64(std::FILE* file) { return ftello(file); }
#endif

#if defined(_WIN32)
std::filesystem::path filepath(const std::string& path) {
    // The library converts UTF-8 to the system's UTF-16; it refuses what is
    // no UTF-8 with an exception.
    try {
        // The char8_t string makes the path constructor read the bytes as UTF-8, where plain char
        // would mean the ANSI code page.
        return std::filesystem::path(std::u8string(path.begin(), path.end()));
    } catch (const std::exception&) {
        return std::filesystem::path();
    }
}

std::string pathtext(const std::filesystem::path& path) {
    try {
        const std::u8string text = path.u8string();
        return std::string(text.begin(), text.end());
    } catch (const std::exception&) {
        return std::string();
    }
}

static std::FILE* opennamed(const char* path, const char* mode) {
    const std::filesystem::path name = filepath(path);
    if (name.empty()) {
        // An empty name has two causes: text that did not convert, or a path that was empty
        // already.
        errno = *path != 0 ? EILSEQ : ENOENT;
        return nullptr;
    }
    // Widening char by char is enough because fopen modes are plain ASCII.
    const std::wstring widemode(mode, mode + std::strlen(mode));
    return _wfopen(name.c_str(), widemode.c_str());
}
#else
std::filesystem::path filepath(const std::string& path) { return std::filesystem::path(path); }

std::string pathtext(const std::filesystem::path& path) { return path.string(); }

static std::FILE* opennamed(const char* path, const char* mode) { return std::fopen(path, mode); }
#endif

std::FILE* openfile(const char* path, const char* mode) {
    // Has to come before opennamed, which reads the path's characters.
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    return opennamed(path, mode);
}

bool seekfile(std::FILE* file, uint64_t offset) {
    // A larger offset would turn negative in the cast below: with 64 bits, 2^63 and above are
    // refused.
    if (offset > static_cast<uint64_t>(std::numeric_limits<fileoffset>::max())) return false;
    return seek64(file, static_cast<fileoffset>(offset), SEEK_SET) == 0;
}

bool filelength(std::FILE* file, uint64_t& size) {
    if (seek64(file, 0, SEEK_END) != 0) return false;
    const fileoffset end = tell64(file);
    if (end < 0 || seek64(file, 0, SEEK_SET) != 0) return false;
    // Written only once every step has succeeded, so a failure leaves the caller's size as it was.
    size = static_cast<uint64_t>(end);
    return true;
}
