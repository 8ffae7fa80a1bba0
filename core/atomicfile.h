// Writing an output file so that it is either complete or not there at all:
// the bytes go to a temporary file beside the target, which is renamed over
// the target only once the write is known to be complete. A failed write
// (disk full, I/O error, an interrupted program) leaves any earlier file of
// that name untouched and no temporary file behind.
#pragma once

#include <cstdio>
#include <string>

struct atomicfile {
    std::string target;         // the file replaced at the end, links followed
    std::string temporary;      // where the bytes are written meanwhile
    std::FILE* file = nullptr;  // open for writing on temporary, or null
    bool existed = false;       // the target existed: its permissions are kept
};

// Creates the temporary file beside path and opens it for writing. Returns
// false, creating nothing, when path names an existing file that cannot be
// written or no temporary file can be made. A caller that writes by name
// (a library opening the file itself) may close and clear file, then write
// to temporary.
bool atomicopen(const char* path, atomicfile& output);

// Closes the file when it is still open, checking that every byte reached
// it, gives it the permissions of the file it replaces and renames it over
// the target. Returns true when the target now holds the new file; on
// failure the temporary file is removed.
bool atomiccommit(atomicfile& output);

// Closes and removes the temporary file: the target stays as it was.
void atomicabort(atomicfile& output);

// How many temporary files of unfinished writes exist right now: from
// just before atomicopen creates one until atomiccommit or atomicabort has
// renamed or removed it. A lock-free atomic read, safe in a signal
// handler: at 0 the process may end at once and leave nothing behind.
int atomicfilespending();

// The whole sequence for a writer that writes to a stream: open, write
// (which returns false on any failure), commit. Returns true on a complete
// write.
bool writefileatomic(const char* path, bool (*write)(std::FILE* file, void* context), void* context);
