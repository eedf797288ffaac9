// Stands in for OrvWovApi.dll in the tests of `wovctl register --dll NAME`:
// its registration exports change nothing and answer ORV_PROBE_RESULT, by
// which a test tells which of two files of one name wovctl loaded.
#include <windows.h>

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllRegisterServer()
{
    return ORV_PROBE_RESULT;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    return ORV_PROBE_RESULT;
}

extern "C" __declspec(dllexport) HRESULT STDAPICALLTYPE DllInstall(BOOL, LPCWSTR)
{
    return ORV_PROBE_RESULT;
}
