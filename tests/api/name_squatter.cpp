// The second process of the squatted-name cases: takes a machine-wide name
// first, as any user of the machine can, and keeps it until told to let go.
//   api_name_squatter event|mutex NAME READY-EVENT GO-EVENT
// "event" creates a manual-reset event, signalled; "mutex" creates a mutex
// owned by this process, which it releases before it ends. It signals
// READY-EVENT once the name is taken and ends when GO-EVENT is set (or after
// 60 s). Exit codes: 0 done; 1 the name could not be taken (it exists
// already); 2 bad arguments; 3 GO-EVENT never came.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc != 5)
        return 2;
    const bool mutex = std::wcscmp(argv[1], L"mutex") == 0;
    if (!mutex && std::wcscmp(argv[1], L"event") != 0)
        return 2;
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[3]);
    HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, argv[4]);
    if (!ready || !go)
        return 2;
    HANDLE taken = mutex ? ::CreateMutexW(nullptr, TRUE, argv[2]) : ::CreateEventW(nullptr, TRUE, TRUE, argv[2]);
    if (!taken || ::GetLastError() == ERROR_ALREADY_EXISTS)
        return 1;
    ::SetEvent(ready);
    const bool told = ::WaitForSingleObject(go, 60000) == WAIT_OBJECT_0;
    if (mutex)
        ::ReleaseMutex(taken);
    ::CloseHandle(taken);
    return told ? 0 : 3;
}
