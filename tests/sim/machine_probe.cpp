// vcodec-machine-probe: a process of its own that uses the virtual codec as a
// client does and prints what it sees, one line each:
//   endpoint <id>   every endpoint the enumerator lists
//   error <text>    VcLastError, when not empty
//   vcodec-machine-probe [--reset | --load JSON]
// --reset and --load set the machine by hand before the enumerator is made.
// The virtual codec is installed in the probe's own process, so that it needs
// no registration of the virtual codec.
// Exit code 0, or 1 when a call fails (printed).
#include <windows.h>
#include <mmdeviceapi.h>
#include <wrl/client.h>

#include "vcodec/vcodec.h"

#include <cstdio>
#include <cwchar>
#include <string>

using Microsoft::WRL::ComPtr;

namespace {

int Fail(const char* what, HRESULT hr)
{
    std::printf("failed %s 0x%08lX\n", what, static_cast<unsigned long>(hr));
    return 1;
}

int List()
{
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator));
    if (FAILED(hr))
        return Fail("CoCreateInstance", hr);
    ComPtr<IMMDeviceCollection> endpoints;
    hr = enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &endpoints);
    if (FAILED(hr))
        return Fail("EnumAudioEndpoints", hr);
    UINT count = 0;
    endpoints->GetCount(&count);
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        LPWSTR id = nullptr;
        if (SUCCEEDED(endpoints->Item(i, &device)) && SUCCEEDED(device->GetId(&id))) {
            std::printf("endpoint %ls\n", id);
            ::CoTaskMemFree(id);
        }
    }
    const char* error = ::VcLastError();
    if (*error)
        std::printf("error %s\n", error);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 1;
    if (const HRESULT hr = ::VcInstallInProcess(); FAILED(hr))
        return Fail("VcInstallInProcess", hr);
    int status = 0;
    if (argc == 2 && std::wcscmp(argv[1], L"--reset") == 0) {
        const HRESULT hr = ::VcResetMachine();
        status = FAILED(hr) ? Fail("VcResetMachine", hr) : 0;
    } else if (argc == 3 && std::wcscmp(argv[1], L"--load") == 0) {
        std::string json;
        for (const wchar_t* c = argv[2]; *c; ++c)
            json += static_cast<char>(*c); // the descriptions of the tests are ASCII
        const HRESULT hr = ::VcLoadMachine(json.c_str());
        status = FAILED(hr) ? Fail("VcLoadMachine", hr) : 0;
    }
    if (status == 0)
        status = List();
    ::VcRemoveInProcess();
    ::CoUninitialize();
    return status;
}
