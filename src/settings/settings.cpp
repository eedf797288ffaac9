// The keyword settings of IOrvWovSettings and IOrvWovSettings2: each method
// forwards to one operation of a fresh keyword adapter and, on success only,
// brings the detector in line with the new setting.
#include "settings/adapter.h"
#include "settings/adapter_instance.h"

#include "detection/keyword_detector.h"
#include "trace/trace.h"

namespace orv::settings {

HRESULT AdapterInstance::Create(COrvWovApi& api, bool withSettings2) noexcept
{
    return CreateKeywordAdapter(&api, adapter.GetAddressOf(), settings.GetAddressOf(),
                                withSettings2 ? settings2.GetAddressOf() : nullptr);
}

void ReArmIfSupported(COrvWovApi& api) noexcept
{
    long fSupported = 0;
    const HRESULT hr = api.IsKwsSupported(&fSupported);
    if (FAILED(hr))
    {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 500, "re-arm: IsKwsSupported failed 0x%08X", hr);
        return;
    }
    if (!fSupported)
    {
        ORV_TRACE(TRACE_INFO, kApiUnit, 501, "re-arm: keyword spotting not supported, not armed");
        return;
    }
    const HRESULT hrArm = api.ArmKeywordSpotter();
    if (FAILED(hrArm))
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 502, "re-arm: ArmKeywordSpotter failed 0x%08X", hrArm);
}

namespace {

// The message numbers of one method: each method owns a block of eight.
struct MethodTrace
{
    USHORT base;
    USHORT Entry() const { return base; }
    USHORT CreateFailed() const { return base + 1; }
    USHORT CallFailed() const { return base + 2; }
    USHORT Value() const { return base + 3; }
    USHORT Exit() const { return base + 7; }
};

constexpr MethodTrace kSetDefaultKeywordEnable{510};
constexpr MethodTrace kGetDefaultKeywordEnable{518};
constexpr MethodTrace kSetWakeupCortana{526};
constexpr MethodTrace kGetWakeupCortana{534};
constexpr MethodTrace kSetUserKeywordEnable{542};
constexpr MethodTrace kGetUserKeywordEnable{550};
constexpr MethodTrace kSetAutoLogon{558};
constexpr MethodTrace kGetAutoLogon{566};
constexpr MethodTrace kGetKeywordEnableSettings{574};
constexpr MethodTrace kResetKeywordEnableSettings{582};
constexpr MethodTrace kSwitchDefaultKeyword{590};

// The frame every settings method shares: create the adapter, forward, run the
// follow-up on success only, trace, release.
template <typename Call, typename FollowUp>
HRESULT Forward(COrvWovApi& api, const MethodTrace& trace, bool withSettings2, Call call, FollowUp followUp) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, trace.Entry(), "settings method entry");
    AdapterInstance instance;
    HRESULT hr = instance.Create(api, withSettings2);
    if (FAILED(hr))
    {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, trace.CreateFailed(), "CreateKeywordAdapter failed 0x%08X", hr);
    }
    else
    {
        hr = call(instance);
        if (FAILED(hr))
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, trace.CallFailed(), "adapter operation failed 0x%08X", hr);
        else
            followUp(instance);
    }
    ORV_TRACE_I(TRACE_FUNCTION, kApiUnit, trace.Exit(), "settings method result 0x%08X", hr);
    return hr;
}

template <typename Call>
HRESULT Forward(COrvWovApi& api, const MethodTrace& trace, bool withSettings2, Call call) noexcept
{
    return Forward(api, trace, withSettings2, call, [](AdapterInstance&) {});
}

// A getter: the client's pointer goes to the adapter unchanged; what the
// adapter left there is traced, also after a failure.
template <typename Call>
HRESULT ForwardGetter(COrvWovApi& api, const MethodTrace& trace, long* pfEnable, Call call) noexcept
{
    return Forward(api, trace, false, [&](AdapterInstance& instance) {
        const HRESULT hr = call(*instance.settings.Get());
        if (pfEnable != nullptr)
            ORV_TRACE_I(TRACE_INFO, kApiUnit, trace.Value(), "value %d", *pfEnable);
        return hr;
    });
}

