// Helpers shared by the unit tests.
#pragma once

#include <string>

// The folder of shared MIDI files beside the repository, or "" when absent.
std::string shareddir();
