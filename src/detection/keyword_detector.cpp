// The keyword detector property layer: binding to the keyword microphone and
// one kernel-streaming property request per operation.
#include "detection/keyword_detector.h"

#include <devicetopology.h>
#include <functiondiscoverykeys_devpkey.h>
#include <wrl/client.h>

#include <cstring>
#include <new>

#include "common/hresult.h"
#include "common/resource.h"
#include "detection/topology_walk.h"
#include "platform/ks_audio.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr UINT32 kFormFactorMicrophone = 4;
// The command word of the fixed control block; the driver defines its meaning
// and nothing of ours depends on it.
constexpr UINT32 kControlBlockCommand = 1;
constexpr UINT32 kControlBlockVersion = 101;

KSPROPERTY MakeProperty(const GUID& set, ULONG id, ULONG flags)
{
    KSPROPERTY property;
    std::memset(&property, 0, sizeof(property));
    property.Set = set;
    property.Id = id;
    property.Flags = flags;
    return property;
}

} // namespace

COrvaneKeywordDetector::COrvaneKeywordDetector() noexcept : m_DetectorCategory(KSNODETYPE_OrvKeywordDetector) {}

COrvaneKeywordDetector::~COrvaneKeywordDetector() = default;

HRESULT CreateKeywordDetector(CKeywordDetector** ppDetector)
{
    if (!ppDetector)
        return E_INVALIDARG;
    *ppDetector = nullptr;
    std::unique_ptr<COrvaneKeywordDetector> detector(new (std::nothrow) COrvaneKeywordDetector());
    if (!detector)
        return E_OUTOFMEMORY;
    const HRESULT hr = detector->LocateDetector();
    if (FAILED(hr))
        return hr;
    *ppDetector = detector.release();
    return hr;
}

// --- Binding ------------------------------------------------------------------

HRESULT COrvaneKeywordDetector::LocateDetector()
{
    ComPtr<IMMDeviceEnumerator> enumerator;
    ORV_RETURN_IF_FAILED(
        ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&enumerator)));
    ComPtr<IMMDeviceCollection> endpoints;
    ORV_RETURN_IF_FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &endpoints));
    UINT count = 0;
    HRESULT hr = endpoints->GetCount(&count);
    if (FAILED(hr))
        return hr;
    // The first qualifying endpoint in the system's order wins; a failure on
    // one endpoint only moves the search on to the next.
    for (UINT i = 0; i < count; ++i) {
        bool fTaken = false;
        hr = TryEndpoint(endpoints.Get(), i, &fTaken);
        if (fTaken)
            return S_OK;
    }
    return hr;
}

HRESULT COrvaneKeywordDetector::TryEndpoint(IMMDeviceCollection* pEndpoints, UINT index, bool* pfTaken)
{
    ComPtr<IMMDevice> device;
    ORV_RETURN_IF_FAILED(pEndpoints->Item(index, &device));
    orv::unique_cotaskmem_string id;
    ORV_RETURN_IF_FAILED(device->GetId(id.put()));
    ComPtr<IPropertyStore> store;
    ORV_RETURN_IF_FAILED(device->OpenPropertyStore(STGM_READ, &store));
    UINT32 formFactor;
    {
        orv::unique_propvariant value;
        HRESULT hr = store->GetValue(PKEY_AudioEndpoint_FormFactor, &value);
        if (FAILED(hr))
            return hr;
        formFactor = value.ulVal;
        if (formFactor != kFormFactorMicrophone)
            return hr;
    }

    ComPtr<CMyMMDeviceCollection> path;
    UINT32 filterDevice = 0, detectorPin = 0, kind = 0;
    HRESULT hr =
        WalkEndpointTopology(id.get(), &m_DetectorCategory, path.GetAddressOf(), &filterDevice, &detectorPin, &kind);
    if (FAILED(hr) || detectorPin == 0xFFFFFFFF)
        return hr;

    ComPtr<IMMDevice> filter;
    ORV_RETURN_IF_FAILED(path->Item(filterDevice, &filter));
    ComPtr<IKsControl> ks;
    ORV_RETURN_IF_FAILED(
        filter->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(ks.GetAddressOf())));
    // The probe carries the detector pin as it stands before binding, which is
    // 0xFFFFFFFF: the driver answers it for the filter as a whole.
    KSP_PIN probe;
    std::memset(&probe, 0, sizeof(probe));
    probe.Property = MakeProperty(KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET);
    probe.PinId = m_nDetectorPin;
    ULONGLONG timestamp = 0;
    ULONG returned = 0;
    ORV_RETURN_IF_FAILED(ks->KsProperty(&probe.Property, sizeof(probe), &timestamp, sizeof(timestamp), &returned));

    LARGE_INTEGER frequency;
    m_qpcFrequency = ::QueryPerformanceFrequency(&frequency) ? frequency.QuadPart : 0;
    m_pwszEndpointId = std::move(id);
    m_pDevicePath.Swap(path);
    m_nFilterDevice = filterDevice;
    m_nDetectorPin = detectorPin;
    m_eDetectorKind = kind;
    *pfTaken = true;
    return S_OK;
}

