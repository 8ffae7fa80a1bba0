// Everything the program asks of the operating system: one window with a
// fixed 640x480 client area that shows the back buffer pixel for pixel (or
// every pixel as a block of N x N at zoom N, core/zoom.h), a message pump that never blocks, polled key states, a
// monotonic counter, a sleep, the open and save dialogs and an error message, the sound device, memory figures, the
// processors the process may use, the calls files need (opening by name, 64-bit positions, what output files
// need), loadable modules where the program has them, and the end of the process.
//
// Backends in platform/ implement this header and are chosen at link time:
// platform/sdl.cpp for the player on Linux, platform/win32.cpp on Windows,
// platform/headless.cpp for the offline renderer (no window), and the
// scripted backend in tests/support/ for tests. Only files in platform/
// include an operating-system or SDL header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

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

// The window's title and class name.
constexpr const char windowtitle[] = "Kravik 1.02.1 (RUSSIAN)";
constexpr const char windowclass[] = "test2";

// Creates and shows the window (title windowtitle, class windowclass,
// client area width x height times zoom, not resizable, near the centre of
// the screen). A zoom of 0 (auto) is first replaced by autozoom of the
// screen's usable height. Returns 0 on success and -1 when the window
// cannot be created; on failure one line on standard error says why.
int platformstart();

// Copies bitmapdata (0x00RRGGBB, top row first) to the window's client
// area, each pixel as a zoom x zoom block. Safe to call from the main
// thread and from the audio thread; the enlarging happens on the main
// thread, so it costs the audio thread's loading screens nothing.
void presentframe();

// Handles at most one pending window event and returns at once when none
// is pending. A close request or a quit event ends the process with 0.
void pumpmessage();

// Whether the key with virtual key code vk is physically held right now.
// Space and Enter held since another window (a dialog) had the keyboard
// read as held, or in the browser, which learns nothing of such a key, as
// up until pressed again: never as going down while they stay held.
bool keyheld(int vk);

// Whether the player's window is the foreground window (has the keyboard).
bool windowforeground();

// The monotonic performance counter and its ticks per second.
uint64_t readcounter();
uint64_t counterfrequency();

// Sleeps for about ms milliseconds.
void sleepms(uint32_t ms);

// The size of the buffer filedialog writes the chosen path into: a path of
// the longest length Linux accepts, and far more than Windows' 260.
constexpr size_t dialogpathsize = 4096;

// Shows the open (save == false) or save dialog with the filter pair
// filtername -> pattern plus "All Files" -> "*.*", and the default extension
// defext appended to a name typed without one. On success writes the chosen
// path, zero-terminated, into path[dialogpathsize] and returns true; returns
// false when cancelled, when no dialog can be shown, or when the path does
// not fit (saying so on standard error).
bool filedialog(bool save, const char* filtername, const char* pattern, const char* defext, char* path);

// Shows an error message over the window, with the given title and text
// (UTF-8), and returns once the user has closed it; the window is kept
// drawn meanwhile. Does nothing where no message can be shown (the caller
// has said it on standard error too).
void errordialog(const char* title, const char* text);

// Memory a song may take, in bytes: the machine's physical memory, or the
// process's address space where that is smaller (0 when unknown).
uint64_t physicalmemory();

// The limits that bound the memory a song may take.
enum memorybound : int32_t {
    boundphysical,   // the machine's physical memory
    boundaddress,    // the process's address space (RLIMIT_AS; a 32-bit process's own)
    bounddata,       // the process's data segments (RLIMIT_DATA)
    boundcontainer,  // its memory control group (a container's limit)
    boundjob,        // its job object's memory limit (Windows)
    boundpage,       // the memory the browser gives the page
    boundgiven,      // --memory
};

// The room a song and everything its loading holds beside it may take.
struct memoryroom {
    uint64_t bytes = 0;  // what may still be taken, 0 when nothing is known
    uint64_t limit = 0;  // the limit itself, of which bytes is what is left
    int32_t bound = boundphysical;
};

