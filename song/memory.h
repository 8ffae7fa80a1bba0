// The memory a song may take, as the programs give it and as their
// messages say it: the room of the platform capped by --memory, sizes on the
// command line and in messages.
#pragma once

#include <cstdint>
#include <string>

#include "core/platform.h"

// The room for a song read and synthesised on threads threads: the
// platform's (memoryroomfor), or given bytes (--memory) where those are
// fewer, bound boundgiven; 0 given for none. Where a limit leaves nothing,
// bytes is 1: nothing fits. bytes 0 only where nothing at all is known.
memoryroom songroom(uint64_t given, int32_t threads);

// What the room is, for a refusal's "more than ...": "the 1.5 GiB left
// within the container's memory limit of 2 GiB", "the 512 MiB that --memory
// allows", "the 23.4 GiB of physical memory", ...
std::string roomtext(const memoryroom& room);

// A number of bytes in MiB below a GiB, in GiB from there, with at most two
// decimals (none when whole): "512 MiB", "1.5 GiB". up rounds up, for a
// need; otherwise down, for what is at hand.
std::string sizetext(uint64_t bytes, bool up);

// A size as the command lines take it: a decimal number, a fraction
// allowed, and a unit K, M, G or T (powers of 1024, upper or lower case),
// optionally followed by "iB" or "B": 512M, 2G, 1.5GiB. False for
// anything else, and for a size below 1 MiB or past 2^62 bytes.
bool parsememorysize(const std::string& text, uint64_t& bytes);
// The refusal of a text that is no size.
std::string memorysizerefusal(const std::string& text);
