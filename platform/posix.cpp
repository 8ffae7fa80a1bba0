// The memory side of the platform layer on POSIX systems, the processors
// the process may use, whether standard error is a terminal, and the start
// of the process, shared by the Linux backends (the SDL window and the
// headless one).
#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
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

namespace {

// The process's mapped address space and its data segments, in bytes, from
// /proc/self/statm (pages: size, resident, shared, text, library, data).
bool mappedbytes(uint64_t& size, uint64_t& data) {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm) return false;
    unsigned long long pages[6] = {};
    const int got = std::fscanf(statm, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2], &pages[3],
                                &pages[4], &pages[5]);
    std::fclose(statm);
    if (got != 6) return false;
    const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
    size = pages[0] * page;
    data = pages[5] * page;
    return true;
}

// The address space a thread started with the default attributes maps:
// its stack and the guard page below it.
uint64_t threadstackbytes() {
    pthread_attr_t attr;
    size_t stack = 0, guard = 0;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_getguardsize(&attr, &guard);
        pthread_attr_destroy(&attr);
    }
    if (stack == 0) stack = size_t(8) << 20;
    return stack + guard + static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
}

// A resource limit less what is in use and what the threads to start will
// map, as the room it leaves; false when the limit is none.
bool leftbylimit(int resource, uint64_t used, uint64_t threads, memoryroom& room) {
    rlimit limit;
    if (getrlimit(resource, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
    const uint64_t taken = used + threads * threadstackbytes();
    room.limit = limit.rlim_cur;
    room.bytes = room.limit > taken ? room.limit - taken : 0;
    return true;
}

void tighten(memoryroom& best, const memoryroom& room) {
    if (room.limit != 0 && (best.limit == 0 || room.bytes < best.bytes)) best = room;
}

}  // namespace

memoryroom memoryroomfor(int32_t threads) {
    memoryroom best;
    best.bytes = physicalmemory();
    best.limit = best.bytes;
    best.bound = boundphysical;
    const uint64_t started = threads > 1 ? static_cast<uint64_t>(threads - 1) : 0;
    uint64_t size = 0, data = 0;
    if (mappedbytes(size, data)) {
        memoryroom room;
        room.bound = boundaddress;
        if (leftbylimit(RLIMIT_AS, size, started, room)) {
            tighten(best, room);
            // Each thread that mallocs would otherwise get an arena of its
            // own, 64 MiB of address space reserved at once: under this
            // limit they share the main one. Set before any job thread
            // starts.
            static const bool shared = mallopt(M_ARENA_MAX, 1) == 1;
            (void)shared;
        }
        room.bound = bounddata;
        if (leftbylimit(RLIMIT_DATA, data, started, room)) tighten(best, room);
    }
    tighten(best, cgroupmemory("/sys/fs/cgroup", "/proc/self/cgroup"));
    return best;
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

// The arguments are the bytes of the file names as given; standard output
// writes bytes as they are.
//
// Blocks of 128 KiB and more are mapped each on its own and go back to the
// system when freed. Left to itself, glibc raises that threshold to the size
// of the largest such block freed, and from then on keeps what is freed: the
// reader's blocks of frames, which the song is copied out of at the end of
// a read, stayed in the process beside the song, twice the song's memory at
// its peak (a black MIDI of 235 MB of frames: 530 MB resident instead of
// 316 MB), past what the memory rule counts.
void startprocess(int&, char**&) { mallopt(M_MMAP_THRESHOLD, 128 * 1024); }
