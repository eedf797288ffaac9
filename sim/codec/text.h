// UTF-8 / UTF-16 and GUID text conversions of the virtual codec.
#pragma once

#include <windows.h>

#include <string>

namespace vcodec {

std::wstring Widen(const std::string& utf8);
std::string Narrow(const std::wstring& utf16);
// "{...}" with or without braces; false when it is not a GUID.
bool ParseGuid(const std::string& text, GUID* guid);
std::string GuidString(const GUID& guid);

// How deep a description of the virtual codec may nest arrays and objects:
// far more than its format needs, far less than what would overflow a
// thread's stack in the recursive walks of the parsed document.
inline constexpr unsigned kMaxJsonNesting = 64;
// Whether the JSON text nests arrays and objects no deeper than maxDepth
// (strings skipped); false with where it goes deeper ("line 3, column 17").
// It reads the text in one pass and needs no stack of its own.
bool JsonNestingWithin(const std::string& text, unsigned maxDepth, std::string* where);

} // namespace vcodec
