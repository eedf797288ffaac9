#include "capture_library.h"

#include <shlobj.h>

#include "support/test_files.h"

namespace orv::test {

namespace {

void CreateFolders(const std::wstring& folder)
{
    for (size_t pos = folder.find(L'\\', 3); pos != std::wstring::npos; pos = folder.find(L'\\', pos + 1))
        ::CreateDirectoryW(folder.substr(0, pos).c_str(), nullptr);
    ::CreateDirectoryW(folder.c_str(), nullptr);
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

namespace {

std::wstring InstallFile(const std::wstring& source, const std::wstring& folder, const wchar_t* name)
{
    CreateFolders(folder);
    const std::wstring target = folder + L"\\" + name;
    if (::GetFileAttributesW(target.c_str()) != INVALID_FILE_ATTRIBUTES)
        return target;
    const std::wstring temporary = target + L"." + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
    if (!::CopyFileW(source.c_str(), temporary.c_str(), FALSE))
        return L"";
    if (!::MoveFileExW(temporary.c_str(), target.c_str(), 0))
    {
        ::DeleteFileW(temporary.c_str());
        if (::GetFileAttributesW(target.c_str()) == INVALID_FILE_ATTRIBUTES)
            return L"";
    }
    return target;
}

} // namespace

std::wstring InstallCaptureLibrary(CaptureLibrary which, const std::wstring& folder)
{
    return InstallFile(CaptureLibrarySource(which), folder, L"VoxCapLib64.dll");
}

std::wstring InstallCaptureHelper(const std::wstring& folder)
{
    return InstallFile(TestFilePath(TestFile::CaptureHelper), folder, L"VoxCapHelper.dll");
}

bool CaptureLibraryLoaded()
{
    return ::GetModuleHandleW(L"VoxCapLib64.dll") != nullptr;
}

} // namespace orv::test
