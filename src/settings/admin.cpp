// Not yet built: the administrator check.
#include "api/orv_wov_api.h"

STDMETHODIMP COrvWovApi::CheckCurrentProcessAccessToken(long*) { return E_NOTIMPL; }