// --- Requests -----------------------------------------------------------------

HRESULT COrvaneKeywordDetector::GetKsControl(IKsControl** ppKs)
{
    if (!ppKs)
        return E_INVALIDARG;
    if (!m_pDevicePath)
        return orv::E_NOT_FOUND;
    ComPtr<IMMDevice> filter;
    ORV_RETURN_IF_FAILED(m_pDevicePath->Item(m_nFilterDevice, &filter));
    return filter->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(ppKs));
}

HRESULT COrvaneKeywordDetector::Send(KSPROPERTY* pProperty, ULONG cbProperty, void* pData, ULONG cbData,
                                     ULONG* pcbReturned)
{
    ComPtr<IKsControl> ks;
    ORV_RETURN_IF_FAILED(GetKsControl(&ks));
    ULONG returned = 0;
    const HRESULT hr = ks->KsProperty(pProperty, cbProperty, pData, cbData, &returned);
    if (pcbReturned)
        *pcbReturned = returned;
    return hr;
}

HRESULT COrvaneKeywordDetector::SoundProperty(ULONG id, ULONG flags, void* pData, ULONG cbData, ULONG* pcbReturned)
{
    const GUID& set = m_eDetectorKind == DetectorKindOrvane ? KSNODETYPE_OrvKeywordDetector : KSPROPSETID_SoundDetector;
    KSPROPERTY property = MakeProperty(set, id, flags);
    return Send(&property, sizeof(property), pData, cbData, pcbReturned);
}

HRESULT COrvaneKeywordDetector::PrivateProperty(ULONG id, ULONG flags, void* pData, ULONG cbData)
{
    KSPROPERTY property = MakeProperty(KSPROPSETID_OrvWovDetector, id, flags);
    return Send(&property, sizeof(property), pData, cbData, nullptr);
}

HRESULT COrvaneKeywordDetector::PrivatePinProperty(ULONG id, ULONG flags, void* pData, ULONG cbData)
{
    KSP_PIN property;
    std::memset(&property, 0, sizeof(property));
    property.Property = MakeProperty(KSPROPSETID_OrvWovDetector, id, flags);
    property.PinId = m_nDetectorPin;
    return Send(&property.Property, sizeof(property), pData, cbData, nullptr);
}

// --- Operations ---------------------------------------------------------------

HRESULT COrvaneKeywordDetector::GetEndpointId(LPWSTR* ppwszId)
{
    if (!ppwszId)
        return E_INVALIDARG;
    if (!m_pDevicePath)
        return orv::E_NOT_FOUND;
    ComPtr<IMMDevice> endpoint;
    ORV_RETURN_IF_FAILED(m_pDevicePath->Item(0, &endpoint));
    return endpoint->GetId(ppwszId);
}

HRESULT COrvaneKeywordDetector::WriteControlBlock()
{
    UINT32 block[3] = {kControlBlockCommand, kControlBlockVersion, 0};
    return PrivatePinProperty(KSPROPERTY_ORVWOV_CONTROL_BLOCK, KSPROPERTY_TYPE_SET, block, sizeof(block));
}

HRESULT COrvaneKeywordDetector::RegisterDetectionEvent(HANDLE hEvent)
{
    if (!hEvent)
        return E_INVALIDARG;
    HANDLE value = hEvent;
    return PrivatePinProperty(KSPROPERTY_ORVWOV_REGISTER_EVENT, KSPROPERTY_TYPE_SET, &value, sizeof(value));
}

HRESULT COrvaneKeywordDetector::UnregisterDetectionEvent(HANDLE hEvent)
{
    if (!hEvent)
        return E_INVALIDARG;
    HANDLE value = hEvent;
    return PrivatePinProperty(KSPROPERTY_ORVWOV_UNREGISTER_EVENT, KSPROPERTY_TYPE_SET, &value, sizeof(value));
}