// A setter whose success re-arms the detector.
template <typename Call>
HRESULT ForwardReArming(COrvWovApi& api, const MethodTrace& trace, bool withSettings2, Call call) noexcept
{
    return Forward(api, trace, withSettings2, call, [&](AdapterInstance&) { ReArmIfSupported(api); });
}

// Pushes the adapter's wake-up-Cortana parameters into detector properties 9
// and 10, on the instance that took the setting.
void ApplyCortanaParams(COrvWovApi& api, IOrvKwsAdapterSettings& settings) noexcept
{
    UINT32 first = 0, second = 0, third = 0;
    const HRESULT hr = settings.GetCortanaDetectorParams(&first, &second, &third);
    if (FAILED(hr))
    {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 503, "GetCortanaDetectorParams failed 0x%08X", hr);
        return;
    }
    if (api.LockObject() != WAIT_OBJECT_0)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 504, "Cortana parameters: object lock not obtained");
        return;
    }
    if (api.m_pKeywordDetector != nullptr)
    {
        // The pair still goes out when the single value failed: each property
        // stands on its own in the driver.
        const HRESULT hrSingle = api.m_pKeywordDetector->SetCortanaParam(first);
        if (FAILED(hrSingle))
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 505, "SetCortanaParam failed 0x%08X", hrSingle);
        const HRESULT hrPair = api.m_pKeywordDetector->SetCortanaParamPair(second, third);
        if (FAILED(hrPair))
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 506, "SetCortanaParamPair failed 0x%08X", hrPair);
    }
    api.UnlockObject();
}

// Pushes the second auto-logon parameter into detector property 8; the first
// one has no property.
void ApplyAutoLogonParam(COrvWovApi& api, IOrvKwsAdapterSettings& settings) noexcept
{
    UINT32 first = 0, second = 0;
    const HRESULT hr = settings.GetAutoLogonDetectorParams(&first, &second);
    if (FAILED(hr))
    {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 507, "GetAutoLogonDetectorParams failed 0x%08X", hr);
        return;
    }
    if (api.LockObject() != WAIT_OBJECT_0)
    {
        ORV_TRACE(TRACE_ERROR, kApiUnit, 508, "auto-logon parameter: object lock not obtained");
        return;
    }
    if (api.m_pKeywordDetector != nullptr)
    {
        const HRESULT hrSet = api.m_pKeywordDetector->SetAutoLogonParam(second);
        if (FAILED(hrSet))
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 509, "SetAutoLogonParam failed 0x%08X", hrSet);
    }
    api.UnlockObject();
}

} // namespace
} // namespace orv::settings

using orv::settings::AdapterInstance;

STDMETHODIMP COrvWovApi::SetDefaultKeywordEnable(long fEnable, int* ErrorCode)
{
    return orv::settings::ForwardReArming(*this, orv::settings::kSetDefaultKeywordEnable, false,
                                          [&](AdapterInstance& instance) {
                                              return instance.settings->SetKeywordEnable(KwsKeywordDefault,
                                                                                         fEnable, ErrorCode);
                                          });
}

STDMETHODIMP COrvWovApi::GetDefaultKeywordEnable(long* pfEnable)
{
    return orv::settings::ForwardGetter(*this, orv::settings::kGetDefaultKeywordEnable, pfEnable,
                                        [&](IOrvKwsAdapterSettings& settings) {
                                            return settings.GetKeywordEnable(KwsKeywordDefault, pfEnable);
                                        });
}

STDMETHODIMP COrvWovApi::SetWakeupCortana(long fEnable, int* ErrorCode)
{
    return orv::settings::Forward(
        *this, orv::settings::kSetWakeupCortana, false,
        [&](AdapterInstance& instance) { return instance.settings->SetWakeupCortana(fEnable, ErrorCode); },
        [&](AdapterInstance& instance) { orv::settings::ApplyCortanaParams(*this, *instance.settings.Get()); });
}