// The room for a song read and synthesised on threads threads (the
// calling one among them): the smallest of physical memory, the address
// space and data segments the process may still map (RLIMIT_AS,
// RLIMIT_DATA, less what is mapped, less the stacks of the threads to
// start), what its memory control group leaves (cgroupmemory) and, on
// Windows, its job object's limit. Under an address space limit the threads
// share one heap: an arena of each thread's own would reserve 64 MiB of
// address space apiece.
memoryroom memoryroomfor(int32_t threads);

// What the memory control groups of a process leave it, bound
// boundcontainer, or bytes 0 when none limits it. root and selfcgroup as
// for cgroupprocessors. Version 2 reads memory.max and memory.high (the
// lower; "max" is none) less memory.current, version 1 the memory
// controller's memory.limit_in_bytes (a limit past 2^62 is none) less
// memory.usage_in_bytes; from both the inactive file cache of memory.stat
// (inactive_file, total_inactive_file), which the system gives back before
// it runs short, is taken off what is used. Every group from the
// process's up to the root counts and the least room wins.
memoryroom cgroupmemory(const char* root, const char* selfcgroup);

// The processors this process may run on at once, at least 1: those its
// affinity allows (what taskset and container runtimes set), capped by a
// CPU quota of its control group where the system has them, a fractional
// quota rounded up. Where it cannot be known, the machine's.
int32_t usableprocessors();

// The CPU quota of the control group a process is in, as a whole number of
// processors rounded up (a quota of 1.5 processors gives 2), or 0 when
// none limits it. selfcgroup is the process's list of control groups (on
// Linux /proc/self/cgroup: "0::PATH" for version 2, "ID:CONTROLLERS:PATH"
// for each version 1 hierarchy), root the folder the control group file
// systems are mounted under (/sys/fs/cgroup). Version 2 reads cpu.max
// ("QUOTA PERIOD" or "max PERIOD"), version 1 the cpu controller's
// cpu.cfs_quota_us and cpu.cfs_period_us (a quota of -1: none); every
// group from the process's up to the root of the hierarchy counts (a
// container sees its own group as the root), and the tightest quota wins.
// Missing or unreadable files limit nothing. Used by the Linux backends;
// the arguments let the tests point it at a tree of their own.
int32_t cgroupprocessors(const char* root, const char* selfcgroup);

// A hint that the bytes at p are one large buffer about to be filled front
// to back: the system may back it with large pages, which saves most of the
// page faults of a song's waveform. Does nothing where there is no such hint.
void adviselargebuffer(void* p, size_t bytes);

// The sound device's callback: fills len bytes of stream with samples.
typedef void (*audiocallback)(void* userdata, uint8_t* stream, int len);

// Samples per buffer of the sound device: 50 ms at 48000 per second,
// whatever the frame rate. A desktop sound server that wakes its client
// late still finds sound queued; the callback streams as many video frames
// (or as much of one) as a buffer holds.
constexpr int32_t audiobuffersamples = 2400;

// Opens the sound device (48000 Hz, signed 16-bit little-endian, one
// channel, audiobuffersamples samples per buffer) and starts calling
// callback from the device's own thread. Returns 0, or 1 when the device
// cannot be opened, 2 when the audio subsystem cannot be initialised, with
// one line on standard error naming the cause.
int audiostart(audiocallback callback);

// How long after a callback begins the first sample of its buffer is
// heard, in samples at 48000 per second: the sound the device still holds
// ahead of the listener at that moment. 0 before the device is open and
// for devices that consume each buffer as it is filled (a file).
uint32_t audiolatency();

// Stops the callback and closes the device; once it returns the callback
// runs no more. Does nothing when no device is open.
void audiostop();

// Whether standard error is a terminal (a person is watching it).
bool stderrterminal();

// Ends the process at once as the signal does when nothing catches it: a
// shell sees the status 128 + signal. (Windows has no such ending, and its C
// runtime ends an unhandled Ctrl+C with 3: there the process exits with
// 128 + signal itself.) Safe in a signal handler.
[[noreturn]] void signalexit(int signal);

