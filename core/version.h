// The programs' version, as --version prints it: the release number, and
// when the build came from a git checkout, what git describe said of it,
// e.g. "1.2.1 (a74cc97)". Generated at build time (cmake/version.cmake).
#pragma once

extern const char* const kravikversion;
