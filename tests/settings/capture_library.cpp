#include "capture_library.h"

#include <shlobj.h>

#include "support/platform.h"
#include "support/test_files.h"

namespace orv::test {

namespace {

std::string Narrow(const std::wstring& text)
{
    std::string narrow;
    for (wchar_t c : text)
        narrow += c < 0x80 ? static_cast<char>(c) : '?';
    return narrow;
}

// Starts orv-remove-after-exit.exe for this process with the arguments; it
// inherits no handle, so that nothing waits for it.
bool RemoveAfterExit(const std::wstring& arguments)
{
    const std::wstring exe = BesideTestProgram(L"orv-remove-after-exit.exe");
    std::wstring command = L"\"" + exe + L"\" " + std::to_wstring(::GetCurrentProcessId()) + arguments;
    STARTUPINFOW si = {sizeof(si)};
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW | DETACHED_PROCESS,
                          nullptr, nullptr, &si, &pi))
        return false;
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return true;
}

} // namespace

std::wstring CaptureLibrarySource(CaptureLibrary which)
{
    switch (which)
    {
    case CaptureLibrary::Complete:
        return TestFilePath(TestFile::CaptureLibrary);
    case CaptureLibrary::WithoutPeakValue:
        return TestFilePath(TestFile::CaptureLibraryWithoutPeak);
    case CaptureLibrary::WithHelper:
        return TestFilePath(TestFile::CaptureLibraryWithHelper);
    }
    return L"";
}

std::wstring SystemFolder()
{
    WCHAR path[MAX_PATH] = {};
    ::GetSystemDirectoryW(path, MAX_PATH);
    return path;
}

std::wstring DriverPackageFolder()
{
    WCHAR path[MAX_PATH] = {};
    if (FAILED(::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, path)))
        return L"";
    return std::wstring(path) + L"\\Orvane\\Audio\\HDA";
}

bool FileExists(const std::wstring& path)
{
    return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

CaptureLibraryPlacement::~CaptureLibraryPlacement()
{
    Remove();
}

std::wstring CaptureLibraryPlacement::Library(CaptureLibrary which, const std::wstring& folder)
{
    return Place(CaptureLibrarySource(which), folder, L"VoxCapLib64.dll");
}

std::wstring CaptureLibraryPlacement::Helper(const std::wstring& folder)
{
    return Place(TestFilePath(TestFile::CaptureHelper), folder, L"VoxCapHelper.dll");
}

namespace {

// Copies source into folder as name, making the folders it needs (listed in
// *made); the target path, or "" with *error set.
std::wstring CopyInto(const std::wstring& source, const std::wstring& folder, const wchar_t* name,
                      std::vector<std::wstring>* made, DWORD* error)
{
    for (size_t pos = folder.find(L'\\', 3);; pos = folder.find(L'\\', pos + 1)) {
        const std::wstring part = folder.substr(0, pos);
        if (::CreateDirectoryW(part.c_str(), nullptr))
            made->push_back(part);
        if (pos == std::wstring::npos)
            break;
    }
    // The copy appears whole or not at all: made beside the target first.
    const std::wstring target = folder + L"\\" + name;
    const std::wstring temporary = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
    if (!::CopyFileW(source.c_str(), temporary.c_str(), TRUE) || !::MoveFileExW(temporary.c_str(), target.c_str(), 0)) {
        *error = ::GetLastError();
        ::DeleteFileW(temporary.c_str());
        return L"";
    }
    return target;
}

} // namespace

std::wstring CaptureLibraryPlacement::Place(const std::wstring& source, const std::wstring& folder,
                                            const wchar_t* name)
{
    const std::wstring existing = folder + L"\\" + name;
    if (FileExists(existing)) {
        m_refusal = Narrow(existing) + " exists already (the driver package's, or one left behind): the case "
                                       "would test that library, not the build's";
        return L"";
    }
    DWORD error = 0;
    const std::wstring target = CopyInto(source, folder, name, &m_folders, &error);
    if (target.empty()) {
        m_refusal = error == ERROR_ACCESS_DENIED
                        ? Narrow(folder) + " cannot be written by this process (on Windows placing a library there "
                                           "needs an elevated process)"
                        : "copying " + Narrow(source) + " to " + Narrow(existing) + " failed with error " +
                              std::to_string(error);
        return L"";
    }
    m_files.push_back(target);
    return target;
}

std::string CaptureLibraryPlacement::Remove()
{
    std::string left;
    std::wstring afterExit;
    for (auto it = m_files.rbegin(); it != m_files.rend(); ++it) {
        if (::DeleteFileW(it->c_str()))
            continue;
        const DWORD error = ::GetLastError();
        if (error == ERROR_ACCESS_DENIED && RunningOnWine())
            afterExit += L" \"" + *it + L"\"";
        else
            left += Narrow(*it) + " (error " + std::to_string(error) + ") ";
    }
    for (auto it = m_folders.rbegin(); it != m_folders.rend(); ++it)
        if (!::RemoveDirectoryW(it->c_str()) && !afterExit.empty())
            afterExit += (afterExit.find(L" -- ") == std::wstring::npos ? L" -- \"" : L" \"") + *it + L"\"";
    if (!afterExit.empty() && !RemoveAfterExit(afterExit))
        left += "the files that only the end of the process lets go: orv-remove-after-exit.exe did not start ";
    m_files.clear();
    m_folders.clear();
    return left;
}

bool CaptureLibraryLoaded()
{
    return ::GetModuleHandleW(L"VoxCapLib64.dll") != nullptr;
}

} // namespace orv::test
