// Creating the keyword adapter of the driver package from the CLSID that the
// keyword detector reported.
#pragma once

#include <windows.h>

#include "platform/keyword_adapter.h"

class COrvWovApi;

// Creates a fresh adapter from the object's adapter CLSID, initialises it and
// hands out its public interface and, where asked for, the private ones (one
// reference each). On failure every out-pointer given is null.
HRESULT CreateKeywordAdapter(COrvWovApi* pApi, IKeywordDetectorOemAdapter** ppAdapter,
                             IOrvKwsAdapterSettings** ppSettings,
                             IOrvKwsAdapterSettings2** ppSettings2 = nullptr);
