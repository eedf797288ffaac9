// The publisher of the named parameters-changed event, as the driver
// package's service creates it: auto-reset, so that each signal wakes each
// waiting detection worker once.
#include <windows.h>

#include "platform/components.h"
#include "vcodec/vcodec_components.h"

#include <mutex>

namespace {

std::mutex g_lock;
HANDLE g_event = nullptr;

} // namespace

VCAPI HRESULT VcCreateParamsChangedEvent(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (g_event)
        return S_OK;
    g_event = ::CreateEventW(nullptr, FALSE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME);
    return g_event ? S_OK : HRESULT_FROM_WIN32(::GetLastError());
}

// Another process may have created the event: then this one opens it to signal.
VCAPI HRESULT VcSignalParamsChangedEvent(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_event)
        g_event = ::OpenEventW(EVENT_MODIFY_STATE | SYNCHRONIZE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME);
    if (!g_event)
        return HRESULT_FROM_WIN32(::GetLastError());
    return ::SetEvent(g_event) ? S_OK : HRESULT_FROM_WIN32(::GetLastError());
}

VCAPI HRESULT VcCloseParamsChangedEvent(void)
{
    std::lock_guard<std::mutex> guard(g_lock);
    if (!g_event)
        return S_FALSE;
    ::CloseHandle(g_event);
    g_event = nullptr;
    return S_OK;
}
