// The platform layer on Win32: the window of class windowclass with a client
// area of exactly width x height, presentation of the back buffer through a
// memory device context, the one-message pump, key polling, the performance
// counter, the common open and save dialogs and the error message box. The
// sound device stays on SDL2 (sdlaudio.cpp), output files are winfile.cpp,
// the end of the process is process.cpp, and what the renderer's Windows
// backend shares with this one (the command line in UTF-8, memory figures)
// is windows.cpp.
//
// The loading screens are presented from the audio thread while the main
// thread owns the window. GDI may be called from any thread, but the memory
// device context and its bitmap must not be used by two threads at once, so
// presentframe holds a lock around the copy into the bitmap and the copy to
// the window.
//
// At zoom N > 1 the picture is enlarged into a bitmap N times the size. So
// that this work never falls on the audio thread, presentframe then only
// copies the back buffer into a front buffer under a lock and marks the
// window for painting, and the main thread enlarges and shows it: from
// presentframe on the main thread, from pumpmessage, which the loaders call
// once per audio callback, and from the paint message, which the open
// dialog's own message loop dispatches.
//
// The paint message is answered by showing the picture last presented and
// validating the window. The loops never wait for a message (pumpmessage
// returns when none is pending) and pace themselves; a modal loop (a
// dialog's, or the system's while the window is moved) waits for its next
// message instead of spinning. A minimised window shows nothing: presenting
// it costs nothing until it is restored, and the paint message that comes
// then shows the picture.
// windows.h first: the dialog header builds on its types.
// clang-format off
#include <windows.h>
#include <commdlg.h>
// clang-format on

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/globals.h"
#include "core/platform.h"
#include "core/zoom.h"
#include "wintext.h"

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);

static WNDCLASSA wc;  // every field not set in platformstart stays zero
static HWND hwnd = nullptr;
static MSG msg;
static HDC handle = nullptr;            // the window's device context, kept for good
static HDC screen = nullptr;            // memory device context holding bitmaphandle
static HBITMAP bitmaphandle = nullptr;  // width x height, compatible with the window
static std::mutex presentlock;          // one presentation at a time

// At zoom > 1: the front buffer between the threads, and what the main
// thread enlarges into a bitmap zoom times the size and shows.
static DWORD mainthread = 0;
static std::mutex frontlock;
static std::vector<uint32_t> frontbuffer;  // guarded by frontlock: the picture last presented
static bool frontnewer = false;            // guarded by frontlock: not yet shown
static std::vector<uint32_t> shownbuffer;  // main thread only: the picture being shown
static HDC zoomscreen = nullptr;           // memory device context holding zoombitmap
static HBITMAP zoombitmap = nullptr;       // width x height times zoom, top row first
static uint8_t* zoombits = nullptr;        // zoombitmap's pixels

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
static_assert(sizeof(OPENFILENAMEW) == 88, "the full dialog structure on 32-bit Windows");
#endif

int platformstart() {
    // The window's size is in the screen's own pixels, and the picture is
    // enlarged here by whole numbers, never blurred by the system's scaling.
    SetProcessDPIAware();
    if (zoom == 0) {
        RECT work;
        zoom = autozoom(SystemParametersInfoA(SPI_GETWORKAREA, 0, &work, 0) ? work.bottom - work.top : 0);
    }
    const int zw = width * zoom, zh = height * zoom;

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

    hwnd = CreateWindowExA(0, windowclass, windowtitle, WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX, 0, 0, zw, zh, nullptr,
                           nullptr, wc.hInstance, nullptr);
    if (!hwnd) {
        std::fprintf(stderr, "kravik: cannot create the window\n");
        return -1;
    }
    ShowWindow(hwnd, SW_SHOWNORMAL);

    // Created at (0, 0) with an outer size of zw x zh, the window's right
    // and bottom edges are its size: this centres a zw x zh box.
    RECT outer;
    GetWindowRect(hwnd, &outer);
    const int x = (GetSystemMetrics(SM_CXSCREEN) - outer.right) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - outer.bottom) / 2;

    // The client area fell short of zw x zh by the frame and the title bar;
    // growing the window by that much makes it exact.
    RECT client;
    GetClientRect(hwnd, &client);
    SetWindowPos(hwnd, nullptr, x, y, 2 * zw - client.right, 2 * zh - client.bottom, SWP_NOMOVE | SWP_NOZORDER);
    SetWindowPos(hwnd, nullptr, x, y, 0, 0, SWP_NOSIZE);

    handle = GetDC(hwnd);
    screen = CreateCompatibleDC(handle);
    bitmaphandle = CreateCompatibleBitmap(handle, width, height);
    SelectObject(screen, bitmaphandle);
    if (zoom > 1) {
        BITMAPINFO zoominfo = bitmapinfo;
        zoominfo.bmiHeader.biWidth = zw;
        zoominfo.bmiHeader.biHeight = -zh;
        void* bits = nullptr;
        zoombitmap = CreateDIBSection(handle, &zoominfo, DIB_RGB_COLORS, &bits, nullptr, 0);
        if (!zoombitmap || !bits) {
            std::fprintf(stderr, "kravik: cannot create the window's %dx%d bitmap\n", zw, zh);
            return -1;
        }
        zoombits = static_cast<uint8_t*>(bits);
        zoomscreen = CreateCompatibleDC(handle);
        SelectObject(zoomscreen, zoombitmap);
        const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
        shownbuffer.assign(pixels, 0u);
        std::lock_guard<std::mutex> guard(frontlock);
        frontbuffer.assign(pixels, 0u);
    }
    mainthread = GetCurrentThreadId();
    return 0;
}

