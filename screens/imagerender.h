// The playback frame: keyboard band, falling roll and statistics.
#pragma once

#include <cstdint>

void imagerender(int32_t d);
