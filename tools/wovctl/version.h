// wovctl --version: its own version and that of the OrvWovApi.dll it uses.
#pragma once

#include <string>

namespace orv::wovctl {

// Two lines (no newline after the second): wovctl's version, then the version and path of the OrvWovApi.dll
// that COM creates the object from (the one HKEY_CLASSES_ROOT names), read
// from the DLL's own version resource. When the class is not registered the
// second line says so, and names the DLL beside wovctl.exe with its version.
std::string VersionText();

// "1.0.0.10" from a file's fixed version information, or in parentheses why
// there is none ("(file not found)").
std::string FileVersion(const std::wstring& path);

} // namespace orv::wovctl
