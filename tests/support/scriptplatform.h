// Controls of the scripted platform backend used by the tests: a fake
// counter, scripted key states and dialog answers, counters of what was
// called, and hooks that let a test act when the code sleeps or pumps.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/platform.h"

// Thrown by endprocess so that a test can see the status.
struct scriptexit {
    int status;
};

extern std::atomic<uint64_t> scriptcounter;      // current counter value
extern uint64_t scriptfrequency;                 // ticks per second
extern std::atomic<uint64_t> scriptcounterstep;  // added after every reading
extern bool scriptkeys[256];                     // held keys by virtual key code
extern bool scriptforeground;                    // whether the window has the focus
extern std::atomic<uint64_t> scriptpresents;     // presentframe calls
extern std::atomic<uint64_t> scriptpumps;        // pumpmessage calls
extern bool scriptquit;                          // the next pumpmessage ends the process
extern uint64_t scriptphysicalmemory;            // what physicalmemory reports
extern memoryroom scriptmemoryroom;              // what memoryroomfor reports; limit 0: physicalmemory's
extern int32_t scriptroomthreads;                // the threads memoryroomfor was last asked for
extern int32_t scriptprocessors;                 // what usableprocessors reports; 0: the machine's
extern int scriptaudioresult;                    // what audiostart returns (no thread starts)
extern uint32_t scriptaudiolatency;              // what audiolatency returns

// Dialog answers: each call takes the next answer; an empty list or an
// answer of "\x01" means cancel. Every call's arguments are recorded.
extern std::vector<std::string> scriptdialoganswers;
struct scriptdialogcall {
    bool save;
    std::string filtername, pattern, defext;
};
extern std::vector<scriptdialogcall> scriptdialogcalls;
// The error messages shown, each as its title, a newline and its text.
extern std::vector<std::string> scripterrordialogs;

// Called (when set) by sleepms with the milliseconds asked for, by
// pumpmessage and by presentframe; tests use them to play the audio
// thread's part and to see what is presented.
extern void (*scriptonsleep)(uint32_t ms);
extern void (*scriptonpump)();
extern void (*scriptonpresent)();
// Called (when set) by filedialog while the dialog is "open", before it
// answers: a test changes the keys there as a user does in a dialog.
extern void (*scriptondialog)();

// Puts every control back to its initial value.
void scriptreset();
