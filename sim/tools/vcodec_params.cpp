// vcodec-params: the parameters-changed event of the driver package for other
// processes.
//   vcodec-params hold     creates the event, prints "ready", then reads
//                          commands from standard input, one a line:
//                          "signal" sets the event, "quit" (or the end of the
//                          input) closes it and ends
//   vcodec-params signal   sets the event that another process holds
//   vcodec-params hear [MS]        speaks the keyword to the process whose
//                                  detector is armed (or is armed next) on the
//                                  default machine or on a machine of wovctl
//                                  --virtual-codec, and waits up to MS
//                                  milliseconds (default 30000) until its
//                                  client's event was signalled
//   vcodec-params machine PATH     checks the description file PATH and makes
//                                  it the prefix's default machine, for the
//                                  user (no administrator rights needed)
//   vcodec-params machine --clear  removes it (the empty machine again), and
//                                  the machine-wide one where allowed
//   vcodec-params check PATH       checks a description file and says what is
//                                  wrong with it
//   vcodec-params state ENDPOINT active|disabled|notpresent|unplugged
//                                  changes the state of an endpoint of the
//                                  default machine in every process of the
//                                  prefix (its clients are notified)
//   vcodec-params default ENDPOINT [console|multimedia|communications]...
//                                  makes it the default endpoint of its flow
//                                  for the roles (all three when none is named)
//   vcodec-params list [PATH]      the endpoints of the prefix's default
//                                  machine as every program of the prefix
//                                  sees them now (or of the description file
//                                  PATH): ID, flow, state, default roles,
//                                  whether a keyword detector is behind it
//   vcodec-params --help           prints this usage
//   vcodec-params --version        prints the version
// Exit code 0 on success, 1 on a failure (printed), 2 on bad usage.
#include <windows.h>
#include <objbase.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>

#include "orv_version.h"
#include "platform/components.h"
#include "vcodec/vcodec.h"

#include <wrl/client.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using Microsoft::WRL::ComPtr;

int Fail(const char* what, DWORD error = ::GetLastError())
{
    std::fprintf(stderr, "vcodec-params: %s failed: error %lu\n", what, error);
    return 1;
}

int Hold()
{
    // Auto-reset: each signal wakes each waiting detection worker once.
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME);
    if (!event)
        return Fail("CreateEvent");
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    int status = 0;
    while (std::fgets(line, sizeof(line), stdin)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (std::strcmp(line, "quit") == 0)
            break;
        if (std::strcmp(line, "signal") == 0) {
            if (!::SetEvent(event)) {
                status = Fail("SetEvent");
                break;
            }
            std::printf("signalled\n");
        } else {
            std::printf("unknown command: %s\n", line);
        }
        std::fflush(stdout);
    }
    ::CloseHandle(event);
    return status;
}

int Signal()
{
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME);
    if (!event)
        return Fail("OpenEvent");
    const BOOL ok = ::SetEvent(event);
    ::CloseHandle(event);
    return ok ? 0 : Fail("SetEvent");
}

int Hear(DWORD timeoutMs)
{
    HANDLE hear = ::CreateEventW(nullptr, FALSE, FALSE, VC_HEAR_EVENT_NAME);
    if (!hear)
        return Fail("CreateEvent");
    HANDLE heard = ::CreateEventW(nullptr, FALSE, FALSE, VC_HEARD_EVENT_NAME);
    if (!heard) {
        const int status = Fail("CreateEvent");
        ::CloseHandle(hear);
        return status;
    }
    // An answer left from a speaker that gave up is not ours.
    ::ResetEvent(heard);
    int status = 0;
    if (!::SetEvent(hear)) {
        status = Fail("SetEvent");
    } else if (::WaitForSingleObject(heard, timeoutMs) != WAIT_OBJECT_0) {
        // Take the keyword back, unless a detector heard it just now.
        ::ResetEvent(hear);
        if (::WaitForSingleObject(heard, 0) != WAIT_OBJECT_0) {
            std::fprintf(stderr,
                         "vcodec-params: no armed detector heard the keyword within %lu ms (it reaches the "
                         "default machine and programs run with --virtual-codec)\n",
                         static_cast<unsigned long>(timeoutMs));
            status = 1;
        }
    }
    if (status == 0) {
        std::printf("heard\n");
        std::fflush(stdout);
    }
    ::CloseHandle(heard);
    ::CloseHandle(hear);
    return status;
}

