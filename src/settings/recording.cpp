// Not yet built: keyword recording.
#include "api/orv_wov_api.h"

STDMETHODIMP COrvWovApi::StartRecordingKeyword() { return E_NOTIMPL; }
STDMETHODIMP COrvWovApi::StopRecordingKeyword(unsigned char**, long*) { return E_NOTIMPL; }
void COrvWovApi::StopRecordingOnRelease() {}
