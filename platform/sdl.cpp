// The platform layer on SDL2: the window, presentation of the back buffer,
// the event pump, key polling, the performance counter, the file dialogs
// and the error message (through an external dialog program, started
// without a shell).
//
// SDL's video calls belong on the main thread, while the loading screens are
// drawn and presented by the audio thread. So presentframe copies the back
// buffer under a lock into a front buffer, and only the main thread uploads
// the front buffer to the window: from presentframe itself when called on
// the main thread, and from pumpmessage, which the loaders call once per
// audio callback. The upload takes the front buffer by a swap under the
// lock and converts or enlarges it (at zoom N) after letting go, so the
// audio thread never waits for that work.
#include <SDL.h>
#if defined(KRAVIK_X11_KEYS) && defined(SDL_VIDEO_DRIVER_X11)
#define KRAVIK_X11 1
#include <SDL_syswm.h>
#include <X11/keysym.h>
#endif
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/globals.h"
#include "core/platform.h"
#include "core/zoom.h"

extern char** environ;

static SDL_Window* window = nullptr;
static std::thread::id mainthread;
static std::mutex frontlock;
static std::vector<uint32_t> frontbuffer;  // guarded by frontlock: the picture last presented
static bool frontnewer = false;            // guarded by frontlock: not yet taken by upload
static std::vector<uint32_t> shownbuffer;  // main thread only: the picture the window shows
static bool showagain = false;             // main thread only: shownbuffer is to be drawn
static std::vector<uint32_t> zoombuffer;   // main thread only: enlarged, for surfaces of other formats

// Keys on X. SDL's key state loses a key that goes down while another
// window has the keyboard (a dialog): when the focus comes back with the
// key still held, SDL reports it released until its first auto-repeat, and
// takes that for a new press. The Enter that closed the save dialog, held
// half a second, would so pause the song. The keys whose symbol is the same
// in every layout (Enter, Space, Ctrl, Shift, the arrows, Home, Insert, the
// page keys) are therefore read from the X server's own key map: whether
// they are down, whichever window had them go down. The letters stay SDL's
// scancodes, their place on the keyboard whatever the layout.
#ifdef KRAVIK_X11
static Display* xdisplay = nullptr;  // SDL's connection, main thread only
static bool xkeycodesknown = false;  // xkeycodes are those of the current key map
static KeyCode xkeycodes[256][2];    // by virtual key code; 0: none
static char xkeymap[32];             // the server's key map: a bit per key code
static uint64_t xkeymapread = 0;     // when it was read (SDL's counter); 0: never

static void findxdisplay() {
    SDL_SysWMinfo info;
    SDL_VERSION(&info.version);
    if (SDL_GetWindowWMInfo(window, &info) && info.subsystem == SDL_SYSWM_X11) xdisplay = info.info.x11.display;
}

// The X key symbols of a virtual key whose symbol no layout changes.
static int xkeysyms(int vk, KeySym syms[2]) {
    switch (vk) {
        case key_return: syms[0] = XK_Return, syms[1] = XK_KP_Enter; return 2;
        case key_shift: syms[0] = XK_Shift_L, syms[1] = XK_Shift_R; return 2;
        case key_control: syms[0] = XK_Control_L, syms[1] = XK_Control_R; return 2;
        case key_space: syms[0] = XK_space; return 1;
        case key_prior: syms[0] = XK_Prior; return 1;
        case key_next: syms[0] = XK_Next; return 1;
        case key_home: syms[0] = XK_Home; return 1;
        case key_left: syms[0] = XK_Left; return 1;
        case key_up: syms[0] = XK_Up; return 1;
        case key_right: syms[0] = XK_Right; return 1;
        case key_down: syms[0] = XK_Down; return 1;
        case key_insert: syms[0] = XK_Insert; return 1;
        default: return 0;
    }
}

