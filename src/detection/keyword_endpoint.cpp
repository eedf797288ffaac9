// The keyword endpoint: its refresh and reset, arming, and the pushes of the
// adapter's detector parameters.
#include "detection/keyword_endpoint.h"

#include <cstring>

#include "common/device_id.h"
#include "common/hresult.h"
#include "trace/trace.h"

using Microsoft::WRL::ComPtr;

namespace orv::detection {

namespace {

constexpr KEYWORDSELECTOR kKeywordSelector = {adapter::kKeywordId, adapter::kKeywordLangId};

// The supported-pattern answer: a KSMULTIPLE_ITEM with room for one GUID.
constexpr ULONG kSupportedPatternsSize = 24;
constexpr size_t kFirstPatternTypeOffset = 8;

// The arming pattern buffer: Size and Count, then the adapter's pattern,
// padded with zeros to a multiple of 64 bytes.
constexpr UINT32 kPatternHeaderSize = 8;
constexpr UINT32 kPatternAlignment = 64;
// Above this size the 32-bit padding computation would wrap and the buffer
// come out too small.
constexpr UINT32 kMaxPatternSize = 0xFFFFFFFFu - (kPatternAlignment - 1);

eKwsProvider ProviderOfEngine(int engine)
{
    switch (engine) {
    case KwsEngineCyberon:
        return eKwsProvider_Cyberon;
    case KwsEngineSensory:
        return eKwsProvider_Sensory;
    default:
        return eKwsProvider_Unknown;
    }
}

// The size field of the adapter's pattern, checked against what the padding
// computation and the pattern's block can hold: its bytes are copied as the
// adapter counts them, however few. *pSize is the size judged: the size field,
// or the block's size when the block cannot even hold that field.
HRESULT CheckPatternSize(const SOUNDDETECTOR_PATTERNHEADER* pPattern, UINT32* pSize)
{
    *pSize = 0;
    if (!pPattern)
        return E_UNEXPECTED;
    // The size field and then size bytes are read from the adapter's block: a
    // block smaller than either would be read past its end.
    SIZE_T allocated = static_cast<SIZE_T>(-1);
    ComPtr<IMalloc> malloc;
    if (SUCCEEDED(::CoGetMalloc(1, &malloc)))
        allocated = malloc->GetSize(const_cast<SOUNDDETECTOR_PATTERNHEADER*>(pPattern));
    const bool fKnown = allocated != static_cast<SIZE_T>(-1);
    if (fKnown && allocated < sizeof(pPattern->Size)) {
        *pSize = static_cast<UINT32>(allocated);
        return E_INVALIDARG;
    }
    const UINT32 size = pPattern->Size;
    *pSize = size;
    if (size > kMaxPatternSize || (fKnown && allocated < size))
        return E_INVALIDARG;
    return S_OK;
}

// Whether the driver's supported-patterns answer names one whole pattern
// type: its first GUID is activated as the adapter's class, so the leftovers
// of a short answer or GUID_NULL must not be taken for one.
bool NamesOnePatternType(const BYTE (&patterns)[kSupportedPatternsSize], ULONG cbReturned, UINT32* pSize,
                         UINT32* pCount) noexcept
{
    std::memcpy(pSize, patterns, sizeof(UINT32));
    std::memcpy(pCount, patterns + sizeof(UINT32), sizeof(UINT32));
    GUID first;
    std::memcpy(&first, patterns + kFirstPatternTypeOffset, sizeof(GUID));
    return cbReturned >= kSupportedPatternsSize && *pSize >= kSupportedPatternsSize && *pCount >= 1 &&
           first != GUID_NULL;
}

} // namespace

// --- Refresh and reset -----------------------------------------------------------

HRESULT KeywordEndpoint::RefreshKwsEndpoint(HANDLE hKeywordEvent)
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 200, "RefreshKwsEndpoint: entry");
    // Every caller checks this; a second detector would replace the bound one
    // while the driver still holds the keyword event through it.
    if (m_pKeywordDetector) {
        ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 201, "RefreshKwsEndpoint: exit %!HRESULT!", S_OK);
        return S_OK;
    }
    HRESULT hr;
    {
        // The adapter goes after the reset that a failure brings.
        adapter::AdapterInstance adapter;
        hr = RefreshSteps(adapter, hKeywordEvent);
        if (FAILED(hr))
            ResetKwsEndpoint();
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 211, "RefreshKwsEndpoint: exit %!HRESULT!", hr);
    return hr;
}

