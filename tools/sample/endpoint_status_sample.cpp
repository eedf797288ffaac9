// Following the keyword endpoint: the object sets a client's status-change
// event when a keyword endpoint appears and when the known one is removed or
// leaves the active state (unplugged, disabled). Each time, ask again:
// IsKwsSupported says whether there is one, GetEndpointID which.
//   1. register an event with RegisterDeviecStatusChangeEvent (the name is
//      the type library's, spelling included);
//   2. per signal: IsKwsSupported, and GetEndpointID when supported; a client
//      that listens closes its stream when the endpoint went, and arms again
//      when one is back;
//   3. unregister the event; it stays ours to close.
// Try it on the virtual codec: run it, then from another program of the
// prefix `vcodec-params state ENDPOINT unplugged` and `... active`.
// Usage: endpoint_status_sample [CHANGES, default 2] [SECONDS, default 60]
//   ends after CHANGES signals, or SECONDS without one.
// Exit codes: 0 done, 1 a call failed, 3 no change within the time.
#include <windows.h>
#include <objbase.h>

#include <cstdio>
#include <cwchar>

#include "OrvWovApi.h"

namespace {

void ShowEndpoint(IOrvWovApi* api, const char* when)
{
    long supported = 0;
    const HRESULT hr = api->IsKwsSupported(&supported);
    if (FAILED(hr)) {
        std::printf("%s: IsKwsSupported failed 0x%08lX\n", when, static_cast<unsigned long>(hr));
        return;
    }
    if (!supported) {
        std::printf("%s: no keyword endpoint\n", when);
        return;
    }
    // A UTF-16 string of task memory, new for every call.
    unsigned short* id = nullptr;
    if (SUCCEEDED(api->GetEndpointID(&id)))
        std::printf("%s: keyword endpoint %ls\n", when, reinterpret_cast<const wchar_t*>(id));
    ::CoTaskMemFree(id);
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const unsigned long changes = argc > 1 ? std::wcstoul(argv[1], nullptr, 10) : 2;
    const DWORD waitMs = (argc > 2 ? std::wcstoul(argv[2], nullptr, 10) : 60) * 1000;
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return 1;
    IOrvWovApi* api = nullptr;
    hr = ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                            reinterpret_cast<void**>(&api));
    if (FAILED(hr)) {
        std::printf("CoCreateInstance failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        ::CoUninitialize();
        return 1;
    }
    // 1.
    HANDLE statusChanged = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    api->RegisterDeviecStatusChangeEvent(statusChanged);
    ShowEndpoint(api, "now");
    std::printf("waiting for endpoint changes\n");
    std::fflush(stdout);

    // 2.
    int status = 0;
    for (unsigned long seen = 0; seen < changes; ++seen) {
        if (::WaitForSingleObject(statusChanged, waitMs) != WAIT_OBJECT_0) {
            std::printf("no change within %lu s\n", static_cast<unsigned long>(waitMs / 1000));
            status = 3;
            break;
        }
        ShowEndpoint(api, "status changed");
        std::fflush(stdout);
    }

    // 3.
    api->UnregisterDeviecStatusChangeEvent(statusChanged);
    ::CloseHandle(statusChanged);
    api->Release();
    ::CoUninitialize();
    return status;
}
