#include "version.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "orv_version.h"
#include "wov_client.h"

namespace orv::wovctl {
namespace {

constexpr wchar_t kClassServerKey[] = L"CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}\\InprocServer32";

// The DLL COM loads for the class (a REG_EXPAND_SZ path comes expanded); empty
// when none is registered.
std::wstring RegisteredDll()
{
    DWORD size = 0;
    if (::RegGetValueW(HKEY_CLASSES_ROOT, kClassServerKey, nullptr, RRF_RT_REG_SZ, nullptr,
                       nullptr, &size) != ERROR_SUCCESS ||
        size < sizeof(wchar_t))
        return {};
    std::wstring path(size / sizeof(wchar_t), L'\0');
    if (::RegGetValueW(HKEY_CLASSES_ROOT, kClassServerKey, nullptr, RRF_RT_REG_SZ, nullptr,
                       path.data(), &size) != ERROR_SUCCESS)
        return {};
    path.resize(size / sizeof(wchar_t));
    while (!path.empty() && path.back() == L'\0')
        path.pop_back();
    return path;
}

std::wstring DllBesideWovctl()
{
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (n == 0 || n == MAX_PATH)
        return {};
    std::wstring path(self, n);
    return path.substr(0, path.find_last_of(L'\\') + 1) + L"OrvWovApi.dll";
}

// "1.0.0.10" from the file's fixed version information, or why there is none.
DllVersion ReadFileVersion(const std::wstring& path)
{
    DllVersion v;
    v.path = orv::tools::Utf8(path.c_str());
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        const DWORD error = ::GetLastError();
        v.problem = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
                        ? "file not found"
                        : "no version resource, error " + std::to_string(error);
        return v;
    }
    std::vector<BYTE> block(size);
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixedSize = 0;
    if (!::GetFileVersionInfoW(path.c_str(), 0, size, block.data()) ||
        !::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixedSize) || !fixed ||
        fixedSize < sizeof(VS_FIXEDFILEINFO)) {
        v.problem = "unreadable version resource";
        return v;
    }
    char text[48];
    std::snprintf(text, sizeof(text), "%lu.%lu.%lu.%lu", fixed->dwFileVersionMS >> 16,
                  fixed->dwFileVersionMS & 0xFFFF, fixed->dwFileVersionLS >> 16, fixed->dwFileVersionLS & 0xFFFF);
    v.version = text;
    return v;
}

std::string Shown(const DllVersion& v)
{
    return (v.version.empty() ? "(" + v.problem + ")" : v.version) + " " + v.path;
}

} // namespace

std::string FileVersion(const std::wstring& path)
{
    const DllVersion v = ReadFileVersion(path);
    return v.version.empty() ? "(" + v.problem + ")" : v.version;
}

Versions ReadVersions()
{
    Versions v;
    v.wovctl = ORV_VERSION_STRING;
    const std::wstring registered = RegisteredDll();
    v.registered = !registered.empty();
    if (v.registered) {
        v.dll = ReadFileVersion(registered);
    } else {
        const std::wstring beside = DllBesideWovctl();
        if (!beside.empty())
            v.dll = ReadFileVersion(beside);
    }
    return v;
}

std::string VersionText(const Versions& v)
{
    std::string text = "wovctl " + v.wovctl + "\n";
    if (v.registered)
        return text + "OrvWovApi.dll " + Shown(v.dll);
    text += "OrvWovApi.dll: not registered";
    if (!v.dll.path.empty())
        text += "; beside wovctl: " + Shown(v.dll);
    return text;
}

std::string VersionText()
{
    return VersionText(ReadVersions());
}

} // namespace orv::wovctl
