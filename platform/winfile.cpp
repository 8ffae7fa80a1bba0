// The calls files need on Windows: opening a file by name, 64-bit positions
// in a stream, and for output files a temporary file no other file can be,
// devices opened as they are, standard output in binary mode, and flushing
// to the disk. Names come in UTF-8 and go to the wide-character calls.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>
#include <string>

#include "core/fileio.h"
#include "core/platform.h"
#include "wintext.h"

// The narrow fopen would pass the name through the ANSI code page; the
// name goes as UTF-16 to _wfopen instead. filepath refuses what is no
// UTF-8, where widefromutf8 would put U+FFFD in its place and name
// another file.
std::FILE* openfilenamed(const char* path, const char* mode) {
    const std::filesystem::path name = filepath(path);
    if (name.empty()) {
        errno = *path != 0 ? EILSEQ : ENOENT;
        return nullptr;
    }
    const std::wstring widemode(mode, mode + std::strlen(mode));
    return _wfopen(name.c_str(), widemode.c_str());
}

bool seekfileto(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<long long>::max())) return false;
    return _fseeki64(file, static_cast<long long>(offset), SEEK_SET) == 0;
}

bool seekfileend(std::FILE* file, uint64_t& end) {
    if (_fseeki64(file, 0, SEEK_END) != 0) return false;
    const long long position = _ftelli64(file);
    if (position < 0) return false;
    end = static_cast<uint64_t>(position);
    return true;
}

namespace {

std::FILE* streamof(int fd) {
    if (fd < 0) return nullptr;
    std::FILE* file = _fdopen(fd, "wb");
    if (!file) {
        const int error = errno;
        _close(fd);
        errno = error;
    }
    return file;
}

}  // namespace

std::FILE* createnewfile(const char* path) {
    return streamof(_wopen(widefromutf8(path).c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                           _S_IREAD | _S_IWRITE));
}

std::FILE* openstreamfile(const char* path) {
    // OPEN_EXISTING: nothing is made and nothing cut.
    HANDLE handle = CreateFileW(widefromutf8(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_ACCESS_DENIED ? EACCES : ENOENT;
        return nullptr;
    }
    // A file on a disk is not written over in place.
    if (GetFileType(handle) == FILE_TYPE_DISK) {
        CloseHandle(handle);
        errno = EEXIST;
        return nullptr;
    }
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        CloseHandle(handle);
        return nullptr;
    }
    return streamof(fd);
}

std::FILE* openstandardoutput() {
    std::fflush(stdout);
    _setmode(_fileno(stdout), _O_BINARY);
    return streamof(_dup(_fileno(stdout)));
}

// A handle opened without FILE_FLAG_NO_BUFFERING cannot write past the
// cache: the bytes go as fwrite writes them.
bool writeuncached(std::FILE* file, const void* bytes, size_t count) {
    return std::fwrite(bytes, 1, count, file) == count;
}

bool syncfile(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    const HANDLE handle = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(file)));
    if (handle == INVALID_HANDLE_VALUE || !FlushFileBuffers(handle)) {
        errno = EIO;
        return false;
    }
    return true;
}

// NTFS keeps its folders in its journal: nothing to do.
void syncfolder(const char*) {}
