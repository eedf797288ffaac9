// Not yet built: the keyword endpoint refresh, the support check and arming.
#include "api/orv_wov_api.h"

HRESULT COrvWovApi::RefreshKwsEndpoint() { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::IsKwsSupported(long*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::ArmKeywordSpotter() { return E_NOTIMPL; }
HRESULT COrvWovApi::ArmKeywordDetector(BOOL) { return E_NOTIMPL; }