HRESULT KeywordEndpoint::RefreshSteps(adapter::AdapterInstance& adapter, HANDLE hKeywordEvent)
{
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 202, "creating the keyword detector failed: %!HRESULT!",
                             CreateKeywordDetector(out_ptr(m_pKeywordDetector)));
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 203, "no keyword endpoint: %!HRESULT!",
                             m_pKeywordDetector->GetEndpointId(m_pwszKwsEndpointId.put()));
    BYTE patterns[kSupportedPatternsSize] = {};
    ULONG cbReturned = 0;
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 204, "reading the supported patterns failed: %!HRESULT!",
                             m_pKeywordDetector->GetSupportedPatterns(patterns, sizeof(patterns), &cbReturned));
    UINT32 size = 0, count = 0;
    if (!NamesOnePatternType(patterns, cbReturned, &size, &count)) {
        ORV_TRACE_III(TRACE_ERROR, kApiUnit, 235, "supported patterns refused: %u bytes returned, size %u, count %u",
                      cbReturned, size, count);
        return HRESULT_FROM_WIN32(ERROR_INVALID_DATA);
    }
    // The first pattern type is the adapter's CLSID.
    std::memcpy(&m_AdapterClsid, patterns + kFirstPatternTypeOffset, sizeof(GUID));
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 205, "refresh: no keyword adapter: %!HRESULT!", CreateAdapter(adapter, false));
    int engine = -1;
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 206, "GetEngineType failed: %!HRESULT!",
                             adapter.settings->GetEngineType(&engine));
    m_eKwsProvider = ProviderOfEngine(engine);
    ORV_TRACE_II(TRACE_INFO, kApiUnit, 207, "engine type %d, provider %d", engine, m_eKwsProvider);
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 208, "GetCapabilities failed: %!HRESULT!",
                             adapter.adapter->GetCapabilities(&m_fSupportsUserModels, m_pKeywordIds.put(),
                                                              &m_nKeywordIds, m_pLangIds.put(), &m_nLangIds,
                                                              m_pAdapterMediaType.ReleaseAndGetAddressOf()));
    ORV_TRACE_III(TRACE_INFO, kApiUnit, 209, "capabilities: user models %d, %u keywords, %u languages",
                  m_fSupportsUserModels, m_nKeywordIds, m_nLangIds);
    const HRESULT hr = m_pKeywordDetector->RegisterDetectionEvent(hKeywordEvent);
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 210, "handing the keyword event to the driver failed: %!HRESULT!", hr);
    return hr;
}

void KeywordEndpoint::ResetKwsEndpoint()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 70, "ResetKwsEndpoint entry");
    Clear();
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 71, "ResetKwsEndpoint exit");
}

void KeywordEndpoint::Clear() noexcept
{
    m_pKeywordDetector.reset();
    m_pKeywordIds.reset();
    m_pLangIds.reset();
    m_pAdapterMediaType.Reset();
    m_pwszKwsEndpointId.reset();
    m_nKeywordIds = 0;
    m_nLangIds = 0;
    m_AdapterClsid = GUID_NULL;
    m_eKwsProvider = eKwsProvider_Unknown;
}

bool KeywordEndpoint::IsKwsEndpoint(LPCWSTR pwszDeviceId) const noexcept
{
    return m_pKeywordDetector && m_pwszKwsEndpointId && pwszDeviceId &&
           SameDeviceId(pwszDeviceId, m_pwszKwsEndpointId.get());
}

HRESULT KeywordEndpoint::CreateAdapter(adapter::AdapterInstance& adapter, bool withSettings2)
{
    return adapter::CreateKeywordAdapter(m_Lock, m_AdapterClsid, adapter.adapter.ReleaseAndGetAddressOf(),
                                         adapter.settings.ReleaseAndGetAddressOf(),
                                         withSettings2 ? adapter.settings2.ReleaseAndGetAddressOf() : nullptr);
}

// --- Arming ----------------------------------------------------------------------

