// Not yet built: user keyword training.
#include "api/orv_wov_api.h"

STDMETHODIMP COrvWovApi::GetCapabilities(eKwsProvider*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::VerifyUserKeyword(unsigned char*, long, int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GenerateUserKeywordModel(unsigned long, unsigned char**, long*, int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::DeleteUserKeywordModel() { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::IsTrainedUser(long*) { return E_NOTIMPL; }
