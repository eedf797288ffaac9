// The log of kernel-streaming requests.
#pragma once

#include "vcodec/vcodec.h"

#include <string>

namespace vcodec {

// Appends one request; valueIn is the value buffer as it came in (copied before
// the request ran), valueOut the buffer after it.
void LogKsRequest(const std::wstring& deviceId, const void* property, ULONG cbProperty, const void* valueIn,
                  const void* valueOut, ULONG cbValue, ULONG cbReturned, HRESULT hr) noexcept;
UINT32 KsLogCount() noexcept;
HRESULT KsLogGet(UINT32 index, VcKsRequest* request) noexcept;
void KsLogClear() noexcept;

} // namespace vcodec
