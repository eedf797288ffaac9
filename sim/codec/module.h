// The module of OrvVirtualCodec.dll as the rest of the virtual codec sees it.
#pragma once

#include <windows.h>

namespace vcodec {

HMODULE ModuleHandle() noexcept;

// Keeps the DLL loaded for the rest of the process; every thread of the
// virtual codec calls it before it starts.
void PinModule() noexcept;

} // namespace vcodec
