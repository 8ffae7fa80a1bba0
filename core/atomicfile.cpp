#include "core/atomicfile.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <system_error>

#include "core/fileio.h"
#include "core/platform.h"

namespace fs = std::filesystem;

int outputerror = 0;
std::atomic<int> outputstop{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");

namespace {

std::atomic<int> pendingfiles{0};
static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");

// The stop signals, and the handlers they had before a temporary file
// existed.
#if defined(SIGHUP) && defined(SIGQUIT)
constexpr int stopsignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
#else
constexpr int stopsignals[] = {SIGINT, SIGTERM};
#endif
constexpr int stopsignalcount = sizeof stopsignals / sizeof stopsignals[0];
using signalhandler = void (*)(int);
signalhandler previoushandlers[stopsignalcount];

void onstopsignal(int signal) {
    // Nothing half written: end now, by the signal.
    if (pendingfiles.load() == 0) signalexit(signal);
    outputstop.store(signal);
}

// A temporary file is about to exist: the stop signals are caught until
// the last one is gone. Counted before the file can exist, so that no
// moment sees a temporary file and a count of 0.
void holdpending() {
    if (pendingfiles.fetch_add(1) != 0) return;
    for (int i = 0; i < stopsignalcount; ++i) {
        previoushandlers[i] = std::signal(stopsignals[i], onstopsignal);
        // A signal ignored from the start (a job started in the background)
        // stays ignored.
        if (previoushandlers[i] == SIG_IGN) std::signal(stopsignals[i], SIG_IGN);
    }
}

void releasepending() {
    if (pendingfiles.fetch_sub(1) != 1) return;
    for (int i = 0; i < stopsignalcount; ++i) {
        if (previoushandlers[i] != SIG_ERR) std::signal(stopsignals[i], previoushandlers[i]);
    }
}

bool fail(int error) {
    outputerror = error != 0 ? error : EIO;
    return false;
}

int errorof(const std::error_code& ec) {
    const int e = ec.default_error_condition().value();
    return e != 0 ? e : EIO;
}

// What a name leads to.
enum leadsto { leadsnowhere, leadsfile, leadsstream, leadsfolder };

// Follows path, links included, to what a write must reach: target is the
// file to replace or make (links resolved), and what it is. Returns 0 or
// the errno of the failure.
int findtarget(const fs::path& path, fs::path& target, leadsto& kind) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec) {
        target = path;
        switch (status.type()) {
            case fs::file_type::regular:
                kind = leadsfile;
                // Through a link: the file it names is the one replaced.
                if (fs::is_symlink(fs::symlink_status(path, ec))) {
                    target = fs::canonical(path, ec);
                    if (ec) return errorof(ec);
                }
                return 0;
            case fs::file_type::directory: kind = leadsfolder; return 0;
            default: kind = leadsstream; return 0;
        }
    }
    if (status.type() != fs::file_type::not_found) return errorof(ec);
    // Nothing there yet, or a link to a file that does not exist (a chain
    // of them perhaps): the missing file at the end is the one made.
    fs::path at = path;
    for (int hop = 0; hop < 40; ++hop) {
        const fs::file_status link = fs::symlink_status(at, ec);
        if (link.type() == fs::file_type::not_found) {
            target = at;
            kind = leadsnowhere;
            return 0;
        }
        if (ec) return errorof(ec);
        // Something appeared meanwhile; it is not replaced blindly.
        if (link.type() != fs::file_type::symlink) return EEXIST;
        const fs::path to = fs::read_symlink(at, ec);
        if (ec) return errorof(ec);
        at = to.is_absolute() ? to : at.parent_path() / to;
    }
    return ELOOP;
}

// A short name for a temporary file, the same length whatever the target's:
// a name of the longest length the system allows still has room beside it.
std::string temporaryname() {
    static std::mt19937_64 random = [] {
        std::random_device device;
        const uint64_t now = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
        std::seed_seq seed{device(), device(), static_cast<unsigned>(now), static_cast<unsigned>(now >> 32)};
        return std::mt19937_64(seed);
    }();
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "kravik-";
    for (int i = 0; i < 8; ++i) name += letters[random() % (sizeof letters - 1)];
    return name + ".part";
}

}  // namespace

int atomicfilespending() { return pendingfiles.load(); }

std::string outputerrortext(int error) {
    if (error == outputstopped) return "stopped by a signal";
    return std::generic_category().message(error);
}

