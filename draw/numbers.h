// Numbers as text: decimal integers, rates in hundredths, tempos as BPM.
#pragma once

#include <cstdint>
#include <string>

std::u16string stringify(uint32_t v);
std::u16string stringify(int32_t v);
std::u16string stringify(uint64_t v);
std::u16string stringify(int64_t v);
std::u16string fpsstring(uint32_t v);
std::u16string bpmstring(uint32_t t);
