// The stream methods of IOrvWovApi: they forward to the object's speech stream
// and keyword detector, with the object lock around open and close.
#include "api/orv_wov_api.h"
#include "common/hresult.h"
#include "detection/keyword_detector.h"
#include "stream/speech_stream.h"
#include "trace/trace.h"

static_assert(sizeof(unsigned short) == sizeof(WCHAR), "the type library's strings are UTF-16");

STDMETHODIMP COrvWovApi::OpenBufferedSpeechStream(void* hDataReady, OrvWaveFormatEx** ppFormat,
                                                  unsigned int* pMaxFramesToRead)
{
    ORV_TRACE_P(TRACE_FUNCTION, kApiUnit, 400, "OpenBufferedSpeechStream(%p)", hDataReady);
    if (LockObject() != 0)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 401, "OpenBufferedSpeechStream: object lock not obtained");
        return E_FAIL;
    }
    if (!m_pSpeechStream)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 402, "OpenBufferedSpeechStream: no speech stream");
        UnlockObject();
        return E_FAIL;
    }
    // The record of the type library starts with the 18 bytes of WAVEFORMATEX;
    // the block handed out is the 40-byte extensible format.
    const HRESULT hr = m_pSpeechStream->Open(m_pwszKwsEndpointId, hDataReady,
                                             reinterpret_cast<WAVEFORMATEX**>(ppFormat), pMaxFramesToRead);
    UnlockObject();
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 403, "OpenBufferedSpeechStream: 0x%08X", hr);
    return hr;
}

STDMETHODIMP COrvWovApi::CloseBufferedSpeechStream()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 410, "CloseBufferedSpeechStream");
    if (LockObject() != 0)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 411, "CloseBufferedSpeechStream: object lock not obtained");
        return E_FAIL;
    }
    if (!m_pSpeechStream)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 412, "CloseBufferedSpeechStream: no speech stream");
        UnlockObject();
        return E_FAIL;
    }
    const HRESULT hr = m_pSpeechStream->Close();
    UnlockObject();
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 413, "CloseBufferedSpeechStream: 0x%08X", hr);
    return hr;
}

// The per-packet methods take no lock: a client calls them only between its
// open and its close, one packet at a time.
STDMETHODIMP COrvWovApi::GetBuffer(unsigned char** ppData, unsigned int* pNumFramesToRead)
{
    if (!m_pSpeechStream)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 420, "GetBuffer: no speech stream");
        return E_FAIL;
    }
    return m_pSpeechStream->GetBuffer(ppData, pNumFramesToRead);
}

STDMETHODIMP COrvWovApi::ReleaseBuffer(unsigned int NumFramesRead)
{
    if (!m_pSpeechStream)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 421, "ReleaseBuffer: no speech stream");
        return E_FAIL;
    }
    return m_pSpeechStream->ReleaseBuffer(NumFramesRead);
}

STDMETHODIMP COrvWovApi::GetNextPacketSize(unsigned int* pNumFramesInNextPacket)
{
    if (!m_pSpeechStream)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 422, "GetNextPacketSize: no speech stream");
        return E_FAIL;
    }
    return m_pSpeechStream->GetNextPacketSize(pNumFramesInNextPacket);
}

STDMETHODIMP COrvWovApi::GetEndpointID(unsigned short** ppEndpointId)
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 430, "GetEndpointID");
    // Under the object lock: an endpoint notification may delete the detector
    // at any time otherwise.
    if (LockObject() != 0)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 431, "GetEndpointID: object lock not obtained");
        return E_FAIL;
    }
    const HRESULT hr = m_pKeywordDetector
                           ? m_pKeywordDetector->GetEndpointId(reinterpret_cast<LPWSTR*>(ppEndpointId))
                           : orv::E_NOT_FOUND;
    UnlockObject();
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 432, "GetEndpointID: 0x%08X", hr);
    return hr;
}
