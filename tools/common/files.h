// Files of the tools, with the operating system's reason when one cannot be
// read or written.
#pragma once

#include <windows.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace orv::tools {

// The system's message for a Win32 error code, on one line: "Access is
// denied. (error 5)".
std::string SystemErrorText(DWORD error);

// The size of a file; false with the system's reason in *error.
bool FileSize(const std::wstring& path, std::uint64_t* size, std::string* error);

// Whole-file helpers; false with the system's reason in *error. Writing
// refuses what OutputFile refuses.
bool WriteFileBytes(const std::wstring& path, std::span<const std::uint8_t> bytes, std::string* error);
bool ReadFileBytes(const std::wstring& path, std::vector<std::uint8_t>* bytes, std::string* error);

// A file to write at the end of a command, opened at its start: a path that
// cannot be written is found before the user has spoken, not after. A file
// that did not exist and is never written is removed again. A symbolic link
// or junction at the path, and a file with more than one name (a hard link),
// are refused with the reason: the output is never written through them.
class OutputFile
{
public:
    OutputFile() = default;
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    bool Open(const std::wstring& path, std::string* error);
    // Replaces what the file held by the bytes and closes it.
    bool Write(std::span<const std::uint8_t> bytes, std::string* error);

private:
    std::wstring m_path;
    HANDLE m_file = INVALID_HANDLE_VALUE;
    bool m_created = false;
};

} // namespace orv::tools
