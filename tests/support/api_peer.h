// White-box access to what an API object keeps to itself: its components and
// their fields, for the tests that arrange or inspect that state directly.
#pragma once

#include <windows.h>

#include "api/orv_wov_api.h"

namespace orv::test {

class ApiPeer
{
public:
    // The object's kernel objects.
    static orv::unique_handle& ObjectMutex(COrvWovApi& api) { return api.m_ObjectLock.m_hObjectMutex; }
    static orv::unique_handle& ArmingMutex(COrvWovApi& api) { return api.m_ArmingMutex.m_hArmingMutex; }
    static orv::unique_handle& KeywordEvent(COrvWovApi& api) { return api.m_hKeywordEvent; }
    static orv::unique_handle& StopEvent(COrvWovApi& api) { return api.m_hStopEvent; }
    static orv::unique_handle& ParamsChangedEvent(COrvWovApi& api) { return api.m_hParamsChangedEvent; }
    static orv::unique_handle& WorkerThread(COrvWovApi& api) { return api.m_hWorkerThread; }

    // The keyword endpoint.
    static orv::detection::KeywordEndpoint& Endpoint(COrvWovApi& api) { return api.m_KeywordEndpoint; }
    static std::unique_ptr<CKeywordDetector>& KeywordDetector(COrvWovApi& api)
    {
        return api.m_KeywordEndpoint.m_pKeywordDetector;
    }
    static orv::unique_cotaskmem_string& KwsEndpointId(COrvWovApi& api)
    {
        return api.m_KeywordEndpoint.m_pwszKwsEndpointId;
    }
    static GUID& AdapterClsid(COrvWovApi& api) { return api.m_KeywordEndpoint.m_AdapterClsid; }
    static ULONG& KeywordIdCount(COrvWovApi& api) { return api.m_KeywordEndpoint.m_nKeywordIds; }
    static orv::unique_cotaskmem_ptr<KEYWORDID>& KeywordIds(COrvWovApi& api)
    {
        return api.m_KeywordEndpoint.m_pKeywordIds;
    }
    static ULONG& LangIdCount(COrvWovApi& api) { return api.m_KeywordEndpoint.m_nLangIds; }
    static orv::unique_cotaskmem_ptr<LANGID>& LangIds(COrvWovApi& api) { return api.m_KeywordEndpoint.m_pLangIds; }
    static Microsoft::WRL::ComPtr<IMFMediaType>& AdapterMediaType(COrvWovApi& api)
    {
        return api.m_KeywordEndpoint.m_pAdapterMediaType;
    }
    static eKwsProvider& KwsProvider(COrvWovApi& api) { return api.m_KeywordEndpoint.m_eKwsProvider; }

    // The client event lists.
    static const orv::HandleList& StatusEventHandles(COrvWovApi& api)
    {
        return api.m_ClientEvents.m_StatusEventHandles;
    }
    static const orv::HandleList& KeywordEventHandles(COrvWovApi& api)
    {
        return api.m_ClientEvents.m_KeywordEventHandles;
    }

    static orv::ClientEventRegistry& ClientEvents(COrvWovApi& api) { return api.m_ClientEvents; }

    // The detection worker, started as set-up starts it.
    static bool StartWorker(COrvWovApi& api) { return api.StartWorkerThread(); }

    // The speech stream.
    static std::unique_ptr<CSpeechStream>& SpeechStream(COrvWovApi& api) { return api.m_pSpeechStream; }

    // The keyword recorder, as a started recording leaves it: the library
    // (which the recorder frees at the stop) and its exports.
    static void SetRecording(COrvWovApi& api, HMODULE hLibrary, PFN_StopCaptureRAW16kStream pfnStop,
                             PFN_GetCaptureBuf pfnGetBuf)
    {
        orv::settings::KeywordRecorder& r = api.m_Recorder;
        r.m_hCaptureLib.reset(hLibrary);
        r.m_pfnStopCaptureRAW16kStream = pfnStop;
        r.m_pfnGetCaptureBuf = pfnGetBuf;
        r.m_fRecording = 1;
    }
};

} // namespace orv::test
