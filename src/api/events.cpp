// Not yet built: client event registration and the endpoint notifications.
#include "api/orv_wov_api.h"

STDMETHODIMP COrvWovApi::RegisterDeviecStatusChangeEvent(void*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::UnregisterDeviecStatusChangeEvent(void*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::RegisterKeywordDetectedEvent(void*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::UnregisterKeywordDetectedEvent(void*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::OnDeviceStateChanged(LPCWSTR, DWORD) { return S_OK; }
STDMETHODIMP COrvWovApi::OnDeviceAdded(LPCWSTR) { return S_OK; }
STDMETHODIMP COrvWovApi::OnDeviceRemoved(LPCWSTR) { return S_OK; }
STDMETHODIMP COrvWovApi::OnDefaultDeviceChanged(EDataFlow, ERole, LPCWSTR) { return S_OK; }
STDMETHODIMP COrvWovApi::OnPropertyValueChanged(LPCWSTR, const PROPERTYKEY) { return S_OK; }
void COrvWovApi::SignalStatusEvents() {}
