// One keyword adapter instance, created for one call of a settings or training
// method and released before the method returns.
#pragma once

#include <windows.h>
#include <wrl/client.h>

#include "api/orv_wov_api.h"
#include "platform/keyword_adapter.h"

namespace orv::settings {

// Keyword selector used with the adapter everywhere: keyword id 1, en-US.
inline constexpr KEYWORDID kKeywordId = KwHeyCortana;
inline constexpr LANGID kKeywordLangId = 0x0409;

struct AdapterInstance
{
    // Declared in the order of acquisition, so that the private interfaces are
    // released before the adapter.
    Microsoft::WRL::ComPtr<IKeywordDetectorOemAdapter> adapter;
    Microsoft::WRL::ComPtr<IOrvKwsAdapterSettings> settings;
    Microsoft::WRL::ComPtr<IOrvKwsAdapterSettings2> settings2;

    HRESULT Create(COrvWovApi& api, bool withSettings2) noexcept;
};

// The re-arm after a change of what the detector listens for: the object's own
// IsKwsSupported and, only with support, its ArmKeywordSpotter. Failures are
// traced; the caller's result never depends on them.
void ReArmIfSupported(COrvWovApi& api) noexcept;

} // namespace orv::settings
