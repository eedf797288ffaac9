// The keyword endpoint of an API object: the keyword detector bound to the
// keyword microphone, the endpoint's ID, the keyword adapter's CLSID and the
// adapter's capabilities. The refresh fills them and the endpoint reset
// empties them, both under the object lock, which every change of this state
// is made under; arming and the detector parameters go through the detector.
#pragma once

#include <windows.h>
#include <mfobjects.h>
#include <wrl/client.h>

#include <memory>

#include "OrvWovApi.h"
#include "common/object_lock.h"
#include "common/resource.h"
#include "common/white_box.h"
#include "detection/keyword_detector.h"
#include "platform/keyword_adapter.h"
#include "adapter/adapter.h"

namespace orv::detection {

class KeywordEndpoint
{
public:
    explicit KeywordEndpoint(ObjectLock& lock) noexcept : m_Lock(lock) {}
    ~KeywordEndpoint() { Clear(); }
    KeywordEndpoint(const KeywordEndpoint&) = delete;
    KeywordEndpoint& operator=(const KeywordEndpoint&) = delete;

    // Binds a new detector and reads what the endpoint needs from it and from
    // the adapter, then hands the driver hKeywordEvent, which it signals on a
    // detection. The caller holds the object lock and no detector exists. A
    // failure forgets everything the refresh had stored.
    HRESULT RefreshKwsEndpoint(HANDLE hKeywordEvent);
    // Forgets the keyword endpoint: neither disarms the detector nor takes the
    // keyword event back. The caller holds the object lock.
    void ResetKwsEndpoint();

    // Arming, under the object lock that the caller holds, with a detector
    // present. The adapter that LoadPatternAndArm creates stays with the
    // caller, which releases it after the unlock; hKeywordEvent is the event
    // the refresh handed the driver, handed to it again with the arming.
    HRESULT Disarm();
    HRESULT LoadPatternAndArm(adapter::AdapterInstance& adapter, HANDLE hKeywordEvent);

    // The push of the adapter's Cortana parameters after another process
    // announced a change; takes the object lock itself.
    HRESULT ApplyCortanaDetectorParams();
    // The detector parameters that a settings change brings with it, taken
    // from the adapter instance that made the change; the object lock is
    // taken around the detector only. The setting itself has succeeded: the
    // results are for the trace.
    HRESULT PushCortanaParams(IOrvKwsAdapterSettings& settings);
    HRESULT PushAutoLogonParam(IOrvKwsAdapterSettings& settings);

    // A fresh adapter from the CLSID that the last refresh read.
    HRESULT CreateAdapter(adapter::AdapterInstance& adapter, bool withSettings2);

    CKeywordDetector* KeywordDetector() const noexcept { return m_pKeywordDetector.get(); }
    LPCWSTR KwsEndpointId() const noexcept { return m_pwszKwsEndpointId.get(); }
    // Whether the device is the keyword endpoint; the caller holds the object lock.
    bool IsKwsEndpoint(LPCWSTR pwszDeviceId) const noexcept;
    // What the last refresh found, in one aligned 32-bit read: it needs no lock.
    eKwsProvider KwsProvider() const noexcept { return *static_cast<const volatile eKwsProvider*>(&m_eKwsProvider); }

private:
    friend class test::ApiPeer;

    struct CortanaParams
    {
        UINT32 first = 0;
        UINT32 second = 0;
        UINT32 third = 0;
    };
    enum class OnSingleFailure
    {
        Stop,
        SendThePair,
    };

    HRESULT RefreshSteps(adapter::AdapterInstance& adapter, HANDLE hKeywordEvent);
    HRESULT SendArmingParams(IOrvKwsAdapterSettings& settings);
    HRESULT PushChangedCortanaParams(adapter::AdapterInstance& adapter);
    HRESULT SendCortanaParams(const CortanaParams& params, USHORT singleFailed, USHORT pairFailed,
                              OnSingleFailure onSingleFailure);
    // The endpoint's fields emptied in the order of the reset, untraced.
    void Clear() noexcept;

    ObjectLock& m_Lock;
    std::unique_ptr<CKeywordDetector> m_pKeywordDetector;
    unique_cotaskmem_string m_pwszKwsEndpointId;
    GUID m_AdapterClsid = GUID_NULL;
    BOOL m_fSupportsUserModels = FALSE;
    ULONG m_nKeywordIds = 0;
    unique_cotaskmem_ptr<KEYWORDID> m_pKeywordIds;
    ULONG m_nLangIds = 0;
    unique_cotaskmem_ptr<LANGID> m_pLangIds;
    Microsoft::WRL::ComPtr<IMFMediaType> m_pAdapterMediaType;
    eKwsProvider m_eKwsProvider = eKwsProvider_Unknown;
};

} // namespace orv::detection