bool ParseMs(const wchar_t* text, DWORD* ms)
{
    wchar_t* end = nullptr;
    const unsigned long long value = std::wcstoull(text, &end, 10);
    if (!*text || *end || text[0] == L'-' || value > 0xFFFFFFFEull)
        return false;
    *ms = static_cast<DWORD>(value);
    return true;
}

// A failure of the virtual codec's control call: what it said, and its HRESULT.
int Refused(const wchar_t* subject, const char* why, HRESULT hr)
{
    std::fprintf(stderr, "vcodec-params: %ls: %s (0x%08lX)\n", subject, why, static_cast<unsigned long>(hr));
    return 1;
}

// Stored as a full path: the processes that load it run anywhere.
bool FullPath(const wchar_t* path, wchar_t (&full)[MAX_PATH])
{
    const DWORD n = ::GetFullPathNameW(path, MAX_PATH, full, nullptr);
    return n != 0 && n < MAX_PATH;
}

int CheckMachine(const wchar_t* path)
{
    wchar_t full[MAX_PATH];
    if (!FullPath(path, full))
        return Fail("GetFullPathName");
    char why[1024];
    const HRESULT hr = ::VcCheckMachineFile(full, why, sizeof(why));
    if (FAILED(hr))
        return Refused(full, why, hr);
    std::printf("machine description: %ls\n", full);
    return 0;
}

int SetMachine(const wchar_t* path)
{
    wchar_t full[MAX_PATH];
    if (!FullPath(path, full))
        return Fail("GetFullPathName");
    // A file that does not load would leave every process with the empty
    // machine and no word why: it is refused before it is named.
    char why[1024];
    const HRESULT hr = ::VcSetPrefixMachine(full, why, sizeof(why));
    if (FAILED(hr))
        return Refused(full, why, hr);
    std::printf("default machine: %ls\n", full);
    return 0;
}

int ClearMachine()
{
    char why[1024];
    const HRESULT hr = ::VcSetPrefixMachine(nullptr, why, sizeof(why));
    if (FAILED(hr))
        return Refused(L"default machine", why, hr);
    std::printf("default machine: none\n");
    return 0;
}

struct Named
{
    const wchar_t* name;
    DWORD value;
};

// The names of the machine descriptions.
constexpr Named kStates[] = {{L"active", DEVICE_STATE_ACTIVE},
                             {L"disabled", DEVICE_STATE_DISABLED},
                             {L"notpresent", DEVICE_STATE_NOTPRESENT},
                             {L"unplugged", DEVICE_STATE_UNPLUGGED}};
constexpr Named kRoles[] = {{L"console", eConsole}, {L"multimedia", eMultimedia}, {L"communications", eCommunications}};

template <size_t N>
const Named* Find(const Named (&table)[N], const wchar_t* name)
{
    for (const auto& entry : table)
        if (std::wcscmp(entry.name, name) == 0)
            return &entry;
    return nullptr;
}

int SetState(const wchar_t* endpoint, const Named& state)
{
    char why[1024];
    const HRESULT hr = ::VcSetPrefixEndpointState(endpoint, state.value, why, sizeof(why));
    if (FAILED(hr))
        return Refused(endpoint, why, hr);
    std::printf("endpoint %ls: %s%ls\n", endpoint, hr == S_FALSE ? "already " : "", state.name);
    return 0;
}

int SetDefault(const wchar_t* endpoint, const std::vector<const Named*>& roles)
{
    for (const Named* role : roles) {
        char why[1024];
        const HRESULT hr = ::VcSetPrefixDefaultEndpoint(endpoint, static_cast<ERole>(role->value), why, sizeof(why));
        if (FAILED(hr))
            return Refused(endpoint, why, hr);
        std::printf("endpoint %ls: %sthe default for %ls\n", endpoint, hr == S_FALSE ? "already " : "", role->name);
    }
    return 0;
}

