// The detection worker: one thread per API object that turns a detection by
// the hardware into the clients' keyword-detected events, and pushes changed
// detector parameters when another process announces them.
#pragma once

#include <windows.h>

#include "common/client_events.h"
#include "detection/keyword_endpoint.h"

namespace orv::detection {

inline constexpr DWORD kParamsRecheckMs = 1000;

// What the worker waits on and serves. Its owner keeps all of it, and the
// handles open, until the worker has ended.
struct DetectionWorkerContext
{
    HANDLE hStopEvent = nullptr;
    // Signalled by the driver on a detection.
    HANDLE hKeywordEvent = nullptr;
    // The named parameters-changed event, or null: the set the worker waits on
    // is fixed when it starts, so an event created later is never waited on.
    HANDLE hParamsChangedEvent = nullptr;
    ClientEventRegistry* pClientEvents = nullptr;
    KeywordEndpoint* pKeywordEndpoint = nullptr;
    // How often a parameters-changed event that stays signalled after a push
    // (a manual-reset event nobody resets) is looked at again, and pushed for
    // at most; the object's worker uses kParamsRecheckMs.
    DWORD paramsRecheckMs = kParamsRecheckMs;
};

// The thread procedure; its argument is the DetectionWorkerContext.
DWORD WINAPI DetectionWorkerProc(LPVOID pContext);

} // namespace orv::detection
