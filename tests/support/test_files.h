// Files the tests read and the programs they start, found from the test
// program itself. The test bundle keeps the build folder's layout (bin with
// the programs and DLLs, voxcap* with the capture library's builds, sim with
// the machine descriptions and their speech, generated with the type
// library), so one relative path serves the build and an unpacked bundle,
// under Wine and on Windows alike.
#pragma once

#include <windows.h>

#include <string>

namespace orv::test {

// The folder of the running test program, with its final backslash.
inline std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n < MAX_PATH ? n : 0);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// A file of the build folder, by its path there ("sim\\machines\\laptop-kws.json"),
// as a full Windows path.
inline std::wstring BuildFile(const std::wstring& relative)
{
    std::wstring path = ProgramFolder() + L"..\\" + relative;
    for (auto& c : path)
        if (c == L'/')
            c = L'\\';
    wchar_t full[MAX_PATH];
    const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return n != 0 && n < MAX_PATH ? std::wstring(full, n) : path;
}

} // namespace orv::test
