// Calls one registration export of a DLL in a process of its own (the per-user
// flag is process-wide and stays set).
//   dllinstall_helper DLL install|uninstall [SWITCH|-]   DllInstall(TRUE/FALSE, SWITCH or NULL)
//   dllinstall_helper DLL register|unregister [KEY]      DllRegisterServer / DllUnregisterServer;
//                                                        with KEY (below HKEY_CURRENT_USER), HKEY_CLASSES_ROOT
//                                                        is that key in this process, as Windows' merged view of
//                                                        the classes is HKCU\Software\Classes for a key planted
//                                                        there (RegOverridePredefKey)
// Exit code: 0 S_OK; 1 HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER); 3 any other
// result; 2 when the call could not be made.
#include <windows.h>

#include <cwchar>

int wmain(int argc, wchar_t** argv)
{
    if (argc < 3)
        return 2;
    HMODULE dll = ::LoadLibraryW(argv[1]);
    if (!dll)
        return 2;
    HRESULT hr = E_FAIL;
    const bool install = wcscmp(argv[2], L"install") == 0;
    if (install || wcscmp(argv[2], L"uninstall") == 0) {
        auto fn = reinterpret_cast<HRESULT(WINAPI*)(BOOL, LPCWSTR)>(
            reinterpret_cast<void*>(::GetProcAddress(dll, "DllInstall")));
        if (!fn)
            return 2;
        const wchar_t* cmd = (argc > 3 && wcscmp(argv[3], L"-") != 0) ? argv[3] : nullptr;
        hr = fn(install, cmd);
    } else {
        if (argc > 3) {
            HKEY root = nullptr;
            if (::RegCreateKeyExW(HKEY_CURRENT_USER, argv[3], 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &root,
                                  nullptr) != ERROR_SUCCESS ||
                ::RegOverridePredefKey(HKEY_CLASSES_ROOT, root) != ERROR_SUCCESS)
                return 2;
            ::RegCloseKey(root);
        }
        auto fn = reinterpret_cast<HRESULT(WINAPI*)()>(reinterpret_cast<void*>(
            ::GetProcAddress(dll, wcscmp(argv[2], L"register") == 0 ? "DllRegisterServer" : "DllUnregisterServer")));
        if (!fn)
            return 2;
        hr = fn();
    }
    if (hr == S_OK)
        return 0;
    return hr == HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER) ? 1 : 3;
}
