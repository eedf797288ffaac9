// Not yet built: the keyword settings.
#include "api/orv_wov_api.h"

STDMETHODIMP COrvWovApi::SetDefaultKeywordEnable(long, int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GetDefaultKeywordEnable(long*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::SetWakeupCortana(long, int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GetWakeupCortana(long*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::SetUserKeywordEnable(long, int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GetUserKeywordEnable(long*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::SetAutoLogon(long, int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GetAutoLogon(long*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GetKeywordEnableSettings(unsigned int*, unsigned int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::ResetKeywordEnableSettings() { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::SwitchDefaultKeyword(unsigned int) { return E_NOTIMPL; }
