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

} // namespace vcodec
