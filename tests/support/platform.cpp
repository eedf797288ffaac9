#include "support/platform.h"

#include <objbase.h>

namespace orv::test {

bool RunningOnWine()
{
    static const bool wine = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
    }();
    return wine;
}

bool RegistrationExpected()
{
    wchar_t value[8] = {};
    return ::GetEnvironmentVariableW(L"ORV_TEST_EXPECT_REGISTERED", value, 8) > 0 && value[0] == L'1';
}

bool ClassRegistered(const CLSID& clsid, std::wstring* server)
{
    wchar_t text[40] = {};
    ::StringFromGUID2(clsid, text, 40);
    const std::wstring path = std::wstring(L"CLSID\\") + text + L"\\InprocServer32";
    HKEY key = nullptr;
    if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return false;
    wchar_t value[MAX_PATH * 2] = {};
    DWORD type = 0, size = sizeof(value) - sizeof(wchar_t);
    const bool found = ::RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(value), &size) ==
                           ERROR_SUCCESS &&
                       (type == REG_SZ || type == REG_EXPAND_SZ) && value[0] != 0;
    ::RegCloseKey(key);
    if (found && server)
        *server = value;
    return found;
}

bool ClassRegisteredTo(const CLSID& clsid, const wchar_t* fileName)
{
    std::wstring server;
    if (!ClassRegistered(clsid, &server))
        return false;
    const std::wstring name = server.substr(server.find_last_of(L"\\/") + 1);
    return ::lstrcmpiW(name.c_str(), fileName) == 0;
}

} // namespace orv::test
