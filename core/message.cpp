/*
 * Measures each formatted message before writing it, so none is cut to a fixed length.
 */
#include "core/message.h"

#include <cstdarg>
#include <cstdio>

#include "core/platform.h"

void printerror(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    // Measuring uses up arguments, so the second pass needs its own copy.
    va_copy(again, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, arguments);
    va_end(arguments);
    // An empty text (0) or a formatting error (negative) writes nothing.
    if (length > 0) {
        std::string text(static_cast<size_t>(length), '\0');
        std::vsnprintf(text.data(), text.size() + 1, format, again);
        writeerror(text.c_str());
    }
    va_end(again);
}

void printerror(const std::string& text) { writeerror(text.c_str()); }
