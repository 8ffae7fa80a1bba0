// The memory side of the platform layer on POSIX systems, the processors
// the process may use, whether standard error is a terminal, and the start
// of the process, shared by the Linux backends (the SDL window and the
// headless one).
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/platform.h"

void adviselargebuffer(void* p, size_t bytes) {
    // Whole pages inside the buffer only.
    const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGE_SIZE));
    const uintptr_t first = (reinterpret_cast<uintptr_t>(p) + page - 1) / page * page;
    const uintptr_t last = (reinterpret_cast<uintptr_t>(p) + bytes) / page * page;
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

uint64_t physicalmemory() {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pagesize = sysconf(_SC_PAGE_SIZE);
    if (pages <= 0 || pagesize <= 0) return 0;
    return static_cast<uint64_t>(pages) * static_cast<uint64_t>(pagesize);
}

// The processors in the affinity mask: a set large enough for the
// machine's processors, grown while the system says it is too small.
static int32_t affinityprocessors() {
    for (int32_t size = 1024; size <= (1 << 22); size *= 2) {
        cpu_set_t* set = CPU_ALLOC(size);
        if (!set) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(size);
        CPU_ZERO_S(bytes, set);
        const int result = sched_getaffinity(0, bytes, set);
        const int error = errno;
        const int32_t count = result == 0 ? CPU_COUNT_S(bytes, set) : 0;
        CPU_FREE(set);
        if (result == 0 || error != EINVAL) return count;
    }
    return 0;
}

int32_t usableprocessors() {
    int32_t count = affinityprocessors();
    if (count <= 0) {
        const long online = sysconf(_SC_NPROCESSORS_ONLN);
        count = online > 0 ? static_cast<int32_t>(online) : 1;
    }
    const int32_t quota = cgroupprocessors("/sys/fs/cgroup", "/proc/self/cgroup");
    if (quota > 0 && quota < count) count = quota;
    return count;
}

bool stderrterminal() { return isatty(STDERR_FILENO) == 1; }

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

// The arguments are the bytes of the file names as given; standard output
// writes bytes as they are.
void startprocess(int&, char**&) {}
