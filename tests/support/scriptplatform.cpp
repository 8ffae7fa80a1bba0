// Scripted platform backend: no window, a counter that moves only when the
// test says so, keys that are held when the test says so. Output files are
// real files, through the POSIX backend's calls (platform/posixfile.cpp).
#include "tests/support/scriptplatform.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/platform.h"

// Answers the platform calls from plain globals: a test sets what the code will see, runs it, then
// reads what was recorded. Sleeping, pumping, presenting and the file dialog each run an optional
// hook on the calling thread, so a test can change the controls in the middle of a run. The
// counter, its step and the two call counts are atomic; the other controls are plain and must not
// be changed while another thread uses them.
std::atomic<uint64_t> scriptcounter{0};
uint64_t scriptfrequency = 1000000;
std::atomic<uint64_t> scriptcounterstep{0};
bool scriptkeys[256];
bool scriptforeground = true;
std::atomic<uint64_t> scriptpresents{0};
std::atomic<uint64_t> scriptpumps{0};
bool scriptquit = false;
uint64_t scriptphysicalmemory = uint64_t(24) << 30;
memoryroom scriptmemoryroom;
int32_t scriptroomthreads = 0;
int32_t scriptprocessors = 0;
int scriptaudioresult = 0;
uint32_t scriptaudiolatency = 0;
std::vector<std::string> scriptdialoganswers;
std::vector<scriptdialogcall> scriptdialogcalls;
std::vector<std::string> scripterrordialogs;
void (*scriptonsleep)(uint32_t ms) = nullptr;
void (*scriptonpump)() = nullptr;
void (*scriptonpresent)() = nullptr;
void (*scriptondialog)() = nullptr;

// The globals outlive a single test, so a control added above needs its starting value repeated
// here, or one test's setting leaks into the next.
void scriptreset() {
    scriptcounter = 0;
    scriptfrequency = 1000000;
    scriptcounterstep = 0;
    std::memset(scriptkeys, 0, sizeof scriptkeys);
    scriptforeground = true;
    scriptpresents = 0;
    scriptpumps = 0;
    scriptquit = false;
    scriptphysicalmemory = uint64_t(24) << 30;
    scriptmemoryroom = memoryroom();
    scriptroomthreads = 0;
    scriptprocessors = 0;
    scriptaudioresult = 0;
    scriptaudiolatency = 0;
    scriptdialoganswers.clear();
    scriptdialogcalls.clear();
    scripterrordialogs.clear();
    scriptonsleep = nullptr;
    scriptonpump = nullptr;
    scriptonpresent = nullptr;
    scriptondialog = nullptr;
}

int platformstart() { return 0; }

void presentframe() {
    ++scriptpresents;
    if (scriptonpresent) scriptonpresent();
}

void pumpmessage() {
    ++scriptpumps;
    if (scriptonpump) scriptonpump();
    // Checked after the hook, so a hook that sets scriptquit ends the run in this same pump.
    if (scriptquit) endprocess(0);
}

bool keyheld(int vk) { return vk >= 0 && vk < 256 && scriptkeys[vk]; }

bool windowforeground() { return scriptforeground; }

// Returns the value before the step is added: from 0 with a step of 5, readings give 0, 5, 10.
uint64_t readcounter() { return scriptcounter.fetch_add(scriptcounterstep.load()); }

uint64_t counterfrequency() { return scriptfrequency; }

void sleepms(uint32_t ms) {
    // No time passes here, so a loop that waits on the counter needs this hook or a nonzero step
    // to finish.
    if (scriptonsleep) scriptonsleep(ms);
}

bool filedialog(bool save, const char* filtername, const char* pattern, const char* defext, char* path) {
    scriptdialogcalls.push_back({save, filtername, pattern, defext});
    // Zeroing the whole buffer also terminates the answer copied below, which is at most
    // dialogpathsize - 1 bytes.
    std::memset(path, 0, dialogpathsize);
    if (scriptondialog) scriptondialog();
    if (scriptdialoganswers.empty()) return false;
    std::string answer = scriptdialoganswers.front();
    scriptdialoganswers.erase(scriptdialoganswers.begin());
    // A cancel or an overlong answer has already been taken off the list, and path stays empty.
    if (answer == "\x01" || answer.size() >= dialogpathsize) return false;
    std::memcpy(path, answer.data(), answer.size());
    return true;
}

void errordialog(const char* title, const char* text) {
    scripterrordialogs.push_back(std::string(title) + "\n" + text);
}

void adviselargebuffer(void*, size_t) {}

uint64_t physicalmemory() { return scriptphysicalmemory; }

memoryroom memoryroomfor(int32_t threads) {
    scriptroomthreads = threads;
    if (scriptmemoryroom.limit != 0) return scriptmemoryroom;
    memoryroom room;
    room.bytes = room.limit = scriptphysicalmemory;
    return room;
}

int32_t usableprocessors() {
    if (scriptprocessors != 0) return scriptprocessors;
    // The standard lets this return 0 when the count is unknown, hence the fallback to 1.
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? static_cast<int32_t>(cores) : 1;
}

int audiostart(audiocallback) { return scriptaudioresult; }

uint32_t audiolatency() { return scriptaudiolatency; }

void audiostop() {}

bool stderrterminal() { return false; }

// Throwing unwinds to the test instead of exiting, so it must be caught on the calling thread;
// uncaught, it terminates the whole test program.
void endprocess(int status) { throw scriptexit{status}; }