// Writes text (UTF-8) to standard error and flushes it. A console is given
// the characters themselves, so that it shows them in any code page; a
// file or a pipe gets the UTF-8 bytes.
void writeerror(const char* text);
// The same for standard output's text (kravik-render's help and summary).
void writeoutput(const char* text);

// Files by name and positions in them, for core/fileio (which callers use;
// it keeps what is the same on every system). Each returns null or false
// with errno saying why where the system sets it.
//
// fopen of the file named by the UTF-8 path (not null), with fopen's mode:
// the name goes to the system in its own form (UTF-16 on Windows, where a
// path that is no valid UTF-8 opens nothing, errno EILSEQ; the bytes as
// they are elsewhere).
std::FILE* openfilenamed(const char* path, const char* mode);
// Moves file to offset bytes from its start, with the system's 64-bit
// positions (fseek's long is 32 bits on Windows and on wasm32); false on
// failure, or when the offset is past what a position can hold.
bool seekfileto(std::FILE* file, uint64_t offset);
// Moves file to its end and gives that position, its size in bytes; false
// when either fails.
bool seekfileend(std::FILE* file, uint64_t& end);

// Output files. core/atomicfile decides from what a name leads to how it is
// written; these are the calls that need the system. Each returns null or
// false with errno saying why.
//
// Creates path as a new, empty file open for writing; never opens a file
// that exists (errno EEXIST).
std::FILE* createnewfile(const char* path);
// Opens an existing file that is neither a regular file nor a folder (a
// device, a FIFO, a socket, a terminal) for writing as it is: never created,
// truncated or replaced. A socket is connected to; a name for this
// process's own standard output (a link such as /dev/stdout) writes to it.
std::FILE* openstreamfile(const char* path);
// Standard output as a stream of bytes, on a handle of its own: closing it
// leaves standard output open.
std::FILE* openstandardoutput();
// Writes count bytes from bytes at the file's position, as fwrite does;
// false when not all were written. A regular file is written through its
// descriptor, and where bytes, count and the position are multiples of
// uncachedblock, straight to the disk past the system's cache where its
// file system allows it: a large file written so costs the system far less
// time, and syncing it little. Anything else is written by fwrite.
constexpr size_t uncachedblock = 4096;
bool writeuncached(std::FILE* file, const void* bytes, size_t count);
// Writes what file holds in its buffer and waits until the system has the
// whole file on its disk, including what was written to it by name through
// other handles.
bool syncfile(std::FILE* file);
// Waits until the folder's list of names is on its disk, so that a file
// renamed into it keeps its new name after a power loss. Best effort: a
// folder that cannot be synced is left as it is.
void syncfolder(const char* folder);

// The first call of every program's main. Paths are UTF-8 in the program:
// where the system hands main its arguments in another encoding (Windows:
// the ANSI code page, which holds few of the characters a file name may
// have), replaces argc and argv by the command line in UTF-8. Where the
// standard output translates line ends (Windows), makes it write bytes as
// they are. Does nothing elsewhere.
void startprocess(int& argc, char**& argv);

// Ends the process at once with the given status: stops the sound device
// first (its callback reads data the exit releases), flushes the standard
// streams, then exits.
[[noreturn]] void endprocess(int status);

// Loadable modules, where the program has them (kravik-render on Linux):
// opens the module of the given file name, looked for by its absolute path
// in the folder of the running program first, then in the folder the build
// was configured to install its modules in; never in the current folder or
// along a search path from the environment. The first file found is the one
// loaded, every symbol bound at once. The libraries the module links load
// as any library does. Returns the module, or nullptr with one line in
// error: the loader's own complaint, or where the module was looked for.
void* openmodule(const char* name, std::string& error);
// The address of the function of the given C name in an open module, or
// nullptr when it has none.
void* modulefunction(void* module, const char* name);
