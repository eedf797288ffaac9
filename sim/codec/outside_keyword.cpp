// The keyword spoken from outside the process. A client of the DLL runs in a
// process of its own (wovctl, the sample client), and the virtual codec's
// machine is per process, so VcHearKeyword cannot reach it. In a process that
// runs the prefix's default machine, a thread of the virtual codec serves the
// named event VC_HEAR_EVENT_NAME instead: while a detector of the machine is
// armed it waits for the event, lets that detector hear the keyword and answers
// with VC_HEARD_EVENT_NAME. A process that is not armed does not take the
// event, so the one that arms later still finds it set.
#include "machine.h"
#include "module.h"

#include "vcodec/vcodec.h"

namespace vcodec {
namespace {

// Set when the arming of a detector changes or the machine is replaced, so the
// thread looks again at what to wait for.
std::atomic<HANDLE> g_wake{nullptr};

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
    unsigned generation;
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

DWORD WINAPI Listen(void* param)
{
    const Listener l = *static_cast<Listener*>(param);
    delete static_cast<Listener*>(param);
    for (;;) {
        // A machine loaded or reset by hand is the test's own: the prefix's
        // machine, and with it this service, ends there.
        if (MachineGeneration() != l.generation)
            break;
        bool armed = false;
        try {
            armed = AnyDetectorArmed(*CurrentMachine());
        } catch (...) {
        }
        const HANDLE waits[2] = {l.wake, l.hear};
        const DWORD w = ::WaitForMultipleObjects(armed ? 2 : 1, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0)
            continue;
        if (w != WAIT_OBJECT_0 + 1)
            break;
        bool heard = false;
        if (MachineGeneration() == l.generation) {
            try {
                heard = HearOnArmedDetector(*CurrentMachine(), l.heard);
            } catch (...) {
            }
        }
        // Disarmed in the meantime (or no event to signal): the keyword stays
        // spoken for a process that is armed.
        if (!heard)
            ::SetEvent(l.hear);
    }
    // The wake event stays: Wake may be setting it right now.
    ::CloseHandle(l.hear);
    ::CloseHandle(l.heard);
    return 0;
}

} // namespace

void DetectorArmingChanged() noexcept
{
    Wake();
}

void StartOutsideKeyword() noexcept
{
    static std::atomic<bool> started{false};
    if (started.exchange(true))
        return;
    OnMachineChanged(&Wake);
    auto* l = new (std::nothrow) Listener{};
    if (!l)
        return;
    l->generation = MachineGeneration();
    l->hear = ::CreateEventW(nullptr, FALSE, FALSE, VC_HEAR_EVENT_NAME);
    l->heard = ::CreateEventW(nullptr, FALSE, FALSE, VC_HEARD_EVENT_NAME);
    l->wake = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (l->hear && l->heard && l->wake) {
        g_wake = l->wake;
        PinModule();
        if (HANDLE thread = ::CreateThread(nullptr, 0, &Listen, l, 0, nullptr)) {
            ::CloseHandle(thread);
            return;
        }
        g_wake = nullptr;
    }
    // Without the service the keyword can still be heard in the process;
    // vcodec-params hear then finds nobody and says so.
    for (HANDLE h : {l->hear, l->heard, l->wake})
        if (h)
            ::CloseHandle(h);
    delete l;
}

} // namespace vcodec
