/*
 * Converts text between UTF-8 and UTF-16, makes arbitrary bytes valid UTF-8, and prints, splits
 * and formats text. Print and PrintError both go through Write, which tests the standard handle: a
 * console gets UTF-16 by way of Wide, anything else gets the bytes through the C stream. No state
 * is kept between calls.
 */
#include "text.h"

#include <windows.h>

#include <cstdio>

namespace orv::runner {

std::string Utf8(std::wstring_view text)
{
    // The Windows call treats a length of zero as an error, so empty text returns before it.
    if (text.empty())
        return {};
    // The first call measures, the second fills. With an explicit length no terminator is counted,
    // and a null inside the text is converted like any other character.
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring Wide(std::string_view text)
{
    if (text.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

std::string CleanUtf8(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        // The lead byte's high bits give the length: 0xE2 >> 4 is 0xE, so 3. A stray continuation
        // byte such as 0x80 matches nothing and gives 0.
        size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        bool valid = length != 0 && i + length <= bytes.size();
        for (size_t k = 1; valid && k < length; ++k)
            valid = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (valid && length > 1) {
            // Overlong forms and surrogates are no text either.
            const auto c1 = static_cast<unsigned char>(bytes[i + 1]);
            // E0 80 would be overlong, ED A0 begins a surrogate, and F4 90 lies beyond U+10FFFF.
            valid = !(c == 0xC0 || c == 0xC1 || (c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0) ||
                      (c == 0xF0 && c1 < 0x90) || c > 0xF4 || (c == 0xF4 && c1 >= 0x90));
        }
        if (!valid) {
            out += "\xEF\xBF\xBD";
            // Skipping one byte keeps what follows a broken lead: C3 41 becomes the replacement
            // character and then "A".
            ++i;
            continue;
        }
        out.append(bytes.data() + i, length);
        i += length;
    }
    return out;
}

namespace {

void Write(DWORD which, FILE* stream, const std::string& text)
{
    const HANDLE handle = ::GetStdHandle(which);
    DWORD mode = 0;
    // GetConsoleMode fails for a file or pipe, which is how the two are told apart.
    if (handle && handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(handle, &mode)) {
        const std::wstring wide = Wide(text);
        DWORD written = 0;
        ::WriteConsoleW(handle, wide.data(), static_cast<DWORD>(wide.size()), &written, nullptr);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stream);
    std::fflush(stream);
}

} // namespace

void Print(const std::string& text)
{
    Write(STD_OUTPUT_HANDLE, stdout, text);
}

void PrintError(const std::string& text)
{
    Write(STD_ERROR_HANDLE, stderr, text);
}

std::string Duration(double seconds)
{
    char text[32];
    if (seconds < 1)
        std::snprintf(text, sizeof(text), "%.0f ms", seconds * 1000);
    else
        std::snprintf(text, sizeof(text), "%.1f s", seconds);
    return text;
}

std::vector<std::string> SplitLines(std::string_view text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        std::string line(text.substr(start, end - start));
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(std::move(line));
        // A final newline adds no empty line: "a\n" gives one line, "a\n\nb" gives three.
        start = end + 1;
    }
    return lines;
}

} // namespace orv::runner