STDMETHODIMP COrvWovApi::GetWakeupCortana(long* pfEnable)
{
    return orv::settings::ForwardGetter(*this, orv::settings::kGetWakeupCortana, pfEnable,
                                        [&](IOrvKwsAdapterSettings& settings) {
                                            return settings.GetWakeupCortana(pfEnable);
                                        });
}

STDMETHODIMP COrvWovApi::SetUserKeywordEnable(long fEnable, int* ErrorCode)
{
    return orv::settings::ForwardReArming(*this, orv::settings::kSetUserKeywordEnable, false,
                                          [&](AdapterInstance& instance) {
                                              return instance.settings->SetKeywordEnable(KwsKeywordUser, fEnable,
                                                                                         ErrorCode);
                                          });
}

STDMETHODIMP COrvWovApi::GetUserKeywordEnable(long* pfEnable)
{
    return orv::settings::ForwardGetter(*this, orv::settings::kGetUserKeywordEnable, pfEnable,
                                        [&](IOrvKwsAdapterSettings& settings) {
                                            return settings.GetKeywordEnable(KwsKeywordUser, pfEnable);
                                        });
}

STDMETHODIMP COrvWovApi::SetAutoLogon(long fEnable, int* ErrorCode)
{
    return orv::settings::Forward(
        *this, orv::settings::kSetAutoLogon, false,
        [&](AdapterInstance& instance) { return instance.settings->SetAutoLogon(fEnable, ErrorCode); },
        [&](AdapterInstance& instance) { orv::settings::ApplyAutoLogonParam(*this, *instance.settings.Get()); });
}

STDMETHODIMP COrvWovApi::GetAutoLogon(long* pfEnable)
{
    return orv::settings::ForwardGetter(*this, orv::settings::kGetAutoLogon, pfEnable,
                                        [&](IOrvKwsAdapterSettings& settings) {
                                            return settings.GetAutoLogon(pfEnable);
                                        });
}

STDMETHODIMP COrvWovApi::GetKeywordEnableSettings(unsigned int* DefaultKeywordEnableCount,
                                                  unsigned int* UserKeywordEnableCount)
{
    const auto& trace = orv::settings::kGetKeywordEnableSettings;
    return orv::settings::Forward(*this, trace, true, [&](AdapterInstance& instance) {
        UINT32 defaultCount = 0, userCount = 0;
        const HRESULT hr = instance.settings2->GetKeywordEnableSettings(&defaultCount, &userCount);
        if (SUCCEEDED(hr))
        {
            ORV_TRACE_II(TRACE_INFO, kApiUnit, trace.Value(), "enabled keywords: default %d, user %d",
                         defaultCount, userCount);
            // Either count may be left out by the client.
            if (DefaultKeywordEnableCount != nullptr)
                *DefaultKeywordEnableCount = defaultCount;
            if (UserKeywordEnableCount != nullptr)
                *UserKeywordEnableCount = userCount;
        }
        return hr;
    });
}

STDMETHODIMP COrvWovApi::ResetKeywordEnableSettings()
{
    return orv::settings::ForwardReArming(*this, orv::settings::kResetKeywordEnableSettings, true,
                                          [](AdapterInstance& instance) {
                                              return instance.settings2->ResetKeywordEnableSettings();
                                          });
}

STDMETHODIMP COrvWovApi::SwitchDefaultKeyword(unsigned int kwIndex)
{
    const auto& trace = orv::settings::kSwitchDefaultKeyword;
    BOOL fChanged = FALSE;
    return orv::settings::Forward(
        *this, trace, true,
        [&](AdapterInstance& instance) {
            const HRESULT hr = instance.settings2->SwitchDefaultKeyword(kwIndex, &fChanged);
            if (SUCCEEDED(hr))
                ORV_TRACE_I(TRACE_INFO, kApiUnit, trace.Value(), "default keyword changed: %d", fChanged);
            return hr;
        },
        [&](AdapterInstance&) {
            if (fChanged)
                orv::settings::ReArmIfSupported(*this);
        });
}
