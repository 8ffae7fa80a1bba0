// Linear key intensities to sRGB bytes, and the colours of keys.
#pragma once

#include <cstdint>

extern uint8_t kvl_lineartosRGBlookup[65537];

uint8_t kvl_lineartosRGB(int32_t a);
void kvl_initlineartosRGBlookup();
bool getnotecolour(uint8_t key);
uint8_t intensitytosRGB(float v);
uint32_t getkeycolour(uint8_t key, float v);
