// The control side of the call gate (infra.cpp), behind the control API.
#pragma once

#include "vcodec/vcodec.h"

namespace vcodec {

LONG LiveObjects() noexcept;

UINT32 CallCount() noexcept;
HRESULT GetCall(UINT32 index, VcCall* call) noexcept;
UINT32 CountCalls(const char* iface, const char* method) noexcept;
void ClearCalls() noexcept;

HRESULT InjectFault(const char* iface, const char* method, UINT32 nth, HRESULT hr) noexcept;
HRESULT BlockCalls(const char* iface, const char* method) noexcept;
HRESULT UnblockCalls(const char* iface, const char* method) noexcept;
HRESULT WaitUntilBlocked(const char* iface, const char* method, DWORD timeoutMs) noexcept;
void ClearFaults() noexcept;

} // namespace vcodec
