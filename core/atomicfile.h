// Writing an output file so that nothing it replaces is ever damaged. Every
// output of both programs goes through here; what the name leads to decides
// how it is written:
//
// - "-": standard output, written directly.
// - A regular file, or a name where nothing is yet: the bytes go to a
//   temporary file under a short name of its own beside the target, which
//   is synced to the disk, renamed over the target only once the write is
//   known to be complete, and the folder synced. A failed or stopped write
//   (disk full, I/O error, a stop signal) leaves any earlier file of that
//   name untouched and no temporary file behind.
// - A link: followed to the file it names, which is replaced, or made when
//   it is missing, as above; the link itself stays.
// - Anything else that exists (a character or block device, a FIFO, a
//   socket, a terminal): opened as it is and written directly, in order;
//   never created, truncated or replaced. Nothing is ever renamed over it.
// - A folder: refused.
#pragma once

#include <atomic>
#include <cstdio>
#include <string>

struct atomicfile {
    std::string target;         // the file replaced or made at the end, links followed
    std::string temporary;      // where the bytes are written meanwhile
    std::string folder;         // the folder of both, synced after the rename
    std::FILE* file = nullptr;  // open for writing on temporary (or the stream), or null
    bool existed = false;       // the target existed: its permissions are kept
    bool stream = false;        // written directly: standard output, a device, a FIFO ...
};

// Whether path leads to something written directly (standard output, a
// device, a FIFO, a socket, a terminal, links followed) rather than to a
// file that is replaced: such an output can only be written front to back.
bool outputisstream(const char* path);

// Opens the output for writing: the stream itself, or a new temporary file
// beside the target. Returns false, creating nothing, when path names a
// folder, an existing file that cannot be written, or a folder that does
// not exist, or when no temporary file can be made (outputerror says why).
// A caller that writes by name (a library opening the file itself) leaves
// file open and writes to temporary: atomiccommit syncs the whole file
// through it.
bool atomicopen(const char* path, atomicfile& output);

// Closes the file, checking that every byte reached it. A temporary file
// is synced to the disk, given the permissions of the file it replaces and
// renamed over the target, and the folder synced; once a stop signal has
// arrived it is removed instead. Returns true when the output is complete;
// on failure the temporary file is removed and outputerror says why.
bool atomiccommit(atomicfile& output);

// Closes the file and removes the temporary file: the target stays as it
// was. (What already went to a stream stays sent.)
void atomicabort(atomicfile& output);

// Why the last output failed: an errno value (ENOENT, ENOSPC, ...), or
// outputstopped when a stop signal ended it. Set on every failure of the
// functions here; read on the thread that writes.
extern int outputerror;
constexpr int outputstopped = -1;
// The reason as a short English text, as the system words it.
std::string outputerrortext(int error);

// How many temporary files of unfinished writes exist right now: from
// just before atomicopen creates one until atomiccommit or atomicabort has
// renamed or removed it. A lock-free atomic read, safe in a signal
// handler: at 0 the process may end at once and leave nothing behind.
int atomicfilespending();

// The stop signals, SIGINT, SIGTERM, SIGHUP and SIGQUIT (where the system
// has them). While a temporary file exists their handler only notes the
// signal here (a signal ignored when the program started stays ignored);
// otherwise the signal ends the process at once, as it would have without
// the handler, which is then put back. Writers check outputstop in every
// long loop and give up; atomiccommit refuses to complete a file once it
// is set. 0 while no stop signal has arrived.
extern std::atomic<int> outputstop;

// Ends the process by the signal, as if it had never been caught (the
// shell sees 128 + signal), after flushing the standard streams.
[[noreturn]] void endbysignal(int signal);

// The whole sequence for a writer that writes to a stream: open, write
// (which returns false on any failure), commit. Returns true on a complete
// write; outputerror says why not.
bool writefileatomic(const char* path, bool (*write)(std::FILE* file, void* context), void* context);
