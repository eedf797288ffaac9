// Not yet built: set-up, release and the object lock.
#include "api/orv_wov_api.h"

COrvWovApi::COrvWovApi()
{
    m_fConstructed = ::InitializeCriticalSectionAndSpinCount(&m_csStatusEvents, 0) &&
                     ::InitializeCriticalSectionAndSpinCount(&m_csKeywordEvents, 0);
}
COrvWovApi::~COrvWovApi() {}
HRESULT COrvWovApi::FinalConstruct() { return E_NOTIMPL; }
void COrvWovApi::FinalRelease() {}
HRESULT COrvWovApi::InternalQueryInterface(REFIID, void** ppv)
{
    *ppv = nullptr;
    return E_NOINTERFACE;
}
DWORD COrvWovApi::LockObject() { return WAIT_FAILED; }
BOOL COrvWovApi::UnlockObject() { return TRUE; }
void COrvWovApi::ResetKwsEndpoint() {}
void COrvWovApi::StopWorkerThread() {}
void COrvWovApi::OnEndpointActivated() {}
void COrvWovApi::OnEndpointLost(LPCWSTR) {}
