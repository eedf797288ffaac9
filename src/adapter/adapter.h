// The binding of the driver package's keyword adapter: a fresh instance for
// each operation, created from the CLSID that the keyword detector reported,
// and the empty model stream that its operations are given. It builds on
// nothing of the module's above common/, so that the detection path and the
// settings and training methods both use it from below.
#pragma once

#include <windows.h>
#include <objidl.h>
#include <wrl/client.h>

#include "common/object_lock.h"
#include "platform/keyword_adapter.h"

namespace orv::adapter {

// Keyword selector used with the adapter everywhere: keyword id 1, en-US.
inline constexpr KEYWORDID kKeywordId = KwHeyCortana;
inline constexpr LANGID kKeywordLangId = 0x0409;

// One adapter instance with the interfaces asked of it, released when it
// goes: the private interfaces before the adapter.
struct AdapterInstance
{
    Microsoft::WRL::ComPtr<IKeywordDetectorOemAdapter> adapter;
    Microsoft::WRL::ComPtr<IOrvKwsAdapterSettings> settings;
    Microsoft::WRL::ComPtr<IOrvKwsAdapterSettings2> settings2;
};

// Creates a fresh adapter from `clsid`, initialises it and hands out its public
// interface and, where asked for, the private ones (one reference each). The
// CLSID is read under `lock`, since a refresh on another thread may rewrite
// it; the lock is a mutex, so a caller that already holds it takes it once
// more. On failure every out-pointer given is null.
HRESULT CreateKeywordAdapter(ObjectLock& lock, const GUID& clsid, IKeywordDetectorOemAdapter** ppAdapter,
                             IOrvKwsAdapterSettings** ppSettings, IOrvKwsAdapterSettings2** ppSettings2 = nullptr);

// A new, empty in-memory stream standing for the model data of one adapter
// call; whatever the adapter writes there is dropped with it. Null when no
// memory can be had.
Microsoft::WRL::ComPtr<IStream> CreateModelStream() noexcept;

} // namespace orv::adapter
