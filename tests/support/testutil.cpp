/*
 * Locates the midi folder under a base path that the environment can override at run time.
 */
#include "tests/support/testutil.h"

#include <cstdlib>
#include <filesystem>

std::string shareddir() {
    const char* env = std::getenv("KRAVIK_SHARED_DIR");
    std::filesystem::path dir = env ? env : KRAVIK_SHARED_DIR;
    dir /= "midi";
    std::error_code ec;
    // The error_code form returns false on failure instead of throwing.
    if (!std::filesystem::is_directory(dir, ec)) return "";
    return dir.string();
}
