// The cached class factory of the object map, and the creator of COrvWovApi
// instances that it calls.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace orv::module {

// Creates an instance: a plain one without an outer object, an aggregated one
// otherwise (then riid is IID_IUnknown).
typedef HRESULT (*PFN_CreateInstance)(IUnknown* pUnkOuter, REFIID riid, void** ppv);

// A new class factory over the creator, with one reference, which belongs to
// the module's cache and does not lock the module.
HRESULT CreateCachedClassFactory(PFN_CreateInstance pfnCreateInstance, IUnknown** ppFactory) noexcept;

HRESULT CreateOrvWovApiInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept;

} // namespace orv::module