// Whether the server's key map has the key vk down; false when the key is
// not one read from it (then answered is false too).
static bool xkeyheld(int vk, bool& answered) {
    answered = false;
    if (!xdisplay || vk < 0 || vk > 255) return false;
    if (!xkeycodesknown) {
        for (int v = 0; v < 256; ++v) {
            KeySym syms[2];
            const int n = xkeysyms(v, syms);
            for (int i = 0; i < 2; ++i) xkeycodes[v][i] = i < n ? XKeysymToKeycode(xdisplay, syms[i]) : 0;
        }
        xkeycodesknown = true;
    }
    if (!xkeycodes[vk][0] && !xkeycodes[vk][1]) return false;
    // A reading (a round trip to the server) serves the keys of a frame:
    // at most one every 4 ms, whatever the frame rate.
    const uint64_t now = SDL_GetPerformanceCounter();
    if (xkeymapread == 0 || now - xkeymapread > SDL_GetPerformanceFrequency() / 250) {
        XQueryKeymap(xdisplay, xkeymap);
        xkeymapread = now;
    }
    answered = true;
    for (KeyCode code : xkeycodes[vk]) {
        if (code && (xkeymap[code / 8] >> (code % 8) & 1)) return true;
    }
    return false;
}
#else
static void findxdisplay() {}
#endif

int platformstart() {
    // The plain X11 window-surface path: exact pixels, no GL, no extra threads.
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    // The window class; SDL's X11 backend reads it from the environment.
    setenv("SDL_VIDEO_X11_WMCLASS", windowclass, 1);
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) < 0) {
        std::fprintf(stderr, "kravik: cannot open a window: %s\n", SDL_GetError());
        return -1;
    }
    // With no display SDL falls back to drivers that show nothing; a window
    // nobody can see would wait for keys for ever. Only take them when asked
    // for by name.
    const char* driver = SDL_GetCurrentVideoDriver();
    const char* asked = std::getenv("SDL_VIDEODRIVER");
    if (driver && (!std::strcmp(driver, "offscreen") || !std::strcmp(driver, "dummy")) &&
        !(asked && !std::strcmp(asked, driver))) {
        std::fprintf(stderr, "kravik: no display to open a window on (is DISPLAY set?)\n");
        SDL_QuitSubSystem(SDL_INIT_VIDEO);
        return -1;
    }
    if (zoom == 0) {
        SDL_Rect usable;
        zoom = autozoom(SDL_GetDisplayUsableBounds(0, &usable) == 0 ? usable.h : 0);
    }
    window = SDL_CreateWindow(windowtitle, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, width * zoom, height * zoom,
                              SDL_WINDOW_SHOWN);
    if (!window) {
        std::fprintf(stderr, "kravik: cannot create the window: %s\n", SDL_GetError());
        return -1;
    }
    mainthread = std::this_thread::get_id();
    findxdisplay();
    // Keys are polled, never read as events: keep them out of the queue so
    // that the one-event-per-frame pump only ever sees window events.
    for (Uint32 type : {SDL_KEYDOWN, SDL_KEYUP, SDL_TEXTINPUT, SDL_TEXTEDITING, SDL_MOUSEMOTION, SDL_MOUSEBUTTONDOWN,
                        SDL_MOUSEBUTTONUP, SDL_MOUSEWHEEL}) {
        SDL_EventState(type, SDL_IGNORE);
    }
    SDL_StopTextInput();
    const size_t pixels = static_cast<size_t>(width) * static_cast<size_t>(height);
    shownbuffer.assign(pixels, 0u);
    {
        std::lock_guard<std::mutex> guard(frontlock);
        frontbuffer.assign(pixels, 0u);
        frontnewer = true;
    }
    return 0;
}

// Draws shownbuffer into the window's surface, every pixel as a zoom x zoom
// block. Main thread only.
static void drawshown(SDL_Surface* surface) {
    const Uint32 format = surface->format->format;
    if (zoom == 1) {
        SDL_ConvertPixels(width, height, SDL_PIXELFORMAT_XRGB8888, shownbuffer.data(), width * 4, format,
                          surface->pixels, surface->pitch);
    } else if (format == SDL_PIXELFORMAT_XRGB8888 || format == SDL_PIXELFORMAT_ARGB8888) {
        // The window's own format: enlarged straight into the surface.
        zoompicture(shownbuffer.data(), width, height, zoom, static_cast<uint8_t*>(surface->pixels), surface->pitch);
    } else {
        const int32_t zw = width * zoom, zh = height * zoom;
        zoombuffer.resize(static_cast<size_t>(zw) * static_cast<size_t>(zh));
        zoompicture(shownbuffer.data(), width, height, zoom, reinterpret_cast<uint8_t*>(zoombuffer.data()), zw * 4);
        SDL_ConvertPixels(zw, zh, SDL_PIXELFORMAT_XRGB8888, zoombuffer.data(), zw * 4, format, surface->pixels,
                          surface->pitch);
    }
}

