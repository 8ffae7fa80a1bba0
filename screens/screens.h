// The two loading screens and the frame-rate selection screen.
#pragma once

#include <cstdint>

void loadrender();
void load2render();
void fpsselectrender(int32_t rate);