// The roles for which the endpoint is the default of its flow, "" for none.
std::string DefaultRoles(IMMDeviceEnumerator* enumerator, EDataFlow flow, const wchar_t* id)
{
    std::string roles;
    for (const auto& role : kRoles) {
        ComPtr<IMMDevice> device;
        LPWSTR defaultId = nullptr;
        if (SUCCEEDED(enumerator->GetDefaultAudioEndpoint(flow, static_cast<ERole>(role.value), &device)) &&
            SUCCEEDED(device->GetId(&defaultId)) && std::wcscmp(defaultId, id) == 0) {
            char name[32];
            std::snprintf(name, sizeof(name), "%ls", role.name);
            roles += (roles.empty() ? "" : " ") + std::string(name);
        }
        ::CoTaskMemFree(defaultId);
    }
    return roles;
}

const wchar_t* StateName(DWORD state)
{
    for (const auto& s : kStates)
        if (s.value == state)
            return s.name;
    return L"?";
}

int ListEndpoints()
{
    ComPtr<IMMDeviceEnumerator> enumerator;
    HRESULT hr = ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                    IID_PPV_ARGS(&enumerator));
    if (FAILED(hr))
        return Refused(L"the audio device enumerator", "cannot be created", hr);
    ComPtr<IMMDeviceCollection> devices;
    UINT count = 0;
    hr = enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &devices);
    if (SUCCEEDED(hr))
        hr = devices->GetCount(&count);
    if (FAILED(hr))
        return Refused(L"the endpoints", "cannot be listed", hr);
    std::printf("%u endpoint%s\n", count, count == 1 ? "" : "s");
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> device;
        ComPtr<IMMEndpoint> endpoint;
        ComPtr<IPropertyStore> properties;
        LPWSTR id = nullptr;
        DWORD state = 0;
        EDataFlow flow = eCapture;
        PROPVARIANT name;
        ::PropVariantInit(&name);
        hr = devices->Item(i, &device);
        if (SUCCEEDED(hr))
            hr = device->GetId(&id);
        if (SUCCEEDED(hr))
            hr = device->GetState(&state);
        if (SUCCEEDED(hr))
            hr = device.As(&endpoint);
        if (SUCCEEDED(hr))
            hr = endpoint->GetDataFlow(&flow);
        if (SUCCEEDED(hr) && SUCCEEDED(device->OpenPropertyStore(STGM_READ, &properties)))
            properties->GetValue(PKEY_Device_FriendlyName, &name);
        if (FAILED(hr)) {
            ::CoTaskMemFree(id);
            return Refused(L"an endpoint", "cannot be read", hr);
        }
        const std::string roles = DefaultRoles(enumerator.Get(), flow, id);
        VcDetectorState detector{};
        const bool keyword = SUCCEEDED(::VcGetDetectorState(id, &detector));
        std::printf("%ls\n  %s, %ls%s%s%s\n  name: %ls\n", id, flow == eCapture ? "capture" : "render",
                    StateName(state), roles.empty() ? "" : ", the default for ", roles.c_str(),
                    keyword ? ", keyword detector" : "", name.vt == VT_LPWSTR ? name.pwszVal : L"");
        ::PropVariantClear(&name);
        ::CoTaskMemFree(id);
    }
    return 0;
}

