// The other process of the arming-mutex cases (arming_processes_test.cpp): a
// client with an API object of its own on a keyword microphone of its own
// virtual codec, whose driver it holds up, so that its arming stops inside its
// first request while it owns the machine-wide arming mutex.
//   arming_client_child MODE TAG
// Named events Local\orv-arming-TAG-<what>: it sets "arming" right before it
// calls ArmKeywordSpotter and "reached" once that arming's first request has
// reached its driver, then waits for "go" and lets the arming finish.
// MODE hold: nothing more; the parent arms while this arming holds the mutex.
// MODE late: another process holds the mutex all along, so the arming must
//   reach its driver no sooner than the mutex's wait of 5000 ms.
// MODE next: another process holds the mutex until this arming waits for it.
// Exit codes: 0 done; 2 usage; 3 no object, or the virtual codec and the DLL
// could not be installed in the process; 4 no machine; 5 the arming never
// reached the driver; 6 (late) it reached the driver before the mutex's wait
// was over; 7 the arming failed; 8 the detector was left disarmed; 9 the
// arming mutex was left owned after a hold.
#include <windows.h>
#include <objbase.h>

#include <string>
#include <thread>

#include "OrvWovApi.h"
#include "support/in_process.h"
#include "support/kernel_objects.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec.h"

namespace {

constexpr wchar_t kArmingMutexName[] = L"Global\\{C93F1A06-2B7D-4E58-A4C9-D5E260B83F17}";
// The mutex's wait, with room for a wait that a timer tick ends early.
constexpr double kMutexWaitMs = 5000 - 100;

HANDLE Event(const std::wstring& tag, const wchar_t* what)
{
    return ::CreateEventW(nullptr, TRUE, FALSE, (L"Local\\orv-arming-" + tag + L"-" + what).c_str());
}

double Milliseconds(const LARGE_INTEGER& from, const LARGE_INTEGER& to)
{
    LARGE_INTEGER frequency{};
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(to.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

int Run(const std::wstring& mode, const std::wstring& tag)
{
    HANDLE arming = Event(tag, L"arming"), reached = Event(tag, L"reached"), go = Event(tag, L"go");
    if (!arming || !reached || !go)
        return 2;
    vcodec::MachineBuilder machine;
    machine.AddKeywordMicrophone("mic");
    if (FAILED(machine.Load()))
        return 4;
    IOrvWovApi* api = nullptr;
    if (FAILED(::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                  reinterpret_cast<void**>(&api))))
        return 3;

    ::VcBlockCalls("IKsControl", "KsProperty");
    HRESULT hrArm = E_UNEXPECTED;
    LARGE_INTEGER started{}, reachedAt{};
    ::QueryPerformanceCounter(&started);
    ::SetEvent(arming);
    std::thread thread([&] {
        ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
        hrArm = api->ArmKeywordSpotter();
        ::CoUninitialize();
    });
    const bool fReached = SUCCEEDED(::VcWaitUntilBlocked("IKsControl", "KsProperty", 60000));
    ::QueryPerformanceCounter(&reachedAt);
    ::SetEvent(reached);
    ::WaitForSingleObject(go, 60000);
    ::VcUnblockCalls("IKsControl", "KsProperty");
    thread.join();

    int result = 0;
    VcDetectorState state{};
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kArmingMutexName);
    if (!fReached)
        result = 5;
    else if (mode == L"late" && Milliseconds(started, reachedAt) < kMutexWaitMs)
        result = 6;
    else if (FAILED(hrArm))
        result = 7;
    else if (FAILED(::VcGetDetectorState(nullptr, &state)) || !state.fArmed)
        result = 8;
    else if (mode == L"hold" && (!mutex || !orv::test::MutexFree(mutex)))
        result = 9;
    if (mutex)
        ::CloseHandle(mutex);
    api->Release();
    return result;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc != 3)
        return 2;
    const std::wstring mode = argv[1];
    if (mode != L"hold" && mode != L"late" && mode != L"next")
        return 2;
    // The virtual codec and the DLL in this process, as in the test's own:
    // nothing needs to be registered.
    ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(orv::test::InstallInProcess()))
        return 3;
    const int result = Run(mode, argv[2]);
    orv::test::RemoveInProcess();
    ::CoUninitialize();
    return result;
}
