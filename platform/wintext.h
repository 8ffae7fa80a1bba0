// Text between the program and Windows: the program keeps paths and
// messages in UTF-8, Windows' wide functions take UTF-16.
#pragma once

#include <string>

// The UTF-8 form of a zero-terminated UTF-16 text. An unpaired surrogate
// (which a Windows file name may hold) becomes U+FFFD.
std::string utf8fromwide(const wchar_t* text);

// The UTF-16 form of a UTF-8 text; invalid sequences become U+FFFD.
std::wstring widefromutf8(const char* text);
