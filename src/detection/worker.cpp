// Not yet built: the detection worker.
#include "api/orv_wov_api.h"

DWORD WINAPI COrvWovApi::DetectionWorkerProc(LPVOID pApi)
{
    auto* api = static_cast<COrvWovApi*>(pApi);
    ::WaitForSingleObject(api->m_hStopEvent, INFINITE);
    return 0;
}
HRESULT COrvWovApi::ApplyCortanaDetectorParams() { return E_NOTIMPL; }
