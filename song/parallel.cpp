#include "song/parallel.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/platform.h"

#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
#define KRAVIK_NO_THREADS 1
#else
#include <system_error>
#include <thread>
#endif

int32_t songthreads = 0;

int32_t jobthreads() {
#ifdef KRAVIK_NO_THREADS
    return 1;
#else
    const int32_t threads = songthreads > 0 ? songthreads : usableprocessors();
    return std::clamp<int32_t>(threads, 1, mostjobthreads);
#endif
}

#ifdef KRAVIK_NO_THREADS

void runjob(int32_t count, void (*body)(int32_t, void*), void* context, std::atomic<bool>*, void (*)(void*)) {
    for (int32_t i = 0; i < count; ++i) body(i, context);
}

#else

namespace {

constexpr int32_t mosthelpers = mostjobthreads - 1;

// The helpers of the running job, for the exit handler. Jobs run one at a
// time, from the main thread.
std::mutex joblock;
std::thread helpers[mosthelpers];
int32_t helpercount = 0;
std::atomic<bool>* jobstop = nullptr;
void (*jobwake)(void*) = nullptr;
void* jobcontext = nullptr;
bool handlerset = false;

// Stops and joins the helpers of the running job, if any.
void stophelpers() {
    std::lock_guard<std::mutex> guard(joblock);
    if (jobstop) jobstop->store(true);
    if (jobstop && jobwake) jobwake(jobcontext);
    for (int32_t i = 0; i < helpercount; ++i) {
        if (helpers[i].joinable()) helpers[i].join();
    }
    helpercount = 0;
    jobstop = nullptr;
    jobwake = nullptr;
    jobcontext = nullptr;
}

struct helperargs {
    void (*body)(int32_t, void*);
    void* context;
};

}  // namespace

void runjob(int32_t count, void (*body)(int32_t, void*), void* context, std::atomic<bool>* stop, void (*wake)(void*)) {
    if (count > mosthelpers + 1) count = mosthelpers + 1;
    if (count <= 1) {
        body(0, context);
        return;
    }
    {
        std::lock_guard<std::mutex> guard(joblock);
        // Registered after the song's data was built, so it runs before
        // that data is destroyed at exit.
        if (!handlerset) {
            std::atexit(stophelpers);
            handlerset = true;
        }
        jobstop = stop;
        jobwake = wake;
        jobcontext = context;
        // Jobs share their work out as they go, so a helper that cannot
        // be started only leaves more for the others.
        try {
            for (int32_t i = 1; i < count; ++i) {
                helpers[i - 1] = std::thread(body, i, context);
                helpercount = i;
            }
        } catch (const std::system_error&) {
        }
    }
    try {
        body(0, context);
    } catch (...) {
        stophelpers();
        throw;
    }
    stophelpers();
}

#endif
