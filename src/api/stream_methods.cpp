// The stream methods of IOrvWovApi: they forward to the object's speech stream
// and keyword detector, with the object lock around open and close.
#include "api/orv_wov_api.h"

#include "common/hresult.h"
#include "trace/trace.h"

static_assert(sizeof(unsigned short) == sizeof(WCHAR), "the type library's strings are UTF-16");

namespace {

// Open and close run under the object lock, which serialises them with the
// endpoint notifications and FinalRelease.
template <typename Operation>
HRESULT UnderObjectLock(orv::ObjectLock& objectLock, const std::unique_ptr<CSpeechStream>& stream, USHORT traceBase,
                        Operation operation)
{
    HRESULT hr = E_FAIL;
    {
        const orv::ObjectLockGuard lock(objectLock);
        if (!lock)
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, traceBase + 1, "stream method %d: object lock not obtained", traceBase);
        else if (stream)
            hr = operation(*stream);
        else
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, traceBase + 2, "stream method %d: no speech stream", traceBase);
    }
    ORV_TRACE_II(TRACE_FUNCTION, kApiUnit, traceBase + 3, "stream method %d: exit 0x%08X", traceBase, hr);
    return hr;
}

} // namespace

STDMETHODIMP COrvWovApi::OpenBufferedSpeechStream(void* hDataReady, OrvWaveFormatEx** ppFormat,
                                                  unsigned int* pMaxFramesToRead)
{
    ORV_TRACE_P(TRACE_FUNCTION, kApiUnit, 400, "OpenBufferedSpeechStream(%p): entry", hDataReady);
    // The endpoint is always the one keyword spotting was found on. The
    // record of the type library starts with the 18 bytes of WAVEFORMATEX;
    // the block handed out is the 40-byte extensible format.
    return UnderObjectLock(m_ObjectLock, m_pSpeechStream, 400, [&](CSpeechStream& stream) {
        return stream.Open(m_KeywordEndpoint.KwsEndpointId(), hDataReady, reinterpret_cast<WAVEFORMATEX**>(ppFormat),
                           pMaxFramesToRead);
    });
}

STDMETHODIMP COrvWovApi::CloseBufferedSpeechStream()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 410, "CloseBufferedSpeechStream: entry");
    return UnderObjectLock(m_ObjectLock, m_pSpeechStream, 410, [](CSpeechStream& stream) { return stream.Close(); });
}

// The per-packet methods take no lock: a client calls them only between its
// open and its close, one packet at a time.
STDMETHODIMP COrvWovApi::GetBuffer(unsigned char** ppData, unsigned int* pNumFramesToRead)
{
    if (!m_pSpeechStream) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 420, "GetBuffer: no speech stream");
        return E_FAIL;
    }
    return m_pSpeechStream->GetBuffer(ppData, pNumFramesToRead);
}

STDMETHODIMP COrvWovApi::ReleaseBuffer(unsigned int NumFramesRead)
{
    if (!m_pSpeechStream) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 421, "ReleaseBuffer: no speech stream");
        return E_FAIL;
    }
    return m_pSpeechStream->ReleaseBuffer(NumFramesRead);
}

STDMETHODIMP COrvWovApi::GetNextPacketSize(unsigned int* pNumFramesInNextPacket)
{
    if (!m_pSpeechStream) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 422, "GetNextPacketSize: no speech stream");
        return E_FAIL;
    }
    return m_pSpeechStream->GetNextPacketSize(pNumFramesInNextPacket);
}

STDMETHODIMP COrvWovApi::GetEndpointID(unsigned short** ppEndpointId)
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 430, "GetEndpointID: entry");
    HRESULT hr;
    {
        // Under the object lock: an endpoint notification may delete the
        // detector at any time otherwise.
        const orv::ObjectLockGuard lock(m_ObjectLock);
        if (!lock) {
            ORV_TRACE(TRACE_ERROR, kApiUnit, 431, "GetEndpointID: object lock not obtained");
            hr = E_FAIL;
        } else {
            CKeywordDetector* detector = m_KeywordEndpoint.KeywordDetector();
            hr = detector ? detector->GetEndpointId(reinterpret_cast<LPWSTR*>(ppEndpointId)) : orv::E_NOT_FOUND;
        }
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 432, "GetEndpointID: exit 0x%08X", hr);
    return hr;
}
