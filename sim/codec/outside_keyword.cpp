// The keyword spoken from outside the process. A client of the DLL runs in a
// process of its own (wovctl, the sample client), and the virtual codec's
// machine is per process, so VcHearKeyword cannot reach it. In a process that
// runs the prefix's default machine, or a machine loaded by hand that asked
// for it (VcHearKeywordFromOutside), a thread of the virtual codec serves the
// named event VC_HEAR_EVENT_NAME instead: while a detector of the machine is
// armed it waits for the event, lets that detector hear the keyword and
// answers with VC_HEARD_EVENT_NAME. A process that is not armed does not take
// the event, so the one that arms later still finds it set. Any other machine
// is the process's own and hears nothing from outside.
#include "machine.h"
#include "module.h"

#include "vcodec/vcodec.h"

#include <mutex>

namespace vcodec {
namespace {

constexpr unsigned kNoMachine = ~0u;

// Set when the arming of a detector changes, the machine is replaced or
// another machine is served, so the thread looks again at what to wait for.
std::atomic<HANDLE> g_wake{nullptr};
// The generation of the machine that hears the keyword from outside.
std::atomic<unsigned> g_served{kNoMachine};

void Wake() noexcept
{
    if (HANDLE wake = g_wake.load())
        ::SetEvent(wake);
}

struct Listener
{
    HANDLE hear;
    HANDLE heard;
    HANDLE wake;
};

bool AnyDetectorArmed(const Machine& machine)
{
    for (const auto& device : machine.devices) {
        if (!device->detectorState)
            continue;
        std::lock_guard lock(device->detectorState->mutex);
        if (device->detectorState->armed)
            return true;
    }
    return false;
}

// The first armed detector hears the machine's speech source; true when it
// signalled its client's event, and then `heard` was set before the client
// could wake.
bool HearOnArmedDetector(const Machine& machine, HANDLE heard)
{
    for (const auto& device : machine.devices) {
        if (!device->detectorState)
            continue;
        BOOL signalled = FALSE;
        if (SUCCEEDED(HearKeyword(device->id.c_str(), nullptr, 0, &signalled, heard)) && signalled)
            return true;
    }
    return false;
}

bool Served() noexcept
{
    return MachineGeneration() == g_served.load();
}

// Runs for the rest of the process once started: the machine it serves may
// change, and a process that serves none only waits to be woken.
DWORD WINAPI Listen(void* param)
{
    const Listener l = *static_cast<Listener*>(param);
    delete static_cast<Listener*>(param);
    for (;;) {
        bool armed = false;
        if (Served()) {
            try {
                armed = AnyDetectorArmed(*CurrentMachine());
            } catch (...) {
            }
        }
        const HANDLE waits[2] = {l.wake, l.hear};
        const DWORD w = ::WaitForMultipleObjects(armed ? 2 : 1, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0)
            continue;
        if (w != WAIT_OBJECT_0 + 1)
            break;
        bool heard = false;
        if (Served()) {
            try {
                heard = HearOnArmedDetector(*CurrentMachine(), l.heard);
            } catch (...) {
            }
        }
        // Disarmed in the meantime, the machine replaced (or no event to
        // signal): the keyword stays spoken for a process that is armed.
        if (!heard)
            ::SetEvent(l.hear);
    }
    // The wake event stays: Wake may be setting it right now.
    ::CloseHandle(l.hear);
    ::CloseHandle(l.heard);
    return 0;
}

std::mutex g_startMutex;
bool g_started = false;

HRESULT StartListener() noexcept
{
    std::lock_guard lock(g_startMutex);
    if (g_started)
        return S_OK;
    auto* l = new (std::nothrow) Listener{};
    if (!l)
        return E_OUTOFMEMORY;
    l->hear = ::CreateEventW(nullptr, FALSE, FALSE, VC_HEAR_EVENT_NAME);
    l->heard = ::CreateEventW(nullptr, FALSE, FALSE, VC_HEARD_EVENT_NAME);
    l->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HRESULT hr = l->hear && l->heard && l->wake ? S_OK : HRESULT_FROM_WIN32(::GetLastError());
    if (SUCCEEDED(hr)) {
        g_wake = l->wake;
        PinModule();
        if (HANDLE thread = ::CreateThread(nullptr, 0, &Listen, l, 0, nullptr)) {
            ::CloseHandle(thread);
            OnMachineChanged(&Wake);
            g_started = true;
            return S_OK;
        }
        hr = HRESULT_FROM_WIN32(::GetLastError());
        g_wake = nullptr;
    }
    // Without the service the keyword can still be heard in the process;
    // vcodec-params hear then finds nobody and says so.
    for (HANDLE h : {l->hear, l->heard, l->wake})
        if (h)
            ::CloseHandle(h);
    delete l;
    return hr;
}

} // namespace

void DetectorArmingChanged() noexcept
{
    Wake();
}

HRESULT HearOutsideKeywordNow() noexcept
{
    const HRESULT hr = StartListener();
    if (FAILED(hr))
        return hr;
    g_served = MachineGeneration();
    Wake();
    return S_OK;
}

} // namespace vcodec

VCAPI HRESULT VcHearKeywordFromOutside(void)
{
    // The machine is settled first: the prefix's default machine, installed
    // on first use, would otherwise replace the one served here.
    vcodec::CurrentMachine();
    return vcodec::HearOutsideKeywordNow();
}
