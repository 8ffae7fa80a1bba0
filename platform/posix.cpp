// The memory side of the platform layer on POSIX systems, whether standard
// error is a terminal, and the start of the process, shared by the Linux
// backends (the SDL window and the headless one).
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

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

bool stderrterminal() { return isatty(STDERR_FILENO) == 1; }

// The arguments are the bytes of the file names as given; standard output
// writes bytes as they are.
void startprocess(int&, char**&) {}
