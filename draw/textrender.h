// Drawing lines of UTF-16 text into the back buffer.
#pragma once

#include <string>
#include <vector>

constexpr int glyphwidth = 6;
constexpr int glyphheight = 14;
constexpr int texttop = 16;

enum textbackground { opaque, shaded };

void textrender(const std::vector<std::u16string>& lines, textbackground mode);
