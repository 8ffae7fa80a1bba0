// Opening files by name, and positions in a C stream as 64-bit numbers.
//
// Paths are UTF-8 strings throughout the program: the platform layer turns
// what the system gives (Windows' wide command line and dialogs) into UTF-8
// once, and a name goes back to the system's own form only where a file is
// opened. On Windows that form is UTF-16; the narrow functions would pass
// the name through the ANSI code page, which holds few of the characters a
// file name may have. Elsewhere the bytes go to the system as they are.
//
// fseek and ftell take a long, which is 32 bits on Windows and on wasm32: a
// file of 2 GiB or more could be neither measured nor read part way through
// them.
//
// What differs between the systems (the wide open on Windows, the 64-bit
// seek and tell) is in the platform backends, behind openfilenamed,
// seekfileto and seekfileend (core/platform.h); this is what is the same
// everywhere, and what the layers above call.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

// fopen of the file named by the UTF-8 path, with fopen's mode. A null path
// opens nothing (errno EINVAL), nor does a path that is no valid UTF-8 on
// Windows (errno EILSEQ).
std::FILE* openfile(const char* path, const char* mode);

// The file system's path for the UTF-8 path (empty for invalid UTF-8 on
// Windows), and back: the UTF-8 text of a path.
std::filesystem::path filepath(const std::string& path);
std::string pathtext(const std::filesystem::path& path);

// Moves file to offset bytes from its start; false on failure.
bool seekfile(std::FILE* file, uint64_t offset);

// The size of file in bytes: seeks to its end, takes the position and
// seeks back to its start. False when any of that fails.
bool filelength(std::FILE* file, uint64_t& size);
