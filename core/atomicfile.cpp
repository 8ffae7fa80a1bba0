#include "core/atomicfile.h"

#include <atomic>
#include <filesystem>
#include <system_error>

#include "core/fileio.h"

namespace fs = std::filesystem;

namespace {

std::atomic<int> pendingfiles{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

}  // namespace

int atomicfilespending() { return pendingfiles.load(); }

bool atomicopen(const char* path, atomicfile& output) {
    output = atomicfile{};
    std::error_code ec;
    fs::path target = filepath(path);
    if (target.empty()) return false;
    // A link is followed, as writing through it would: the file it names is
    // the one replaced.
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (!ec) target = resolved;
    }
    // An existing file that could not be opened for writing stays as it is.
    output.existed = fs::exists(target, ec);
    if (output.existed) {
        std::FILE* probe = openfile(pathtext(target).c_str(), "r+b");
        if (!probe) return false;
        std::fclose(probe);
    }
    output.target = pathtext(target);
    // The temporary file lies beside the target, so that the rename stays
    // within one file system, under a name no file has yet. (The exclusive
    // "x" mode of fopen would close the gap between the test and the open,
    // but not every C runtime the player is built with accepts it.)
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string temporary = output.target;
        if (attempt != 0) {
            temporary += '.';
            temporary += std::to_string(attempt);
        }
        temporary += ".part";
        if (fs::exists(filepath(temporary), ec) || ec) continue;
        // Counted before the file can exist, so that no moment sees a
        // temporary file and a count of 0.
        ++pendingfiles;
        output.file = openfile(temporary.c_str(), "wb");
        if (!output.file) {
            --pendingfiles;
            return false;
        }
        output.temporary = temporary;
        return true;
    }
    return false;
}

bool atomiccommit(atomicfile& output) {
    bool complete = !output.temporary.empty();
    if (output.file) {
        if (std::fflush(output.file) != 0 || std::ferror(output.file) != 0) complete = false;
        if (std::fclose(output.file) != 0) complete = false;
        output.file = nullptr;
    }
    std::error_code ec;
    // The new file keeps the permissions of the one it replaces.
    if (complete && output.existed) {
        const fs::file_status status = fs::status(filepath(output.target), ec);
        if (!ec) fs::permissions(filepath(output.temporary), status.permissions(), ec);
    }
    if (complete) {
        fs::rename(filepath(output.temporary), filepath(output.target), ec);
        complete = !ec;
    }
    if (!complete) {
        atomicabort(output);
        return false;
    }
    output.temporary.clear();
    --pendingfiles;
    return true;
}

void atomicabort(atomicfile& output) {
    if (output.file) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    std::error_code ec;
    if (!output.temporary.empty()) {
        fs::remove(filepath(output.temporary), ec);
        output.temporary.clear();
        --pendingfiles;
    }
}

bool writefileatomic(const char* path, bool (*write)(std::FILE* file, void* context), void* context) {
    atomicfile output;
    if (!atomicopen(path, output)) return false;
    if (!write(output.file, context)) {
        atomicabort(output);
        return false;
    }
    return atomiccommit(output);
}
