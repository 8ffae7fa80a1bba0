// What the Windows backends share (the window's and the headless one of
// kravik-render): the command line in UTF-8, the memory figures, the
// processors the process may use, whether standard error is a console, and
// the conversions between UTF-8 and UTF-16.
// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/atomicfile.h"
#include "core/platform.h"
#include "wintext.h"

std::string utf8fromwide(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) return std::string();
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), bytes, nullptr, nullptr);
    out.resize(static_cast<size_t>(bytes) - 1);  // its terminating zero
    return out;
}

std::wstring widefromutf8(const char* text) {
    const int units = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (units <= 1) return std::wstring();
    std::wstring out(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), units);
    out.resize(static_cast<size_t>(units) - 1);
    return out;
}

// The console's control events. Ctrl+C reaches the C runtime first, which
// raises SIGINT while a writer catches it (core/atomicfile.h). The others,
// a closed console window, Ctrl+Break, a logoff or a shutdown, the C
// runtime leaves to the system, which would end the process on the spot,
// in the middle of a write: they stop a writer as SIGHUP (a closed
// terminal) and SIGQUIT (Ctrl+Break, as Ctrl+\ on a terminal) do
// elsewhere, and end the process with the same statuses. The handler then
// waits: the system gives a handler some seconds before it ends the
// process, and the writer removes its file and ends the process long
// before.
constexpr int hangupsignal = 1;
constexpr int quitsignal = 3;

static BOOL WINAPI onconsoleevent(DWORD event) {
    // Ctrl+C comes here when the C runtime has no handler for SIGINT (or,
    // as it forgets a handler once called, after a first Ctrl+C).
    int signal = hangupsignal;
    if (event == CTRL_C_EVENT) signal = SIGINT;
    if (event == CTRL_BREAK_EVENT) signal = quitsignal;
    if (atomicfilespending() == 0) {
        std::fflush(stdout);
        std::fflush(stderr);
        signalexit(signal);
    }
    outputstop.store(signal);
    for (;;) Sleep(INFINITE);
}

// The arguments main receives come from the ANSI code page: a name outside
// it arrives as question marks, naming no file. The wide command line holds
// every character; its words are split as the C runtime splits argv.
static std::vector<std::string> argumenttexts;
static std::vector<char*> argumentpointers;

void startprocess(int& argc, char**& argv) {
    int count = 0;
    LPWSTR* words = CommandLineToArgvW(GetCommandLineW(), &count);
    if (words) {
        argumenttexts.clear();
        for (int i = 0; i < count; ++i) argumenttexts.push_back(utf8fromwide(words[i]));
        LocalFree(words);
        argumentpointers.clear();
        for (std::string& text : argumenttexts) argumentpointers.push_back(text.data());
        argumentpointers.push_back(nullptr);
        argc = count;
        argv = argumentpointers.data();
    }
    // Standard output carries bytes as the programs write them (the JSON
    // summary is the same file as elsewhere), without "\r" put before every
    // "\n". A console shows a bare "\n" as a new line all the same.
    _setmode(_fileno(stdout), _O_BINARY);
    SetConsoleCtrlHandler(onconsoleevent, TRUE);
}

void signalexit(int signal) { std::_Exit(128 + signal); }

void adviselargebuffer(void*, size_t) {}

uint64_t physicalmemory() {
    MEMORYSTATUSEX status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return 0;
    // What a program can hold is bounded by its address space too: 2 or 4
    // GiB for a 32-bit process, however much memory the machine has. There
    // the song's frames, its one large buffer, must also stay below 2 GiB:
    // pointer differences are signed 32-bit.
    uint64_t most = status.ullTotalPhys < status.ullTotalVirtual ? status.ullTotalPhys : status.ullTotalVirtual;
    if (sizeof(void*) == 4 && most > 0x7FFFFFFF) most = 0x7FFFFFFF;
    return most;
}

