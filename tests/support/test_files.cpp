#include "support/test_files.h"

#include <windows.h>

#include "test_files_layout.h"

namespace orv::test {

namespace {

// The full path of a path relative to the program's folder, with ".."
// resolved: a path that names the same file looks the same to every check.
std::wstring Resolved(const std::wstring& relative)
{
    const std::wstring joined = TestProgramFolder() + relative;
    DWORD size = ::GetFullPathNameW(joined.c_str(), 0, nullptr, nullptr);
    if (size == 0)
        return joined;
    std::wstring full(size, L'\0');
    size = ::GetFullPathNameW(joined.c_str(), size, full.data(), nullptr);
    full.resize(size);
    return full;
}

} // namespace

const std::wstring& TestProgramFolder()
{
    static const std::wstring folder = [] {
        std::wstring path(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
            if (n < path.size()) {
                path.resize(n);
                break;
            }
            path.resize(path.size() * 2);
        }
        return path.substr(0, path.find_last_of(L"\\/") + 1);
    }();
    return folder;
}

std::wstring BesideTestProgram(const std::wstring& name)
{
    return TestProgramFolder() + name;
}

std::wstring TestFilePath(TestFile which)
{
    switch (which) {
    case TestFile::CaptureLibrary:
        return Resolved(ORV_TEST_LAYOUT_VOXCAP);
    case TestFile::CaptureLibraryWithoutPeak:
        return Resolved(ORV_TEST_LAYOUT_VOXCAP_NOPEAK);
    case TestFile::CaptureLibraryWithHelper:
        return Resolved(ORV_TEST_LAYOUT_VOXCAP_WITHHELPER);
    case TestFile::CaptureHelper:
        return Resolved(ORV_TEST_LAYOUT_VOXCAP_HELPER);
    case TestFile::TypeLibrary:
        return Resolved(ORV_TEST_LAYOUT_TYPELIB);
    }
    return L"";
}

std::wstring TestDataPath(const std::wstring& relative)
{
    return Resolved(std::wstring(ORV_TEST_LAYOUT_DATA) + L"\\" + relative);
}

} // namespace orv::test
