// The support check and arming of IOrvWovApi.
#include "api/orv_wov_api.h"

#include "common/hresult.h"
#include "trace/trace.h"

STDMETHODIMP COrvWovApi::IsKwsSupported(long* pfSupported)
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 240, "IsKwsSupported: entry");
    HRESULT hr = S_OK;
    long fSupported = 0;
    if (!pfSupported) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 241, "IsKwsSupported: null pointer");
        hr = E_INVALIDARG;
    } else {
        const orv::ObjectLockGuard lock(m_ObjectLock);
        if (!lock) {
            // The answer is not written: the client's value stays as it was.
            ORV_TRACE(TRACE_ERROR, kApiUnit, 242, "IsKwsSupported: object lock not obtained");
            hr = E_FAIL;
        } else {
            // Without a detector every check looks for the keyword endpoint again.
            *pfSupported = 0;
            if (m_KeywordEndpoint.KeywordDetector() || SUCCEEDED(RefreshKwsEndpoint()))
                *pfSupported = 1;
            fSupported = *pfSupported;
        }
    }
    ORV_TRACE_II(TRACE_FUNCTION, kApiUnit, 243, "IsKwsSupported: exit %!HRESULT!, supported %d", hr, fSupported);
    return hr;
}

STDMETHODIMP COrvWovApi::ArmKeywordSpotter()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 250, "ArmKeywordSpotter: entry");
    HRESULT hr;
    {
        // Keeps another process's disarm and arming out of this one's, for as
        // long as the mutex's wait allows.
        const orv::detection::ArmingMutex::Hold mutex = m_ArmingMutex.Acquire();
        hr = ArmKeywordDetector(FALSE);
        if (FAILED(hr)) {
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 252, "disarming failed: %!HRESULT!", hr);
        } else {
            hr = ArmKeywordDetector(TRUE);
            if (FAILED(hr))
                ORV_TRACE_I(TRACE_ERROR, kApiUnit, 253, "arming failed: %!HRESULT!", hr);
        }
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 254, "ArmKeywordSpotter: exit %!HRESULT!", hr);
    return hr;
}

// One half of arming under the object lock, which other users of the lock may
// take between the two halves.
HRESULT COrvWovApi::ArmKeywordDetector(BOOL fArm)
{
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 260, "ArmKeywordDetector(%d): entry", fArm);
    // The adapter of the arming goes after the unlock.
    orv::adapter::AdapterInstance adapter;
    HRESULT hr;
    {
        const orv::ObjectLockGuard lock(m_ObjectLock);
        if (!lock) {
            ORV_TRACE(TRACE_ERROR, kApiUnit, 261, "ArmKeywordDetector: object lock not obtained");
            hr = E_FAIL;
        } else if (!m_KeywordEndpoint.KeywordDetector()) {
            ORV_TRACE(TRACE_ERROR, kApiUnit, 262, "ArmKeywordDetector: no keyword detector");
            hr = E_FAIL;
        } else {
            hr =
                fArm ? m_KeywordEndpoint.LoadPatternAndArm(adapter, m_hKeywordEvent.get()) : m_KeywordEndpoint.Disarm();
        }
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 264, "ArmKeywordDetector: exit %!HRESULT!", hr);
    return hr;
}
