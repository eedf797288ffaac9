#include "files.h"

#include <algorithm>

namespace orv::tools {
namespace {

bool Fail(std::string* error, DWORD code)
{
    if (error)
        *error = SystemErrorText(code);
    return false;
}

class Handle
{
public:
    explicit Handle(HANDLE h) : m_h(h) {}
    ~Handle()
    {
        if (m_h != INVALID_HANDLE_VALUE)
            ::CloseHandle(m_h);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    HANDLE get() const { return m_h; }

private:
    HANDLE m_h;
};

bool WriteAll(HANDLE file, std::span<const std::uint8_t> bytes, std::string* error)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 24));
        DWORD written = 0;
        if (!::WriteFile(file, bytes.data() + done, chunk, &written, nullptr))
            return Fail(error, ::GetLastError());
        done += written;
    }
    return true;
}

constexpr char kThroughLink[] = "a symbolic link or junction: an output is never written through one";
constexpr char kHardLinked[] = "a file with more than one name (a hard link): an output never overwrites one";

// An output opened for writing without following what its name leads to, as
// it stands: an elevated run writing into a folder that another user can
// write could otherwise be made to overwrite any file through a link planted
// at the name. A symbolic link or junction at the path is opened itself and
// refused, and so is a file with more than one name; the file is not truncated
// here (OPEN_ALWAYS), so a refused one is left as it was. *pCreated tells
// whether the open made the file.
HANDLE OpenOutput(const std::wstring& path, bool* pCreated, std::string* error)
{
    // A junction is a folder: opened as a file it answers "access denied",
    // which would not say why.
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        *error = kThroughLink;
        return INVALID_HANDLE_VALUE;
    }
    HANDLE file = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        Fail(error, ::GetLastError());
        return file;
    }
    *pCreated = ::GetLastError() != ERROR_ALREADY_EXISTS;
    BY_HANDLE_FILE_INFORMATION info;
    const char* refused = nullptr;
    if (!::GetFileInformationByHandle(file, &info))
        Fail(error, ::GetLastError());
    else if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
        refused = kThroughLink;
    else if (info.nNumberOfLinks > 1)
        refused = kHardLinked;
    else
        return file;
    if (refused)
        *error = refused;
    ::CloseHandle(file);
    if (*pCreated)
        ::DeleteFileW(path.c_str());
    return INVALID_HANDLE_VALUE;
}

} // namespace

std::string SystemErrorText(DWORD error)
{
    wchar_t* text = nullptr;
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring message(text ? text : L"", n);
    if (text)
        ::LocalFree(text);
    while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
        message.pop_back();
    std::string out;
    for (wchar_t c : message) // the system's messages are ASCII in every locale we ship for
        out += c < 0x80 ? static_cast<char>(c) : '?';
    if (out.empty())
        out = "error";
    return out + " (error " + std::to_string(error) + ")";
}

bool FileSize(const std::wstring& path, std::uint64_t* size, std::string* error)
{
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
        return Fail(error, ::GetLastError());
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        return Fail(error, ERROR_DIRECTORY);
    *size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    return true;
}

bool WriteFileBytes(const std::wstring& path, std::span<const std::uint8_t> bytes, std::string* error)
{
    OutputFile file;
    return file.Open(path, error) && file.Write(bytes, error);
}

bool ReadFileBytes(const std::wstring& path, std::vector<std::uint8_t>* bytes, std::string* error)
{
    Handle file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.get() == INVALID_HANDLE_VALUE)
        return Fail(error, ::GetLastError());
    bytes->clear();
    std::uint8_t block[65536];
    DWORD n = 0;
    for (;;) {
        if (!::ReadFile(file.get(), block, sizeof(block), &n, nullptr))
            return Fail(error, ::GetLastError());
        if (n == 0)
            return true;
        bytes->insert(bytes->end(), block, block + n);
    }
}

OutputFile::~OutputFile()
{
    if (m_file == INVALID_HANDLE_VALUE)
        return;
    ::CloseHandle(m_file);
    if (m_created)
        ::DeleteFileW(m_path.c_str());
}

bool OutputFile::Open(const std::wstring& path, std::string* error)
{
    // What an existing file holds stays until the command has something to
    // put in its place.
    std::string reason;
    m_file = OpenOutput(path, &m_created, &reason);
    if (m_file == INVALID_HANDLE_VALUE) {
        if (error)
            *error = reason;
        return false;
    }
    m_path = path;
    return true;
}

bool OutputFile::Write(std::span<const std::uint8_t> bytes, std::string* error)
{
    if (m_file == INVALID_HANDLE_VALUE)
        return Fail(error, ERROR_INVALID_HANDLE);
    bool ok = ::SetFilePointer(m_file, 0, nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
    if (!ok)
        Fail(error, ::GetLastError());
    ok = ok && WriteAll(m_file, bytes, error);
    if (ok && !::SetEndOfFile(m_file))
        ok = Fail(error, ::GetLastError());
    if (!::CloseHandle(m_file) && ok)
        ok = Fail(error, ::GetLastError());
    m_file = INVALID_HANDLE_VALUE;
    m_created = false; // written, or a half-written file the user should see
    return ok;
}

} // namespace orv::tools
