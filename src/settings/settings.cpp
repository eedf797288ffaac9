// The keyword settings of IOrvWovSettings and IOrvWovSettings2.
#include "settings/settings.h"

#include "adapter/adapter.h"
#include "trace/trace.h"

namespace orv::settings {

using adapter::AdapterInstance;

void ReArmIfSupported(IOrvWovApi& api) noexcept
{
    long fSupported = 0;
    const HRESULT hr = api.IsKwsSupported(&fSupported);
    if (FAILED(hr)) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, 500, "re-arm: IsKwsSupported failed 0x%08X", hr);
        return;
    }
    if (!fSupported) {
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
HRESULT Forward(const MethodContext& context, const MethodTrace& trace, bool withSettings2, Call call,
                FollowUp followUp) noexcept
{
    ORV_TRACE(TRACE_FUNCTION, kApiUnit, trace.Entry(), "settings method entry");
    AdapterInstance instance;
    HRESULT hr = context.endpoint.CreateAdapter(instance, withSettings2);
    if (FAILED(hr)) {
        ORV_TRACE_I(TRACE_ERROR, kApiUnit, trace.CreateFailed(), "CreateKeywordAdapter failed 0x%08X", hr);
    } else {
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
HRESULT Forward(const MethodContext& context, const MethodTrace& trace, bool withSettings2, Call call) noexcept
{
    return Forward(context, trace, withSettings2, call, [](AdapterInstance&) {});
}

// A getter: the client's pointer goes to the adapter unchanged; what the
// adapter left there is traced, also after a failure.
template <typename Call>
HRESULT ForwardGetter(const MethodContext& context, const MethodTrace& trace, long* pfEnable, Call call) noexcept
{
    return Forward(context, trace, false, [&](AdapterInstance& instance) {
        const HRESULT hr = call(*instance.settings.Get());
        if (pfEnable != nullptr)
            ORV_TRACE_I(TRACE_INFO, kApiUnit, trace.Value(), "value %d", *pfEnable);
        return hr;
    });
}

// A setter whose success re-arms the detector.
template <typename Call>
HRESULT ForwardReArming(const MethodContext& context, const MethodTrace& trace, bool withSettings2, Call call) noexcept
{
    return Forward(context, trace, withSettings2, call, [&](AdapterInstance&) { ReArmIfSupported(context.api); });
}

} // namespace

HRESULT SetDefaultKeywordEnable(const MethodContext& context, long fEnable, int* ErrorCode) noexcept
{
    return ForwardReArming(context, kSetDefaultKeywordEnable, false, [&](AdapterInstance& instance) {
        return instance.settings->SetKeywordEnable(KwsKeywordDefault, fEnable, ErrorCode);
    });
}

HRESULT GetDefaultKeywordEnable(const MethodContext& context, long* pfEnable) noexcept
{
    return ForwardGetter(context, kGetDefaultKeywordEnable, pfEnable, [&](IOrvKwsAdapterSettings& settings) {
        return settings.GetKeywordEnable(KwsKeywordDefault, pfEnable);
    });
}

HRESULT SetWakeupCortana(const MethodContext& context, long fEnable, int* ErrorCode) noexcept
{
    return Forward(
        context, kSetWakeupCortana, false,
        [&](AdapterInstance& instance) { return instance.settings->SetWakeupCortana(fEnable, ErrorCode); },
        [&](AdapterInstance& instance) { (void)context.endpoint.PushCortanaParams(*instance.settings.Get()); });
}

HRESULT GetWakeupCortana(const MethodContext& context, long* pfEnable) noexcept
{
    return ForwardGetter(context, kGetWakeupCortana, pfEnable,
                         [&](IOrvKwsAdapterSettings& settings) { return settings.GetWakeupCortana(pfEnable); });
}

HRESULT SetUserKeywordEnable(const MethodContext& context, long fEnable, int* ErrorCode) noexcept
{
    return ForwardReArming(context, kSetUserKeywordEnable, false, [&](AdapterInstance& instance) {
        return instance.settings->SetKeywordEnable(KwsKeywordUser, fEnable, ErrorCode);
    });
}

HRESULT GetUserKeywordEnable(const MethodContext& context, long* pfEnable) noexcept
{
    return ForwardGetter(context, kGetUserKeywordEnable, pfEnable, [&](IOrvKwsAdapterSettings& settings) {
        return settings.GetKeywordEnable(KwsKeywordUser, pfEnable);
    });
}

HRESULT SetAutoLogon(const MethodContext& context, long fEnable, int* ErrorCode) noexcept
{
    return Forward(
        context, kSetAutoLogon, false,
        [&](AdapterInstance& instance) { return instance.settings->SetAutoLogon(fEnable, ErrorCode); },
        [&](AdapterInstance& instance) { (void)context.endpoint.PushAutoLogonParam(*instance.settings.Get()); });
}

HRESULT GetAutoLogon(const MethodContext& context, long* pfEnable) noexcept
{
    return ForwardGetter(context, kGetAutoLogon, pfEnable,
                         [&](IOrvKwsAdapterSettings& settings) { return settings.GetAutoLogon(pfEnable); });
}

HRESULT GetKeywordEnableSettings(const MethodContext& context, unsigned int* DefaultKeywordEnableCount,
                                 unsigned int* UserKeywordEnableCount) noexcept
{
    const auto& trace = kGetKeywordEnableSettings;
    return Forward(context, trace, true, [&](AdapterInstance& instance) {
        UINT32 defaultCount = 0, userCount = 0;
        const HRESULT hr = instance.settings2->GetKeywordEnableSettings(&defaultCount, &userCount);
        if (SUCCEEDED(hr)) {
            ORV_TRACE_II(TRACE_INFO, kApiUnit, trace.Value(), "enabled keywords: default %d, user %d", defaultCount,
                         userCount);
            // Either count may be left out by the client.
            if (DefaultKeywordEnableCount != nullptr)
                *DefaultKeywordEnableCount = defaultCount;
            if (UserKeywordEnableCount != nullptr)
                *UserKeywordEnableCount = userCount;
        }
        return hr;
    });
}

HRESULT ResetKeywordEnableSettings(const MethodContext& context) noexcept
{
    return ForwardReArming(context, kResetKeywordEnableSettings, true,
                           [](AdapterInstance& instance) { return instance.settings2->ResetKeywordEnableSettings(); });
}

HRESULT SwitchDefaultKeyword(const MethodContext& context, unsigned int kwIndex) noexcept
{
    const auto& trace = kSwitchDefaultKeyword;
    BOOL fChanged = FALSE;
    return Forward(
        context, trace, true,
        [&](AdapterInstance& instance) {
            const HRESULT hr = instance.settings2->SwitchDefaultKeyword(kwIndex, &fChanged);
            if (SUCCEEDED(hr))
                ORV_TRACE_I(TRACE_INFO, kApiUnit, trace.Value(), "default keyword changed: %d", fChanged);
            return hr;
        },
        [&](AdapterInstance&) {
            if (fChanged)
                ReArmIfSupported(context.api);
        });
}

} // namespace orv::settings