namespace {

void tighten(memoryroom& best, const memoryroom& room) {
    if (room.limit != 0 && (best.limit == 0 || room.bytes < best.bytes)) best = room;
}

memoryroom roomwithin(uint64_t limit, uint64_t used, int32_t bound) {
    memoryroom room;
    room.limit = limit;
    room.bytes = limit > used ? limit - used : 0;
    room.bound = bound;
    return room;
}

}  // namespace

memoryroom memoryroomfor(int32_t threads) {
    memoryroom best;
    MEMORYSTATUSEX status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    if (GlobalMemoryStatusEx(&status)) {
        best.bytes = best.limit = status.ullTotalPhys;
        // The address space still free, less the stacks of the threads to
        // start (a MinGW-w64 thread reserves 2 MiB); a 32-bit process's
        // song must also stay below 2 GiB, its pointer differences being
        // signed 32-bit.
        const uint64_t stacks = (threads > 1 ? static_cast<uint64_t>(threads - 1) : 0) * (uint64_t(2) << 20);
        uint64_t space = status.ullTotalVirtual;
        if (sizeof(void*) == 4 && space > 0x7FFFFFFF) space = 0x7FFFFFFF;
        tighten(best, roomwithin(space, status.ullTotalVirtual - status.ullAvailVirtual + stacks, boundaddress));
    }
    // A job object's limits on the process's and on the job's committed
    // memory, less the most either has committed so far.
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION job;
    std::memset(&job, 0, sizeof job);
    if (QueryInformationJobObject(nullptr, JobObjectExtendedLimitInformation, &job, sizeof job, nullptr)) {
        const DWORD flags = job.BasicLimitInformation.LimitFlags;
        if (flags & JOB_OBJECT_LIMIT_PROCESS_MEMORY) {
            tighten(best, roomwithin(job.ProcessMemoryLimit, job.PeakProcessMemoryUsed, boundjob));
        }
        if (flags & JOB_OBJECT_LIMIT_JOB_MEMORY) {
            tighten(best, roomwithin(job.JobMemoryLimit, job.PeakJobMemoryUsed, boundjob));
        }
    }
    return best;
}

int32_t usableprocessors() {
    // The processors of the process's affinity mask (within its processor
    // group, which is where its threads run).
    DWORD_PTR process = 0, system = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
        int32_t count = 0;
        for (; process != 0; process &= process - 1) ++count;
        return count;
    }
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwNumberOfProcessors > 0 ? static_cast<int32_t>(info.dwNumberOfProcessors) : 1;
}

// A console shows narrow text in its code page (an OEM one, as a rule):
// UTF-8 comes out garbled there. It is given UTF-16 instead; a file or a
// pipe gets the UTF-8 bytes, as on other systems.
// text to the standard handle which (stream in the C runtime): through
// WriteConsoleW to a console, as UTF-8 bytes to anything else.
static void writetext(DWORD which, std::FILE* stream, const char* text) {
    HANDLE handle = GetStdHandle(which);
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !GetConsoleMode(handle, &mode)) {
        std::fputs(text, stream);
        std::fflush(stream);
        return;
    }
    // What the C runtime still holds goes first.
    std::fflush(stream);
    const std::wstring wide = widefromutf8(text);
    // In parts: a console takes a bounded amount per call.
    constexpr size_t part = 8192;
    for (size_t at = 0; at < wide.size();) {
        const DWORD units = static_cast<DWORD>(std::min(part, wide.size() - at));
        DWORD written = 0;
        if (!WriteConsoleW(handle, wide.data() + at, units, &written, nullptr) || written == 0) break;
        at += written;
    }
}

void writeerror(const char* text) { writetext(STD_ERROR_HANDLE, stderr, text); }

void writeoutput(const char* text) { writetext(STD_OUTPUT_HANDLE, stdout, text); }

bool stderrterminal() {
    HANDLE error = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode = 0;
    if (error == nullptr || error == INVALID_HANDLE_VALUE || !GetConsoleMode(error, &mode)) return false;
    // The progress line redraws itself with terminal escape sequences,
    // which a console interprets once asked to (Windows 10 on). A console
    // that cannot gets no progress line rather than a garbled one.
    if (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) return true;
    return SetConsoleMode(error, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
}