// At zoom > 1: enlarges the picture last presented into zoombitmap when
// the bitmap does not hold it yet; false when it did. Main thread only.
static bool enlarge() {
    {
        std::lock_guard<std::mutex> guard(frontlock);
        if (!frontnewer) return false;
        frontbuffer.swap(shownbuffer);
        frontnewer = false;
    }
    zoompicture(shownbuffer.data(), width, height, zoom, zoombits, static_cast<ptrdiff_t>(width) * zoom * 4);
    GdiFlush();
    return true;
}

// At zoom > 1: shows the picture last presented when the window does not
// show it yet. The whole client area is drawn, so a pending paint is done
// with. Main thread only.
static void upload() {
    if (!zoombits || GetCurrentThreadId() != mainthread || IsIconic(hwnd)) return;
    if (!enlarge()) return;
    BitBlt(handle, 0, 0, width * zoom, height * zoom, zoomscreen, 0, 0, SRCCOPY);
    ValidateRect(hwnd, nullptr);
}

// The paint message: the picture last presented, into the part of the
// window the system asks for, which is then valid.
static void paint(HWND window) {
    PAINTSTRUCT area;
    HDC target = BeginPaint(window, &area);
    if (zoombits) {
        enlarge();
        BitBlt(target, 0, 0, width * zoom, height * zoom, zoomscreen, 0, 0, SRCCOPY);
    } else {
        std::lock_guard<std::mutex> guard(presentlock);
        BitBlt(target, 0, 0, width, height, screen, 0, 0, SRCCOPY);
    }
    EndPaint(window, &area);
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
        case WM_DESTROY: PostQuitMessage(0); endprocess(0);
        case WM_PAINT: paint(window); return 0;
        default: return DefWindowProcA(window, message, wparam, lparam);
    }
}

void pumpmessage() {
    upload();
    // The fetch below waits for a message: return when none is pending.
    if (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) return;
    if (GetMessageA(&msg, nullptr, 0, 0) == 0) endprocess(0);
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
}

void presentframe() {
    if (zoombits) {
        {
            std::lock_guard<std::mutex> guard(frontlock);
            if (frontbuffer.size() != bitmapdata.size()) return;
            std::memcpy(frontbuffer.data(), bitmapdata.data(), bitmapdata.size() * 4);
            frontnewer = true;
        }
        // From the audio thread, the paint message brings the picture to the
        // main thread, also when a dialog's loop is the one that fetches it.
        if (GetCurrentThreadId() != mainthread) {
            if (!IsIconic(hwnd)) InvalidateRect(hwnd, nullptr, FALSE);
            return;
        }
        upload();
        return;
    }
    if (IsIconic(hwnd)) return;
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

// The dialogs work in UTF-16, so that a name outside the ANSI code page
// comes back whole; the path is handed on in UTF-8.
bool filedialog(bool save, const char* filtername, const char* pattern, const char* defext, char* path) {
    std::memset(path, 0, dialogpathsize);
    // The filter: pairs of zero-terminated name and pattern, the list ended
    // by an empty string.
    std::wstring filter = widefromutf8(filtername);
    filter += L'\0';
    filter += widefromutf8(pattern);
    filter += L'\0';
    filter += L"All Files";
    filter += L'\0';
    filter += L"*.*";
    filter += L'\0';  // the string's own zero ends the list
    const std::wstring extension = widefromutf8(defext);
    std::vector<wchar_t> chosen(dialogpathsize, L'\0');

    OPENFILENAMEW dialog;
    std::memset(&dialog, 0, sizeof dialog);
    dialog.lStructSize = sizeof dialog;
    dialog.hwndOwner = hwnd;
    dialog.lpstrFilter = filter.c_str();
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = chosen.data();
    dialog.nMaxFile = static_cast<DWORD>(chosen.size());
    dialog.lpstrDefExt = extension.c_str();
    dialog.Flags = 0;
    const BOOL answered = save ? GetSaveFileNameW(&dialog) : GetOpenFileNameW(&dialog);
    chosen.back() = L'\0';
    bool fits = true;
    if (answered) {
        const std::string text = utf8fromwide(chosen.data());
        fits = text.size() < dialogpathsize;
        if (fits) std::memcpy(path, text.data(), text.size());
    } else if (CommDlgExtendedError() == FNERR_BUFFERTOOSMALL) {
        fits = false;
    }
    if (!fits) {
        std::fprintf(stderr, "kravik: the path chosen is longer than %u bytes\n",
                     static_cast<unsigned>(dialogpathsize - 1));
    }
    return answered && fits;
}

void errordialog(const char* title, const char* text) {
    MessageBoxW(hwnd, widefromutf8(text).c_str(), widefromutf8(title).c_str(), MB_OK | MB_ICONERROR);
}
