#include "core/fileio.h"

#include <cerrno>
#include <exception>

#include "core/platform.h"

// The library turns UTF-8 into the system's form of a name: UTF-16 on
// Windows, where it refuses what is no UTF-8 with an exception; elsewhere
// it keeps the bytes as they are.
std::filesystem::path filepath(const std::string& path) {
    try {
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

std::FILE* openfile(const char* path, const char* mode) {
    if (!path) {
        errno = EINVAL;
        return nullptr;
    }
    return openfilenamed(path, mode);
}

bool seekfile(std::FILE* file, uint64_t offset) { return seekfileto(file, offset); }

bool filelength(std::FILE* file, uint64_t& size) {
    uint64_t end = 0;
    if (!seekfileend(file, end) || !seekfileto(file, 0)) return false;
    size = end;
    return true;
}
