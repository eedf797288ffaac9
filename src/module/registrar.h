// Self-registration: an interpreter of the module's registry scripts (the
// REGISTRY resources) and the registration of the type library.
//
// Script language, as far as the module's scripts use it:
//   script  := { root '{' keys '}' }
//   root    := HKCR | HKCU | HKLM | HKU (or the long HKEY_ names)
//   key     := [ForceRemove | NoRemove | Delete] [val] name ['=' type 'data'] ['{' keys '}']
//   type    := s (string) | d (32-bit number)
// "%NAME%" is replaced (names compared without regard to case) before the
// text is read, "%%" stands for "%", and a quote inside quoted data is
// written twice.
#pragma once

#include <windows.h>

#include <string>

namespace orv::module {

struct Replacement
{
    const wchar_t* name;
    const wchar_t* value;
};

// Registers (true) or unregisters a script text. A root of HKCR means
// HKLM\Software\Classes, or HKCU\Software\Classes under per-user
// registration: never the merged view itself. The whole text is read before
// the registry is touched, so a malformed script changes nothing.
HRESULT RunRegistryScript(const std::wstring& text, bool fRegister, bool fPerUser, const Replacement* replacements,
                          size_t nReplacements);

// Runs the REGISTRY resource `id` of the module with the caller's replacements,
// then APPID, Module and Module_Raw.
HRESULT UpdateRegistryFromResource(UINT id, bool fRegister, const Replacement* replacements,
                                   size_t nReplacements) noexcept;

// The module's full path with every single quote doubled, for a script.
HRESULT ModulePathForScript(HMODULE hModule, std::wstring* pPath);

// Type library 1 of the module's own file, for everybody or for the user.
HRESULT RegisterTypeLibrary(bool fPerUser) noexcept;
HRESULT UnregisterTypeLibrary(bool fPerUser) noexcept;

} // namespace orv::module
