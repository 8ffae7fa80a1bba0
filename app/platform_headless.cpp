// Headless platform backend for the offline renderer: no window and no
// keyboard. Presenting and pumping do nothing, no key is ever held and no
// dialog can be shown; the counter, the sleep and the memory size come
// from the standard library and the system.
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/platform.h"

int platformstart() { return 0; }

void presentframe() {}

void pumpmessage() {}

bool keyheld(int) { return false; }

bool windowforeground() { return false; }

uint64_t readcounter() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

uint64_t counterfrequency() { return 1000000000; }

void sleepms(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

bool filedialog(bool, const char*, const char*, const char*, char* path) {
    std::memset(path, 0, 256);
    return false;
}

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

void endprocess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(status);
}