bool outputisstream(const char* path) {
    if (std::strcmp(path, "-") == 0) return true;
    fs::path target;
    leadsto kind = leadsnowhere;
    return findtarget(filepath(path), target, kind) == 0 && kind == leadsstream;
}

bool atomicopen(const char* path, atomicfile& output) {
    output = atomicfile{};
    if (std::strcmp(path, "-") == 0) {
        output.stream = true;
        output.file = openstandardoutput();
        return output.file != nullptr || fail(errno);
    }
    // No name names nothing: no file is made beside it.
    if (*path == 0) return fail(ENOENT);
    fs::path target;
    leadsto kind = leadsnowhere;
    const int error = findtarget(filepath(path), target, kind);
    if (error != 0) return fail(error);
    if (kind == leadsfolder) return fail(EISDIR);
    if (kind == leadsstream) {
        // Opened by the name given: a link such as /dev/stdout leads to
        // something no path names.
        output.stream = true;
        output.file = openstreamfile(path);
        return output.file != nullptr || fail(errno);
    }
    // An existing file that could not be opened for writing stays as it is.
    output.existed = kind == leadsfile;
    if (output.existed) {
        std::FILE* probe = openfile(pathtext(target).c_str(), "r+b");
        if (!probe) return fail(errno);
        std::fclose(probe);
    }
    output.target = pathtext(target);
    // The temporary file lies beside the target, so that the rename stays
    // within one file system.
    const fs::path folder = target.parent_path();
    output.folder = folder.empty() ? std::string(".") : pathtext(folder);
    holdpending();
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string temporary = pathtext(folder / temporaryname());
        output.file = createnewfile(temporary.c_str());
        if (output.file) {
            output.temporary = temporary;
            return true;
        }
        if (errno != EEXIST) break;
    }
    const int failure = errno;
    releasepending();
    return fail(failure);
}

bool atomiccommit(atomicfile& output) {
    if (output.stream) {
        bool complete = output.file != nullptr;
        if (complete && (std::fflush(output.file) != 0 || std::ferror(output.file) != 0)) complete = fail(errno);
        if (output.file && std::fclose(output.file) != 0 && complete) complete = fail(errno);
        output.file = nullptr;
        return complete;
    }
    bool complete = !output.temporary.empty() || fail(ENOENT);
    std::error_code ec;
    // The new file keeps the permissions of the one it replaces.
    if (complete && output.existed) {
        const fs::file_status status = fs::status(filepath(output.target), ec);
        if (!ec) fs::permissions(filepath(output.temporary), status.permissions(), ec);
    }
    if (output.file) {
        if (complete && std::ferror(output.file) != 0) complete = fail(EIO);
        // On the disk before it takes the name: after a power loss the name
        // holds the whole new file or the old one, never an empty one.
        if (complete && !syncfile(output.file)) complete = fail(errno);
        if (std::fclose(output.file) != 0 && complete) complete = fail(errno);
        output.file = nullptr;
    }
    if (complete && outputstop.load() != 0) complete = fail(outputstopped);
    // Something other than a file that took the name meanwhile (a FIFO, a
    // device) is never renamed over.
    if (complete) {
        const fs::file_status now = fs::status(filepath(output.target), ec);
        if (!ec && now.type() != fs::file_type::regular) complete = fail(EEXIST);
    }
    if (complete) {
        fs::rename(filepath(output.temporary), filepath(output.target), ec);
        if (ec) complete = fail(errorof(ec));
    }
    if (!complete) {
        const int error = outputerror;
        atomicabort(output);
        outputerror = error;
        return false;
    }
    syncfolder(output.folder.c_str());
    output.temporary.clear();
    releasepending();
    return true;
}

void atomicabort(atomicfile& output) {
    if (output.file) {
        std::fclose(output.file);
        output.file = nullptr;
    }
    if (!output.temporary.empty()) {
        std::error_code ec;
        fs::remove(filepath(output.temporary), ec);
        output.temporary.clear();
        releasepending();
    }
}

void endbysignal(int signal) {
    std::fflush(stdout);
    std::fflush(stderr);
    signalexit(signal);
}

bool writefileatomic(const char* path, bool (*write)(std::FILE* file, void* context), void* context) {
    atomicfile output;
    if (!atomicopen(path, output)) return false;
    errno = 0;
    if (!write(output.file, context)) {
        const int error = outputstop.load() != 0 ? outputstopped : errno;
        atomicabort(output);
        return fail(error);
    }
    return atomiccommit(output);
}