HRESULT KeywordEndpoint::Disarm()
{
    const HRESULT hr = m_pKeywordDetector->SetArmed(FALSE);
    if (FAILED(hr))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 263, "disarming the detector failed: %!HRESULT!", hr);
    return hr;
}

// The adapter's pattern and parameters, then the pattern, then the arming:
// the driver always has the parameters before the pattern it applies them to.
// The keyword event goes to the driver again right before the arming: the
// driver signals one event, and another API object's refresh, arming or
// release may have changed it since this object's refresh; the object whose
// arming is in force is the one that hears of its detection.
HRESULT KeywordEndpoint::LoadPatternAndArm(adapter::AdapterInstance& adapter, HANDLE hKeywordEvent)
{
    // Declared so that they go in the order pattern, buffer, stream.
    ComPtr<IStream> stream;
    unique_cotaskmem buffer;
    unique_cotaskmem_ptr<SOUNDDETECTOR_PATTERNHEADER> pattern;

    // The stream stands for the user model data; the adapter keeps its own.
    stream = adapter::CreateModelStream();
    ORV_RETURN_IF_NULL_ALLOC_MSG(kApiUnit, 220, "no memory for the model stream", stream);
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 221, "arming: no keyword adapter: %!HRESULT!", CreateAdapter(adapter, false));
    KEYWORDSELECTOR selector = kKeywordSelector;
    HRESULT hr = adapter.adapter->BuildArmingPatternData(stream.Get(), &selector, 1, pattern.put());
    if (hr == E_NOT_FOUND) {
        // Nothing to arm: the detector stays disarmed from the disarm before.
        ORV_TRACE(TRACE_INFO, kApiUnit, 222, "the adapter has no pattern to arm");
        return S_OK;
    }
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 223, "BuildArmingPatternData failed: %!HRESULT!", hr);
    UINT32 cbPattern = 0;
    hr = CheckPatternSize(pattern.get(), &cbPattern);
    if (FAILED(hr)) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 224, "the adapter's pattern size %u is refused", cbPattern);
        return hr;
    }

    ORV_RETURN_IF_FAILED(SendArmingParams(*adapter.settings.Get()));

    const UINT32 cbBuffer = ((cbPattern + kPatternAlignment - 1) & ~(kPatternAlignment - 1)) + kPatternHeaderSize;
    buffer.reset(::CoTaskMemAlloc(cbBuffer));
    ORV_RETURN_IF_NULL_ALLOC_MSG_I(kApiUnit, 232, "no memory for a pattern buffer of %u bytes", cbBuffer, buffer);
    auto* bytes = static_cast<BYTE*>(buffer.get());
    std::memset(bytes, 0, cbBuffer);
    const UINT32 header[2] = {cbBuffer, 1};
    std::memcpy(bytes, header, sizeof(header));
    std::memcpy(bytes + kPatternHeaderSize, pattern.get(), cbPattern);

    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 233, "SetPatterns failed: %!HRESULT!",
                             m_pKeywordDetector->SetPatterns(bytes, cbBuffer));
    // Armed without its event, the detector would hear the keyword for nobody.
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 239, "handing the keyword event to the driver at arming failed: %!HRESULT!",
                             m_pKeywordDetector->RegisterDetectionEvent(hKeywordEvent));
    hr = m_pKeywordDetector->SetArmed(TRUE);
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 234, "arming the detector failed: %!HRESULT!", hr);
    return hr;
}

// --- Detector parameters ---------------------------------------------------------

// The parameters an arming sends before its pattern. Any failure ends the
// arming: the pattern would be armed with parameters the driver did not take.
HRESULT KeywordEndpoint::SendArmingParams(IOrvKwsAdapterSettings& settings)
{
    CortanaParams cortana;
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 225, "GetCortanaDetectorParams failed: %!HRESULT!",
                             settings.GetCortanaDetectorParams(&cortana.first, &cortana.second, &cortana.third));
    ORV_TRACE_III(TRACE_INFO, kApiUnit, 226, "Cortana detector parameters %u %u %u", cortana.first, cortana.second,
                  cortana.third);
    ORV_RETURN_IF_FAILED(SendCortanaParams(cortana, 227, 228, OnSingleFailure::Stop));
    UINT32 autoLogon[2] = {};
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 229, "GetAutoLogonDetectorParams failed: %!HRESULT!",
                             settings.GetAutoLogonDetectorParams(&autoLogon[0], &autoLogon[1]));
    ORV_TRACE_II(TRACE_INFO, kApiUnit, 230, "auto-logon detector parameters %u %u", autoLogon[0], autoLogon[1]);
    // The first auto-logon value has no detector property.
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 231, "SetAutoLogonParam failed: %!HRESULT!",
                             m_pKeywordDetector->SetAutoLogonParam(autoLogon[1]));
    return S_OK;
}

