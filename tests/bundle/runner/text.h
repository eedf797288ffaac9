// Text of the test runner: UTF-8 inside, UTF-16 at the Windows boundary.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::runner {

std::string Utf8(std::wstring_view text);
std::wstring Wide(std::string_view text);

// Valid UTF-8 whatever the bytes were: a test program's output may hold
// anything, the JUnit file and the console may not.
std::string CleanUtf8(std::string_view bytes);

// Writes UTF-8 text to standard output: through the console's own call on a
// console (the code page does not matter then), as bytes into a file or pipe.
void Print(const std::string& text);
void PrintError(const std::string& text);

// "1.2 s", "850 ms".
std::string Duration(double seconds);

std::vector<std::string> SplitLines(std::string_view text);

} // namespace orv::runner
