// What the player asks of the operating system: one window with a fixed
// 640x480 client area that shows the back buffer pixel for pixel, a message
// pump that never blocks, polled key states, a monotonic counter, a sleep,
// and the open and save dialogs.
//
// Backends implement this header and are chosen at link time:
// platform_sdl.cpp for the program on Linux, platform_win32.cpp on Windows,
// platform_headless.cpp for the offline renderer (no window), and
// platform_script.cpp for tests.
// Nothing else in the program includes an operating-system or SDL header
// (the audio start in audiostart.cpp is the one exception).
#pragma once

#include <cstddef>
#include <cstdint>

// Virtual key codes polled by the stages. The values are the usual PC
// virtual-key numbers, so a backend can pass them straight through.
constexpr int key_return = 0x0D;
constexpr int key_shift = 0x10;
constexpr int key_control = 0x11;
constexpr int key_space = 0x20;
constexpr int key_prior = 0x21;  // Page Up
constexpr int key_next = 0x22;   // Page Down
constexpr int key_home = 0x24;
constexpr int key_left = 0x25;
constexpr int key_up = 0x26;
constexpr int key_right = 0x27;
constexpr int key_down = 0x28;
constexpr int key_insert = 0x2D;
constexpr int key_o = 0x4F;
constexpr int key_p = 0x50;
constexpr int key_r = 0x52;
constexpr int key_s = 0x53;

// Creates and shows the window (title "Kravik 1.02.1 (RUSSIAN)", class
// "test2", client area width x height, not resizable, near the centre of the
// screen). Returns 0 on success and -1 when the window cannot be created;
// on failure one line on standard error says why.
int platformstart();

// Copies bitmapdata (0x00RRGGBB, top row first) to the window's client
// area. Safe to call from the main thread and from the audio thread.
void presentframe();

// Handles at most one pending window event and returns at once when none
// is pending. A close request or a quit event ends the process with 0.
void pumpmessage();

// Whether the key with virtual key code vk is physically held right now.
bool keyheld(int vk);

// Whether the player's window is the foreground window (has the keyboard).
bool windowforeground();

// The monotonic performance counter and its ticks per second.
uint64_t readcounter();
uint64_t counterfrequency();

// Sleeps for about ms milliseconds.
void sleepms(uint32_t ms);

// Shows the open (save == false) or save dialog with the filter pair
// filtername -> pattern plus "All Files" -> "*.*", and the default extension
// defext appended to a name typed without one. On success writes the chosen
// path, zero-terminated and at most 255 bytes, into path[256] and returns
// true; returns false when cancelled or when no dialog can be shown.
bool filedialog(bool save, const char* filtername, const char* pattern, const char* defext,
                char* path);

// Memory a song may take, in bytes: the machine's physical memory, or the
// process's address space where that is smaller (0 when unknown).
uint64_t physicalmemory();

// A hint that the bytes at p are one large buffer about to be filled front
// to back: the system may back it with large pages, which saves most of the
// page faults of a song's waveform. Does nothing where there is no such hint.
void adviselargebuffer(void* p, size_t bytes);

// Ends the process at once with the given status.
[[noreturn]] void endprocess(int status);
