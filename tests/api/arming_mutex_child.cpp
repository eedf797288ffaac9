// The second process of the arming mutex test: creates an API object, and
// reports through its exit code whether the object's handle of the arming
// mutex leads to the mutex that the parent process owns.
//   arming_mutex_child READY-EVENT GO-EVENT
//   0: one handle, held by another owner;  1: the mutex was free;
//   2: wrong number of handles;  3: creation failed;  4: bad arguments;
//   5: handle left after release;  6: the virtual codec could not be installed
// Like its parent, it runs on the virtual codec installed in its own process,
// with the DLL beside it reached without its registration.
#include <windows.h>
#include <objbase.h>

#include "OrvWovApi.h"
#include "support/kernel_objects.h"
#include "support/in_process.h"

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 4;
    HANDLE ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[1]);
    HANDLE go = ::OpenEventW(SYNCHRONIZE, FALSE, argv[2]);
    if (!ready || !go)
        return 4;
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(orv::test::InstallInProcess()))
        return 6;
    IOrvWovApi* api = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                  reinterpret_cast<void**>(&api))))
        return 3;
    int result = 0;
    const auto handles = orv::test::HandlesNamed(orv::test::kArmingMutexSuffix);
    ::SetEvent(ready);
    ::WaitForSingleObject(go, INFINITE);
    if (handles.size() != 1) {
        result = 2;
    } else if (::WaitForSingleObject(handles[0], 0) != WAIT_TIMEOUT) {
        ::ReleaseMutex(handles[0]);
        result = 1;
    }
    api->Release();
    if (result == 0 && !orv::test::HandlesNamed(orv::test::kArmingMutexSuffix).empty())
        result = 5;
    orv::test::RemoveInProcess();
    ::CoUninitialize();
    return result;
}
