// Not yet built: the stream methods of IOrvWovApi.
#include "api/orv_wov_api.h"

STDMETHODIMP COrvWovApi::OpenBufferedSpeechStream(void*, OrvWaveFormatEx**, unsigned int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::CloseBufferedSpeechStream() { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GetBuffer(unsigned char**, unsigned int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::ReleaseBuffer(unsigned int) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GetNextPacketSize(unsigned int*) { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::GetEndpointID(unsigned short**) { return E_NOTIMPL; }