// The machine as the platform shows it to a program: the virtual codec
// installed in this process only, so that the listing does not depend on what
// the prefix registered, over the default machine (or the file given).
int List(const wchar_t* path)
{
    HRESULT hr = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hr))
        return Refused(L"CoInitializeEx", "failed", hr);
    int status = 0;
    wchar_t full[MAX_PATH] = L"";
    hr = ::VcInstallInProcess();
    if (FAILED(hr)) {
        status = Refused(L"VcInstallInProcess", "failed", hr);
    } else if (path && !FullPath(path, full)) {
        status = Fail("GetFullPathName");
    } else if (path && FAILED(hr = ::VcLoadMachineFile(full))) {
        status = Refused(full, ::VcLastError(), hr);
    } else {
        if (path) {
            std::printf("machine: %ls\n", full);
        } else {
            // The user's own value first, then the machine-wide one, as the
            // virtual codec looks for the default machine.
            wchar_t named[MAX_PATH] = L"";
            bool found = false;
            for (HKEY hive : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
                DWORD size = sizeof(named);
                if (!found && ::RegGetValueW(hive, VC_MACHINE_KEY, VC_MACHINE_VALUE, RRF_RT_REG_SZ, nullptr, named,
                                             &size) == ERROR_SUCCESS)
                    found = true;
            }
            if (found)
                std::printf("default machine: %ls\n", named);
            else
                std::printf("default machine: none (the empty machine)\n");
            if (*::VcLastError())
                std::printf("it did not load: %s\n", ::VcLastError());
        }
        status = ListEndpoints();
    }
    ::VcResetMachine();
    ::VcRemoveInProcess();
    ::CoUninitialize();
    return status;
}

} // namespace

constexpr char kUsage[] = "usage: vcodec-params hold | signal | hear [MS] | machine PATH | machine --clear | check PATH\n"
                          "       | state ENDPOINT active|disabled|notpresent|unplugged\n"
                          "       | default ENDPOINT [console|multimedia|communications]...\n"
                          "       | list [PATH] | --help | --version\n";

int Usage(const char* problem, const wchar_t* what)
{
    std::fprintf(stderr, "vcodec-params: %s%ls\n%s", problem, what, kUsage);
    return 2;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc < 2)
        return Usage("a command is required", L"");
    const wchar_t* command = argv[1];
    const int extra = argc - 2;
    auto is = [command](const wchar_t* name) { return std::wcscmp(command, name) == 0; };
    if (is(L"--help") || is(L"-h")) {
        std::fputs(kUsage, stdout);
        return 0;
    }
    if (is(L"--version")) {
        std::printf("vcodec-params %s\n", ORV_VERSION_STRING);
        return 0;
    }
    if (is(L"hold"))
        return extra == 0 ? Hold() : Usage("hold takes no arguments", L"");
    if (is(L"signal"))
        return extra == 0 ? Signal() : Usage("signal takes no arguments", L"");
    if (is(L"hear")) {
        DWORD ms = 30000;
        if (extra > 1)
            return Usage("hear takes at most one number of milliseconds", L"");
        if (extra == 1 && !ParseMs(argv[2], &ms))
            return Usage("hear: not a number of milliseconds: ", argv[2]);
        return Hear(ms);
    }
    if (is(L"machine")) {
        if (extra != 1)
            return Usage("machine takes one description file, or --clear", L"");
        return std::wcscmp(argv[2], L"--clear") == 0 ? ClearMachine() : SetMachine(argv[2]);
    }
    if (is(L"check"))
        return extra == 1 ? CheckMachine(argv[2]) : Usage("check takes one description file", L"");
    if (is(L"list"))
        return extra <= 1 ? List(extra == 1 ? argv[2] : nullptr) : Usage("list takes at most one description file", L"");
    if (is(L"state")) {
        if (extra != 2 || !*argv[2])
            return Usage("state takes an endpoint ID and a state", L"");
        if (const Named* state = Find(kStates, argv[3]))
            return SetState(argv[2], *state);
        std::fprintf(stderr, "vcodec-params: not a state: %ls (active, disabled, notpresent or unplugged)\n", argv[3]);
        return 2;
    }
    if (is(L"default")) {
        if (extra < 1 || !*argv[2])
            return Usage("default takes an endpoint ID and the roles", L"");
        std::vector<const Named*> roles;
        for (int i = 3; i < argc; ++i) {
            const Named* role = Find(kRoles, argv[i]);
            if (!role) {
                std::fprintf(stderr, "vcodec-params: not a role: %ls (console, multimedia or communications)\n",
                             argv[i]);
                return 2;
            }
            roles.push_back(role);
        }
        if (roles.empty())
            for (const auto& role : kRoles)
                roles.push_back(&role);
        return SetDefault(argv[2], roles);
    }
    return Usage("unknown command ", (std::wstring(L"'") + command + L"'").c_str());
}