HRESULT COrvaneKeywordDetector::GetTimestampAge(UINT32* pMs)
{
    if (m_qpcFrequency == 0)
        return E_FAIL;
    if (!pMs)
        return E_INVALIDARG;
    LONGLONG timestamp = 0;
    ORV_RETURN_IF_FAILED(
        PrivatePinProperty(KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET, &timestamp, sizeof(timestamp)));
    LARGE_INTEGER now;
    if (!::QueryPerformanceCounter(&now))
        return E_UNEXPECTED;
    // A time stamp in the future is refused even when it is less than a
    // millisecond ahead, and the product is taken in 128 bits: a driver's
    // stale or wild time stamp must give an error or the saturated age, never
    // an overflow.
    if (timestamp > now.QuadPart)
        return E_UNEXPECTED;
    const unsigned __int128 ms =
        static_cast<unsigned __int128>(static_cast<ULONGLONG>(now.QuadPart) - static_cast<ULONGLONG>(timestamp)) *
        1000 / static_cast<ULONGLONG>(m_qpcFrequency);
    *pMs = ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<UINT32>(ms);
    return S_OK;
}

HRESULT COrvaneKeywordDetector::GetSupportedPatterns(void* pBuffer, ULONG cbBuffer, ULONG* pcbReturned)
{
    return SoundProperty(KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, KSPROPERTY_TYPE_GET, pBuffer, cbBuffer,
                         pcbReturned);
}

HRESULT COrvaneKeywordDetector::SetPatterns(void* pData, ULONG cbData)
{
    return SoundProperty(KSPROPERTY_SOUNDDETECTOR_PATTERNS, KSPROPERTY_TYPE_SET, pData, cbData);
}

HRESULT COrvaneKeywordDetector::SetArmed(BOOL fArmed)
{
    BOOL value = fArmed;
    return SoundProperty(KSPROPERTY_SOUNDDETECTOR_ARMED, KSPROPERTY_TYPE_SET, &value, sizeof(value));
}

HRESULT COrvaneKeywordDetector::GetArmed(BOOL* pfArmed)
{
    if (!pfArmed)
        return E_INVALIDARG;
    return SoundProperty(KSPROPERTY_SOUNDDETECTOR_ARMED, KSPROPERTY_TYPE_GET, pfArmed, sizeof(*pfArmed));
}

HRESULT COrvaneKeywordDetector::SetAutoLogonParam(UINT32 value)
{
    return PrivateProperty(KSPROPERTY_ORVWOV_AUTOLOGON, KSPROPERTY_TYPE_SET, &value, sizeof(value));
}

HRESULT COrvaneKeywordDetector::GetAutoLogonParam(UINT32* pValue)
{
    if (!pValue)
        return E_INVALIDARG;
    return PrivateProperty(KSPROPERTY_ORVWOV_AUTOLOGON, KSPROPERTY_TYPE_GET, pValue, sizeof(*pValue));
}

HRESULT COrvaneKeywordDetector::SetCortanaParam(UINT32 value)
{
    return PrivateProperty(KSPROPERTY_ORVWOV_CORTANA, KSPROPERTY_TYPE_SET, &value, sizeof(value));
}

HRESULT COrvaneKeywordDetector::GetCortanaParam(UINT32* pValue)
{
    if (!pValue)
        return E_INVALIDARG;
    return PrivateProperty(KSPROPERTY_ORVWOV_CORTANA, KSPROPERTY_TYPE_GET, pValue, sizeof(*pValue));
}

HRESULT COrvaneKeywordDetector::SetCortanaParamPair(UINT32 first, UINT32 second)
{
    UINT32 values[2] = {first, second};
    return PrivateProperty(KSPROPERTY_ORVWOV_CORTANA_PAIR, KSPROPERTY_TYPE_SET, values, sizeof(values));
}

HRESULT COrvaneKeywordDetector::SendKsProperty(void* pProperty, ULONG cbProperty, void* pData, ULONG cbData,
                                               ULONG* pcbReturned)
{
    ComPtr<IKsControl> ks;
    ORV_RETURN_IF_FAILED(GetKsControl(&ks));
    return ks->KsProperty(static_cast<KSPROPERTY*>(pProperty), cbProperty, pData, cbData, pcbReturned);
}

HRESULT COrvaneKeywordDetector::GetDetectorKind(UINT32* pKind)
{
    if (!pKind)
        return E_INVALIDARG;
    *pKind = m_eDetectorKind;
    return S_OK;
}
