// The demo of OrvWovApi.dll on the virtual codec. For now it creates the API
// object through COM, asks it for its interfaces and releases it again.
#include <windows.h>
#include <objbase.h>

#include <cstdio>

#include "OrvWovApi.h"

int wmain()
{
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr)) {
        std::printf("CoInitializeEx failed: 0x%08lX\n", static_cast<unsigned long>(hr));
        return 1;
    }
    IOrvWovApi* api = nullptr;
    hr = ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                            reinterpret_cast<void**>(&api));
    std::printf("CoCreateInstance(OrvWovApi): 0x%08lX\n", static_cast<unsigned long>(hr));
    int status = FAILED(hr) ? 1 : 0;
    if (api) {
        struct { const IID* iid; const char* name; } interfaces[] = {
            {&IID_IOrvWovSettings, "IOrvWovSettings"},
            {&IID_IOrvWovTraining, "IOrvWovTraining"},
            {&IID_IOrvWovSettings2, "IOrvWovSettings2"},
        };
        for (const auto& entry : interfaces) {
            IUnknown* unknown = nullptr;
            hr = api->QueryInterface(*entry.iid, reinterpret_cast<void**>(&unknown));
            std::printf("QueryInterface(%s): 0x%08lX\n", entry.name, static_cast<unsigned long>(hr));
            if (unknown)
                unknown->Release();
            else
                status = 1;
        }
        api->Release();
        std::printf("released\n");
    }
    ::CoUninitialize();
    return status;
}
