// Headless platform backend for the offline renderer: no window and no
// keyboard. Presenting and pumping do nothing, no key is ever held and no
// dialog can be shown; the counter and the sleep come from the standard
// library, the memory functions from posix.cpp, output files from
// posixfile.cpp, the end of the process from process.cpp.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/globals.h"
#include "core/platform.h"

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
    std::memset(path, 0, dialogpathsize);
    return false;
}

void errordialog(const char*, const char*) {}

// No sound device: the renderer never plays.
int audiostart(audiocallback) {
    std::fprintf(stderr, "%s: no sound device in this program\n", programname);
    return 1;
}

uint32_t audiolatency() { return 0; }

void audiostop() {}
