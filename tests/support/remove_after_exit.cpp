// orv-remove-after-exit: removes files, and then folders while they are empty,
// once a process has ended.
//   orv-remove-after-exit PID FILE... [-- FOLDER...]
// Wine keeps a DLL whose load failed on a missing import mapped until the
// process ends, so that the process cannot delete it; the test that placed it
// hands it to this program, which outlives it. Exit code 0 when everything
// went, 1 when something could not be removed, 2 for bad arguments.
#include <windows.h>

#include <cwchar>
#include <cwctype>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    wchar_t* end = nullptr;
    const DWORD pid = std::wcstoul(argv[1], &end, 10);
    if (!end || *end)
        return 2;
    if (HANDLE process = ::OpenProcess(SYNCHRONIZE, FALSE, pid)) {
        ::WaitForSingleObject(process, INFINITE);
        ::CloseHandle(process);
    }
    int status = 0;
    bool folders = false;
    for (int i = 2; i < argc; ++i) {
        if (std::wcscmp(argv[i], L"--") == 0) {
            folders = true;
            continue;
        }
        const BOOL removed = folders ? ::RemoveDirectoryW(argv[i]) : ::DeleteFileW(argv[i]);
        if (!removed && ::GetLastError() != ERROR_FILE_NOT_FOUND && ::GetLastError() != ERROR_PATH_NOT_FOUND)
            status = 1;
    }
    return status;
}
