// The platform layer on Win32: the window of class windowclass with a client
// area of exactly width x height, presentation of the back buffer through a
// memory device context, the one-message pump, key polling, the performance
// counter, and the common open and save dialogs. The sound device stays on
// SDL2 (sdlaudio.cpp), and the end of the process is process.cpp.
//
// The loading screens are presented from the audio thread while the main
// thread owns the window. GDI may be called from any thread, but the memory
// device context and its bitmap must not be used by two threads at once, so
// presentframe holds a lock around the copy into the bitmap and the copy to
// the window.
// windows.h first: the dialog header builds on its types.
// clang-format off
#include <windows.h>
#include <commdlg.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/globals.h"
#include "core/platform.h"

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

static WNDCLASSA wc;  // every field not set in platformstart stays zero
static HWND hwnd = nullptr;
static MSG msg;
static HDC handle = nullptr;            // the window's device context, kept for good
static HDC screen = nullptr;            // memory device context holding bitmaphandle
static HBITMAP bitmaphandle = nullptr;  // width x height, compatible with the window
static std::mutex presentlock;          // one presentation at a time

// Describes bitmapdata: 32-bit pixels 0x00RRGGBB, a negative height so that
// the first row in memory is the top row, 4000 pixels per metre.
static BITMAPINFO makebitmapinfo() {
    BITMAPINFO info;
    std::memset(&info, 0, sizeof info);
    info.bmiHeader.biSize = 40;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    info.bmiHeader.biSizeImage = 0;
    info.bmiHeader.biXPelsPerMeter = 4000;
    info.bmiHeader.biYPelsPerMeter = 4000;
    info.bmiHeader.biClrUsed = 0;
    info.bmiHeader.biClrImportant = 0;
    return info;
}
static BITMAPINFO bitmapinfo = makebitmapinfo();

static_assert(sizeof(BITMAPINFOHEADER) == 40, "the header size field says 40");
// The dialogs' structure: 88 bytes on 32-bit Windows, the player's own
// target; a 64-bit build passes its own, larger size.
#if defined(__i386__)
static_assert(sizeof(OPENFILENAMEA) == 88, "the full dialog structure on 32-bit Windows");
#endif

int platformstart() {
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = windowclass;
    if (RegisterClassA(&wc) == 0) {
        std::fprintf(stderr, "kravik: cannot register the window class\n");
        return -1;
    }

    // Started from a console, the console stays out of the way.
    HWND console = GetConsoleWindow();
    if (console) ShowWindow(console, SW_HIDE);

    hwnd = CreateWindowExA(0, windowclass, windowtitle, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, width, height,
                           nullptr, nullptr, wc.hInstance, nullptr);
    if (!hwnd) {
        std::fprintf(stderr, "kravik: cannot create the window\n");
        return -1;
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);

    // Created at (0, 0) with an outer size of width x height, the window's
    // right and bottom edges are its size: this centres a width x height box.
    RECT outer;
    GetWindowRect(hwnd, &outer);
    const int x = (GetSystemMetrics(SM_CXSCREEN) - outer.right) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - outer.bottom) / 2;

    // The client area fell short of width x height by the frame and the
    // title bar; growing the window by that much makes it exact.
    RECT client;
    GetClientRect(hwnd, &client);
    SetWindowPos(hwnd, nullptr, x, y, 2 * width - client.right, 2 * height - client.bottom, SWP_NOMOVE | SWP_NOZORDER);
    SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE);

    handle = GetDC(hwnd);
    screen = CreateCompatibleDC(handle);
    bitmaphandle = CreateCompatibleBitmap(handle, width, height);
    SelectObject(screen, bitmaphandle);
    return 0;
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY: PostQuitMessage(0); endprocess(0);
        case WM_PAINT:
            // Never validated: the pending paint keeps a message in the queue
            // at all times, so the pump's fetch returns at once.
            return 0;
        default: return DefWindowProcA(window, message, wparam, lparam);
    }
}

void pumpmessage() {
    // A minimised window has no area to paint and so no pending paint; the
    // fetch below would then wait for the next message. Return instead.
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) return;
    if (GetMessageA(&msg, nullptr, 0, 0) == 0) endprocess(0);
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
}

void presentframe() {
    std::lock_guard<std::mutex> guard(presentlock);
    SetDIBits(screen, bitmaphandle, 0, static_cast<UINT>(height), bitmapdata.data(), &bitmapinfo, DIB_RGB_COLORS);
    BitBlt(handle, 0, 0, width, height, screen, 0, 0, SRCCOPY);
}

bool keyheld(int vk) { return (static_cast<unsigned short>(GetAsyncKeyState(vk)) & 0x8000u) != 0; }

bool windowforeground() { return hwnd != nullptr && GetForegroundWindow() == hwnd; }

uint64_t readcounter() {
    LARGE_INTEGER value;
    QueryPerformanceCounter(&value);
    return static_cast<uint64_t>(value.QuadPart);
}

uint64_t counterfrequency() {
    LARGE_INTEGER value;
    QueryPerformanceFrequency(&value);
    return static_cast<uint64_t>(value.QuadPart);
}

void sleepms(uint32_t ms) { Sleep(ms); }

void adviselargebuffer(void*, size_t) {}

uint64_t physicalmemory() {
    MEMORYSTATUSEX status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status)) return 0;
    // What the player can hold is bounded by its address space too: 2 or 4
    // GiB for a 32-bit process, however much memory the machine has.
    return status.ullTotalPhys < status.ullTotalVirtual ? status.ullTotalPhys : status.ullTotalVirtual;
}

bool stderrterminal() { return false; }

bool filedialog(bool save, const char* filtername, const char* pattern, const char* defext, char* path) {
    std::memset(path, 0, 256);
    // The filter: pairs of zero-terminated name and pattern, the list ended
    // by an empty string.
    char filter[256];
    const size_t namelength = std::strlen(filtername) + 1;
    const size_t patternlength = std::strlen(pattern) + 1;
    static const char allfiles[] = "All Files\0*.*\0";  // two strings, terminators included
    if (namelength + patternlength + sizeof allfiles > sizeof filter) return false;
    char* at = filter;
    std::memcpy(at, filtername, namelength);
    at += namelength;
    std::memcpy(at, pattern, patternlength);
    at += patternlength;
    std::memcpy(at, allfiles, sizeof allfiles);  // its own zero ends the list

    OPENFILENAMEA dialog;
    std::memset(&dialog, 0, sizeof dialog);
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = hwnd;
    dialog.lpstrFilter = filter;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path;
    dialog.nMaxFile = 256;
    dialog.lpstrDefExt = defext;
    dialog.Flags = 0;
    const BOOL chosen = save ? GetSaveFileNameA(&dialog) : GetOpenFileNameA(&dialog);
    path[255] = 0;
    return chosen != 0;
}