// The one way the Cortana parameters reach the detector: the first value,
// then the pair. Where the push stands on its own, the pair still goes out
// when the first value was refused, since each property stands on its own in
// the driver; the result is then the pair's.
HRESULT KeywordEndpoint::SendCortanaParams(const CortanaParams& params, USHORT singleFailed, USHORT pairFailed,
                                           OnSingleFailure onSingleFailure)
{
    HRESULT hr = m_pKeywordDetector->SetCortanaParam(params.first);
    if (FAILED(hr)) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, singleFailed, "SetCortanaParam failed: %!HRESULT!", hr);
        if (onSingleFailure == OnSingleFailure::Stop)
            return hr;
    }
    hr = m_pKeywordDetector->SetCortanaParamPair(params.second, params.third);
    if (FAILED(hr))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, pairFailed, "SetCortanaParamPair failed: %!HRESULT!", hr);
    return hr;
}

HRESULT KeywordEndpoint::ApplyCortanaDetectorParams()
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, 310, "ApplyCortanaDetectorParams: entry");
    // Released after the exit statement.
    adapter::AdapterInstance adapter;
    HRESULT hr;
    {
        const ObjectLockGuard lock(m_Lock);
        if (!lock) {
            ORV_TRACE(TRACE_ERROR, kApiUnit, 311, "ApplyCortanaDetectorParams: object lock not obtained");
            hr = E_FAIL;
        } else {
            hr = PushChangedCortanaParams(adapter);
        }
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, 318, "ApplyCortanaDetectorParams: exit %!HRESULT!", hr);
    return hr;
}

HRESULT KeywordEndpoint::PushChangedCortanaParams(adapter::AdapterInstance& adapter)
{
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 312, "parameter push: no keyword adapter: %!HRESULT!",
                             CreateAdapter(adapter, false));
    CortanaParams params;
    const HRESULT hr = adapter.settings->GetCortanaDetectorParams(&params.first, &params.second, &params.third);
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 313, "GetCortanaDetectorParams failed: %!HRESULT!", hr);
    if (!m_pKeywordDetector) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 314, "parameter push: no keyword detector");
        return hr;
    }
    ORV_TRACE_III(TRACE_INFO, kApiUnit, 315, "Cortana detector parameters %u %u %u", params.first, params.second,
                  params.third);
    return SendCortanaParams(params, 316, 317, OnSingleFailure::SendThePair);
}

HRESULT KeywordEndpoint::PushCortanaParams(IOrvKwsAdapterSettings& settings)
{
    CortanaParams params;
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 503, "GetCortanaDetectorParams failed 0x%08X",
                             settings.GetCortanaDetectorParams(&params.first, &params.second, &params.third));
    const ObjectLockGuard lock(m_Lock);
    if (!lock) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 504, "Cortana parameters: object lock not obtained");
        return E_FAIL;
    }
    return m_pKeywordDetector ? SendCortanaParams(params, 505, 506, OnSingleFailure::SendThePair) : S_OK;
}

HRESULT KeywordEndpoint::PushAutoLogonParam(IOrvKwsAdapterSettings& settings)
{
    UINT32 first = 0, second = 0;
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 507, "GetAutoLogonDetectorParams failed 0x%08X",
                             settings.GetAutoLogonDetectorParams(&first, &second));
    const ObjectLockGuard lock(m_Lock);
    if (!lock) {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 508, "auto-logon parameter: object lock not obtained");
        return E_FAIL;
    }
    if (!m_pKeywordDetector)
        return S_OK;
    // The first value has no detector property.
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 509, "SetAutoLogonParam failed 0x%08X",
                             m_pKeywordDetector->SetAutoLogonParam(second));
    return S_OK;
}

} // namespace orv::detection