// Shows the picture last presented when the window does not show it yet,
// or shows its picture again when asked to. Main thread only.
static void upload() {
    if (!window) return;
    SDL_Surface* surface = SDL_GetWindowSurface(window);
    if (!surface) return;
    {
        std::lock_guard<std::mutex> guard(frontlock);
        if (frontnewer) {
            frontbuffer.swap(shownbuffer);
            frontnewer = false;
            showagain = true;
        }
    }
    if (!showagain) return;
    showagain = false;
    // A surface smaller than the picture (a window manager that ignored the
    // fixed size) is left alone rather than written past its end.
    if (surface->w < width * zoom || surface->h < height * zoom) return;
    drawshown(surface);
    SDL_UpdateWindowSurface(window);
}

void presentframe() {
    {
        std::lock_guard<std::mutex> guard(frontlock);
        if (frontbuffer.size() == bitmapdata.size()) {
            std::memcpy(frontbuffer.data(), bitmapdata.data(), bitmapdata.size() * 4);
            frontnewer = true;
        }
    }
    if (std::this_thread::get_id() == mainthread) upload();
}

// Handles one event; ends the process on a close request or quit.
static void handleevent(const SDL_Event& event) {
    if (event.type == SDL_QUIT) endprocess(0);
    if (event.type == SDL_WINDOWEVENT) {
        if (event.window.event == SDL_WINDOWEVENT_CLOSE) endprocess(0);
        if (event.window.event == SDL_WINDOWEVENT_EXPOSED) showagain = true;
    }
#ifdef KRAVIK_X11
    if (event.type == SDL_KEYMAPCHANGED) xkeycodesknown = false;
#endif
}

void pumpmessage() {
    upload();
    SDL_Event event;
    if (SDL_PollEvent(&event)) handleevent(event);
    upload();
}

// Keys by virtual key code, read as SDL scancodes (the physical keys).
static SDL_Scancode scancodeof(int vk) {
    switch (vk) {
        case key_return: return SDL_SCANCODE_RETURN;
        case key_space: return SDL_SCANCODE_SPACE;
        case key_prior: return SDL_SCANCODE_PAGEUP;
        case key_next: return SDL_SCANCODE_PAGEDOWN;
        case key_home: return SDL_SCANCODE_HOME;
        case key_left: return SDL_SCANCODE_LEFT;
        case key_up: return SDL_SCANCODE_UP;
        case key_right: return SDL_SCANCODE_RIGHT;
        case key_down: return SDL_SCANCODE_DOWN;
        case key_insert: return SDL_SCANCODE_INSERT;
        case key_o: return SDL_SCANCODE_O;
        case key_p: return SDL_SCANCODE_P;
        case key_r: return SDL_SCANCODE_R;
        case key_s: return SDL_SCANCODE_S;
        default: return SDL_SCANCODE_UNKNOWN;
    }
}

bool keyheld(int vk) {
    SDL_PumpEvents();
#ifdef KRAVIK_X11
    bool answered = false;
    const bool down = xkeyheld(vk, answered);
    if (answered) return down;
#endif
    const Uint8* state = SDL_GetKeyboardState(nullptr);
    // Either of the left and right keys counts for Ctrl, Shift and Enter.
    if (vk == key_control) return state[SDL_SCANCODE_LCTRL] || state[SDL_SCANCODE_RCTRL];
    if (vk == key_shift) return state[SDL_SCANCODE_LSHIFT] || state[SDL_SCANCODE_RSHIFT];
    if (vk == key_return) return state[SDL_SCANCODE_RETURN] || state[SDL_SCANCODE_KP_ENTER];
    SDL_Scancode code = scancodeof(vk);
    return code != SDL_SCANCODE_UNKNOWN && state[code];
}

