// The calls files need on POSIX systems: opening a file by name, 64-bit
// positions in a stream, and for output files a temporary file no other
// file can be, devices, FIFOs, sockets and terminals opened as they are,
// standard output, writing past the system's cache, and syncing to the
// disk; standard error's text and the end by a signal. Shared by the Linux
// backends, the browser's and the tests'.

// Where off_t is 32 bits by default (32-bit Linux), ask for the 64-bit
// stream functions before any header is read.
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "core/platform.h"

static_assert(sizeof(off_t) >= 8, "file positions of 64 bits");

std::FILE* openfilenamed(const char* path, const char* mode) { return std::fopen(path, mode); }

bool seekfileto(std::FILE* file, uint64_t offset) {
    if (offset > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool seekfileend(std::FILE* file, uint64_t& end) {
    if (fseeko(file, 0, SEEK_END) != 0) return false;
    const off_t position = ftello(file);
    if (position < 0) return false;
    end = static_cast<uint64_t>(position);
    return true;
}

namespace {

// A stream on a descriptor; the descriptor is closed when that fails.
std::FILE* streamof(int fd) {
    if (fd < 0) return nullptr;
    std::FILE* file = fdopen(fd, "wb");
    if (!file) {
        const int error = errno;
        close(fd);
        errno = error;
    }
    return file;
}

// A socket in the file system takes bytes once connected to.
int connectsocket(const char* path) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (std::strlen(path) >= sizeof address.sun_path) {
        errno = ENAMETOOLONG;
        return -1;
    }
    std::strcpy(address.sun_path, path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

}  // namespace

std::FILE* createnewfile(const char* path) {
    return streamof(open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
}

std::FILE* openstreamfile(const char* path) {
    struct stat named;
    if (stat(path, &named) != 0) return nullptr;
    if (S_ISREG(named.st_mode) || S_ISDIR(named.st_mode)) {
        errno = S_ISDIR(named.st_mode) ? EISDIR : EEXIST;
        return nullptr;
    }
    int fd = -1;
    struct stat out;
    if (fstat(STDOUT_FILENO, &out) == 0 && out.st_dev == named.st_dev && out.st_ino == named.st_ino) {
        // Standard output by another name: written through it, which works
        // also where it cannot be opened again by name (a socket).
        fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    } else if (S_ISSOCK(named.st_mode)) {
        fd = connectsocket(path);
    } else {
        // Without O_CREAT and O_TRUNC: nothing is made and nothing cut.
        fd = open(path, O_WRONLY | O_NOCTTY | O_CLOEXEC);
    }
    if (fd < 0) return nullptr;
    // The name may have been given to a regular file meanwhile: that one is
    // not written over in place.
    struct stat opened;
    if (fstat(fd, &opened) != 0 || S_ISREG(opened.st_mode) || S_ISDIR(opened.st_mode)) {
        close(fd);
        errno = EEXIST;
        return nullptr;
    }
    return streamof(fd);
}

std::FILE* openstandardoutput() { return streamof(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0)); }

bool writeuncached(std::FILE* file, const void* bytes, size_t count) {
    const int fd = fileno(file);
    struct stat status;
    if (fd < 0 || fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        return std::fwrite(bytes, 1, count, file) == count;
    }
    if (std::fflush(file) != 0) return false;
    const char* at = static_cast<const char*>(bytes);
    const int flags = fcntl(fd, F_GETFL);
    bool direct = false;
#ifdef O_DIRECT
    // A file system without direct writes refuses the flag, or the first
    // write (EINVAL): the bytes then go through the cache.
    const off_t position = lseek(fd, 0, SEEK_CUR);
    direct = flags != -1 && position >= 0 && static_cast<uint64_t>(position) % uncachedblock == 0 &&
             reinterpret_cast<uintptr_t>(at) % uncachedblock == 0 && count >= uncachedblock &&
             fcntl(fd, F_SETFL, flags | O_DIRECT) == 0;
#endif
    const auto cached = [&] {
        fcntl(fd, F_SETFL, flags);
        direct = false;
    };
    bool ok = true;
    while (count > 0) {
        // The whole blocks past the cache, the rest through it.
        if (direct && count < uncachedblock) cached();
        const size_t part = direct ? count - count % uncachedblock : count;
        const ssize_t n = write(fd, at, part);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && direct && errno == EINVAL) {
            cached();
            continue;
        }
        if (n <= 0) {
            if (n == 0) errno = EIO;
            ok = false;
            break;
        }
        at += n;
        count -= static_cast<size_t>(n);
        // What a short write leaves no longer lies on whole blocks.
        if (direct && static_cast<size_t>(n) % uncachedblock != 0) cached();
    }
    if (direct) {
        const int error = errno;
        cached();
        errno = error;
    }
    return ok;
}

bool syncfile(std::FILE* file) {
    if (std::fflush(file) != 0) return false;
    // A file system that cannot sync (EINVAL) has nothing more to give.
    return fsync(fileno(file)) == 0 || errno == EINVAL;
}

void syncfolder(const char* folder) {
    const int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

void signalexit(int signal) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    // A signal that does not end the process (one the system holds back):
    // the shell's status for it.
    std::_Exit(128 + signal);
}

// A terminal takes UTF-8 as a file does.
void writeerror(const char* text) {
    std::fputs(text, stderr);
    std::fflush(stderr);
}

void writeoutput(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}
