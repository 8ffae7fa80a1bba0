// Lines for standard error, formatted as printf does and written through
// the platform's writeerror (UTF-8 in, the console's own characters out).
#pragma once

#include <string>

// Formats and writes to standard error.
void printerror(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The same with a whole text.
void printerror(const std::string& text);
