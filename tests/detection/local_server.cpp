// A COM local server for the tests that prove the module starts none: a
// process that COM starts for a class (its command line names the CLSID)
// signals the event "Global\orv-test-local-server-started" at once, then
// serves a class object that refuses every creation, and ends after the first
// request or after 10 s.
//   detection_local_server {CLSID} [-Embedding]
// Exit codes: 0 served a request; 1 no request came; 2 bad arguments; 3 COM failed.
#include <windows.h>
#include <objbase.h>

#include "local_server.h"

namespace {

HANDLE g_requested = nullptr;

class RefusingFactory final : public IClassFactory
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown*, REFIID, void** ppv) override
    {
        if (ppv)
            *ppv = nullptr;
        ::SetEvent(g_requested);
        return E_NOINTERFACE;
    }
    STDMETHODIMP LockServer(BOOL) override { return S_OK; }
};

} // namespace

int wmain(int argc, wchar_t** argv)
{
    CLSID clsid;
    if (argc < 2 || FAILED(::CLSIDFromString(argv[1], &clsid)))
        return 2;
    HANDLE started = ::CreateEventW(nullptr, TRUE, FALSE, orv::test::kLocalServerStartedEvent);
    if (started)
        ::SetEvent(started);
    g_requested = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (FAILED(::CoInitializeEx(nullptr, COINIT_MULTITHREADED)))
        return 3;
    static RefusingFactory factory;
    DWORD cookie = 0;
    if (FAILED(::CoRegisterClassObject(clsid, &factory, CLSCTX_LOCAL_SERVER, REGCLS_MULTIPLEUSE, &cookie)))
        return 3;
    const bool served = ::WaitForSingleObject(g_requested, 10000) == WAIT_OBJECT_0;
    ::CoRevokeClassObject(cookie);
    ::CoUninitialize();
    return served ? 0 : 1;
}
