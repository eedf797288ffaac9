// The detection worker: turns a detection by the hardware into the clients'
// keyword-detected events, and pushes changed detector parameters.
#include "detection/worker.h"

#include <objbase.h>

#include "trace/trace.h"

namespace orv::detection {

namespace {

bool StillSignalled(HANDLE h) noexcept
{
    return ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
}

} // namespace

DWORD WINAPI DetectionWorkerProc(LPVOID pContext)
{
    const auto& context = *static_cast<const DetectionWorkerContext*>(pContext);
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 300, "DetectionWorkerProc: entry");

    // The order is the priority when several are signalled at once: a stop
    // wins over a pending detection, a detection over a parameter change. The
    // set is fixed here; a parameters event created later is never waited on.
    HANDLE waits[3] = {context.hStopEvent, context.hKeywordEvent, context.hParamsChangedEvent};
    const HANDLE hParams = context.hParamsChangedEvent;
    const HRESULT hrCom = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    if (FAILED(hrCom))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 301, "worker: CoInitializeEx failed: %!HRESULT!", hrCom);

    // A parameters event that is still signalled after a push (a manual-reset
    // event left set, by its publisher or by whoever took its name first)
    // would end every wait at once and make each pass push again, a core
    // busy with adapters and KS requests. It is left out of the wait until it
    // is seen reset, looked at after every other wake-up and at least once an
    // interval, and pushed for at most once an interval meanwhile.
    bool paramsWaited = hParams != nullptr;
    ULONGLONG lastPush = 0;
    const auto push = [&] {
        ORV_TRACE(TRACE_INFO, kApiUnit, 304, "detector parameters changed");
        context.pKeywordEndpoint->ApplyCortanaDetectorParams();
        lastPush = ::GetTickCount64();
    };
    for (;;) {
        const DWORD timeout = paramsWaited || !hParams ? INFINITE : context.paramsRecheckMs;
        const DWORD wait = ::WaitForMultipleObjects(paramsWaited ? 3 : 2, waits, FALSE, timeout);
        if (wait == WAIT_OBJECT_0) {
            ORV_TRACE(TRACE_INFO, kApiUnit, 302, "worker: stop");
            break;
        }
        if (wait == WAIT_OBJECT_0 + 1) {
            // Only the list's critical section: a detection reaches the clients
            // even while the object lock is held by a refresh or an arming.
            ORV_TRACE(TRACE_INFO, kApiUnit, 303, "keyword detected");
            context.pClientEvents->SignalKeywordEvents();
        } else if (wait == WAIT_OBJECT_0 + 2 && paramsWaited) {
            push();
            if (StillSignalled(hParams)) {
                paramsWaited = false;
                ORV_TRACE(TRACE_INFO, kApiUnit, 307,
                          "parameters-changed event still set after the push: not waited on");
            }
            continue;
        } else if (wait != WAIT_TIMEOUT || paramsWaited) {
            ORV_TRACE_II(TRACE_ERROR, kApiUnit, 305, "worker: wait result %u, error %u", wait, ::GetLastError());
            break;
        }
        if (hParams && !paramsWaited) {
            if (!StillSignalled(hParams)) {
                paramsWaited = true;
                ORV_TRACE(TRACE_INFO, kApiUnit, 308, "parameters-changed event reset: waited on again");
            } else if (::GetTickCount64() - lastPush >= context.paramsRecheckMs) {
                push();
            }
        }
    }

    if (SUCCEEDED(hrCom))
        ::CoUninitialize();
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 306, "DetectionWorkerProc: exit");
    return 0;
}

} // namespace orv::detection
