// Positions in a C stream as 64-bit numbers. fseek and ftell take a long,
// which is 32 bits on Windows and on wasm32: a file of 2 GiB or more could
// be neither measured nor read part way through them.
#pragma once

#include <cstdint>
#include <cstdio>

// Moves file to offset bytes from its start; false on failure.
bool seekfile(std::FILE* file, uint64_t offset);

// The size of file in bytes: seeks to its end, takes the position and
// seeks back to its start. False when any of that fails.
bool filelength(std::FILE* file, uint64_t& size);
