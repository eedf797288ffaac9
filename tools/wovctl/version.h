// wovctl --version: its own version and that of the OrvWovApi.dll it uses.
#pragma once

#include <string>

namespace orv::wovctl {

// A DLL's file and the version its version resource gives, or why none.
struct DllVersion
{
    std::string path;    // empty: wovctl's own path could not be read
    std::string version; // "1.0.0.10"; empty when `problem` says why there is none
    std::string problem; // "file not found", "no version resource, error 1813", ...
};

struct Versions
{
    std::string wovctl;
    // The OrvWovApi.dll COM creates the object from (the one
    // HKEY_CLASSES_ROOT names); when the class is not registered, the one
    // beside wovctl.exe.
    bool registered = false;
    DllVersion dll;
};

Versions ReadVersions();

// Two lines (no newline after the second): wovctl's version, then the version
// and path of the registered DLL, or that the class is not registered and the
// DLL beside wovctl.exe with its version.
std::string VersionText(const Versions& versions);
std::string VersionText();

// "1.0.0.10" from a file's fixed version information, or in parentheses why
// there is none ("(file not found)").
std::string FileVersion(const std::wstring& path);

} // namespace orv::wovctl
