// Creating the keyword adapter.
#include "adapter/adapter.h"

#include <shlwapi.h>

#include "common/hresult.h"
#include "trace/trace.h"

using Microsoft::WRL::ComPtr;

namespace orv::adapter {

namespace {
// The mode the module always initialises the adapter in.
constexpr UINT32 kAdapterInitializeMode = 1;
} // namespace

HRESULT CreateKeywordAdapter(ObjectLock& lock, const GUID& clsid, IKeywordDetectorOemAdapter** ppAdapter,
                             IOrvKwsAdapterSettings** ppSettings, IOrvKwsAdapterSettings2** ppSettings2)
{
    if (!ppAdapter)
        return E_INVALIDARG;
    *ppAdapter = nullptr;
    if (ppSettings)
        *ppSettings = nullptr;
    if (ppSettings2)
        *ppSettings2 = nullptr;

    GUID adapterClsid = GUID_NULL;
    {
        // Without the lock there is no CLSID to create: E_FAIL, as for any lock
        // not obtained, rather than the answer to creating GUID_NULL, which would
        // read as an adapter that is not registered.
        const ObjectLockGuard guard(lock);
        if (!guard) {
            ORV_TRACE(TRACE_ERROR, kApiUnit, 904, "keyword adapter: object lock not obtained");
            return E_FAIL;
        }
        adapterClsid = clsid;
    }
    ComPtr<IKeywordDetectorOemAdapter> adapter;
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 900, "creating the keyword adapter failed: %!HRESULT!",
                             ::CoCreateInstance(adapterClsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&adapter)));
    ComPtr<IOrvKwsAdapterSettings> settings;
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 901, "the adapter has no IOrvKwsAdapterSettings: %!HRESULT!",
                             adapter.As(&settings));
    ComPtr<IOrvKwsAdapterSettings2> settings2;
    if (ppSettings2)
        ORV_RETURN_IF_FAILED_MSG(kApiUnit, 902, "the adapter has no IOrvKwsAdapterSettings2: %!HRESULT!",
                                 adapter.As(&settings2));
    const HRESULT hr = settings->Initialize(kAdapterInitializeMode);
    ORV_RETURN_IF_FAILED_MSG(kApiUnit, 903, "initialising the keyword adapter failed: %!HRESULT!", hr);
    *ppAdapter = adapter.Detach();
    if (ppSettings)
        *ppSettings = settings.Detach();
    if (ppSettings2)
        *ppSettings2 = settings2.Detach();
    return hr;
}

ComPtr<IStream> CreateModelStream() noexcept
{
    // Takes over the one reference the function hands out: mingw-w64's
    // ComPtr::Attach would add a second one.
    ComPtr<IStream> stream;
    *stream.ReleaseAndGetAddressOf() = ::SHCreateMemStream(nullptr, 0);
    return stream;
}

} // namespace orv::adapter