bool windowforeground() { return window && (SDL_GetWindowFlags(window) & SDL_WINDOW_INPUT_FOCUS) != 0; }

uint64_t readcounter() { return SDL_GetPerformanceCounter(); }

uint64_t counterfrequency() { return SDL_GetPerformanceFrequency(); }

void sleepms(uint32_t ms) { SDL_Delay(ms); }

// The dialog program's child process while a dialog is open, for the close
// path to end it.
static pid_t dialogchild = 0;

static void enddialogchild() {
    if (dialogchild > 0) {
        kill(dialogchild, SIGTERM);
        waitpid(dialogchild, nullptr, 0);
        dialogchild = 0;
    }
}

// Runs the dialog program with the given arguments and waits for it without
// blocking the window: keeps showing what the audio thread draws and keeps
// answering window events (a close request ends the dialog and the
// program). What it prints goes to answer. Returns its exit status, or -1
// when it cannot be started.
static int rundialog(std::vector<std::string> args, std::string& answer) {
    answer.clear();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return -1;
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The dialog's environment: ours, with the accessibility bridge and the
    // settings daemon kept quiet.
    std::vector<std::string> envstore;
    for (char** e = environ; *e; ++e) {
        if (std::strncmp(*e, "NO_AT_BRIDGE=", 13) && std::strncmp(*e, "GSETTINGS_BACKEND=", 18)) envstore.push_back(*e);
    }
    envstore.push_back("NO_AT_BRIDGE=1");
    envstore.push_back("GSETTINGS_BACKEND=memory");
    std::vector<char*> envp;
    for (std::string& e : envstore) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t child = 0;
    int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (failed) {
        close(out[0]);
        return -1;
    }
    dialogchild = child;

    bool open = true;
    while (open) {
        pollfd pfd{out[0], POLLIN, 0};
        int ready = poll(&pfd, 1, 10);
        if (ready > 0) {
            char buf[512];
            ssize_t n = read(out[0], buf, sizeof buf);
            if (n > 0) {
                answer.append(buf, static_cast<size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                open = false;
            }
        }
        upload();
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            if (event.type == SDL_QUIT ||
                (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
                close(out[0]);
                enddialogchild();
                endprocess(0);
            }
            handleevent(event);
        }
    }
    close(out[0]);
    int status = 0;
    waitpid(child, &status, 0);
    dialogchild = 0;

    // Give the keyboard back to the player's window.
    SDL_RaiseWindow(window);
    SDL_SetWindowInputFocus(window);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

bool filedialog(bool save, const char* filtername, const char* pattern, const char* defext, char* path) {
    std::memset(path, 0, dialogpathsize);
    std::string title = save ? "Сохранить WAV" : "Открыть MIDI";
    std::string filter1 = std::string(filtername) + " | " + pattern;
    std::string filter2 = "All Files | *";
    std::vector<std::string> args = {"zenity", "--file-selection", "--title=" + title, "--file-filter=" + filter1,
                                     "--file-filter=" + filter2};
    if (save) {
        args.push_back("--save");
        args.push_back("--confirm-overwrite");
    }
    std::string answer;
    const int status = rundialog(args, answer);
    if (status < 0) {
        std::fprintf(stderr, "kravik: no file dialog available: install zenity (apt-get install zenity)\n");
        return false;
    }
    if (status != 0) return false;
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    if (answer.empty()) return false;
    // A name typed without an extension gets the default one.
    size_t slash = answer.find_last_of('/');
    std::string base = slash == std::string::npos ? answer : answer.substr(slash + 1);
    if (base.find('.') == std::string::npos) answer += std::string(".") + defext;
    // The path buffer holds dialogpathsize - 1 bytes and a terminating zero.
    if (answer.size() >= dialogpathsize) {
        std::fprintf(stderr, "kravik: the path chosen is longer than %zu bytes: %s\n", dialogpathsize - 1,
                     answer.c_str());
        return false;
    }
    std::memcpy(path, answer.data(), answer.size());
    return true;
}

void errordialog(const char* title, const char* text) {
    // The text as it is: a file name may hold what markup would read.
    std::string answer;
    rundialog({"zenity", "--error", "--no-markup", std::string("--title=") + title, std::string("--text=") + text},
              answer);
}
