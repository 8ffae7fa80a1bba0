// Work shared between the calling thread and helper threads: the reader
// and the synthesiser run one job on every core. A build without threads
// (a WebAssembly build without pthreads) runs every job on the calling
// thread alone.
#pragma once

#include <atomic>
#include <cstdint>

// The most threads a job runs on.
constexpr int32_t mostjobthreads = 65;

// Threads a job may use, 1 to mostjobthreads: songthreads when set (tests
// set 1 to take the single-core path, kravik-render sets --threads),
// otherwise the processors this process may run on (usableprocessors in
// core/platform.h: its affinity, capped by a CPU quota); 1 where there are
// no threads.
extern int32_t songthreads;
int32_t jobthreads();

// Runs body(index, context) for index 0 .. count - 1: index 0 on the
// calling thread, the others each on a thread of its own, and returns when
// all have returned. A job ends early when *stop is set: bodies must check
// it at short intervals. When body 0 throws (a quit message taken by the
// message pump in a test), *stop is set and the other threads are joined
// before the exception goes on; when the process exits while a job runs
// (the window was closed), an exit handler sets *stop and joins them before
// the data they read is released. A job whose threads wait for each other
// passes wake, which the exit handler calls after setting *stop, so that
// every waiting thread sees it (it must not block on what a body holds
// while it could call exit: a body never ends the process holding a lock).
void runjob(int32_t count, void (*body)(int32_t index, void* context), void* context, std::atomic<bool>* stop,
            void (*wake)(void* context) = nullptr);
