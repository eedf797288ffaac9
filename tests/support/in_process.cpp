#include "support/in_process.h"

#include <objbase.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "OrvWovApi.h"
#include "support/test_files.h"
#include "vcodec/vcodec.h"

namespace orv::test {

namespace {

// REGCLS_AGILE (combaseapi.h), which mingw-w64 does not declare.
constexpr DWORD kRegclsAgile = 0x10;

using GetClassObjectFn = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);

// OrvWovApi.dll beside the program, loaded once for the process.
HRESULT ProductClassFactory(IClassFactory** factory)
{
    static std::once_flag once;
    static GetClassObjectFn getClassObject = nullptr;
    static HRESULT loaded = E_UNEXPECTED;
    std::call_once(once, [] {
        HMODULE dll = ::LoadLibraryW(BesideTestProgram(L"OrvWovApi.dll").c_str());
        if (!dll) {
            loaded = HRESULT_FROM_WIN32(::GetLastError());
            return;
        }
        getClassObject =
            reinterpret_cast<GetClassObjectFn>(reinterpret_cast<void*>(::GetProcAddress(dll, "DllGetClassObject")));
        loaded = getClassObject ? S_OK : HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    });
    if (FAILED(loaded))
        return loaded;
    return getClassObject(CLSID_OrvWovApi, IID_IClassFactory, reinterpret_cast<void**>(factory));
}

// The class object the process registers for CLSID_OrvWovApi: one static
// object, whose every call goes to the DLL's own factory.
class ForwardingFactory final : public IClassFactory
{
public:
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override
    {
        IClassFactory* factory = nullptr;
        const HRESULT hr = ProductClassFactory(&factory);
        if (FAILED(hr)) {
            if (ppv)
                *ppv = nullptr;
            return hr;
        }
        const HRESULT created = factory->CreateInstance(outer, riid, ppv);
        factory->Release();
        return created;
    }
    STDMETHODIMP LockServer(BOOL lock) override
    {
        IClassFactory* factory = nullptr;
        HRESULT hr = ProductClassFactory(&factory);
        if (SUCCEEDED(hr)) {
            hr = factory->LockServer(lock);
            factory->Release();
        }
        return hr;
    }
};

ForwardingFactory g_factory;

// The multithreaded apartment's registration lives on a thread of its own,
// which keeps the apartment alive while it lasts.
struct MtaHolder
{
    HANDLE ready = nullptr;
    HANDLE stop = nullptr;
    HANDLE thread = nullptr;
    HRESULT result = E_FAIL;
};

DWORD WINAPI HoldMta(void* param)
{
    auto* holder = static_cast<MtaHolder*>(param);
    const HRESULT init = ::CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    DWORD cookie = 0;
    HRESULT hr = init;
    if (SUCCEEDED(init))
        hr = ::CoRegisterClassObject(CLSID_OrvWovApi, &g_factory, CLSCTX_INPROC_SERVER,
                                     REGCLS_MULTIPLEUSE | kRegclsAgile, &cookie);
    holder->result = hr;
    const HANDLE stop = holder->stop;
    ::SetEvent(holder->ready);
    if (SUCCEEDED(hr)) {
        ::WaitForSingleObject(stop, INFINITE);
        ::CoRevokeClassObject(cookie);
    }
    if (SUCCEEDED(init))
        ::CoUninitialize();
    return 0;
}

struct StaRegistration
{
    DWORD thread;
    DWORD cookie;
};

std::mutex g_lock; // guards everything below
MtaHolder g_mta;
bool g_mtaInstalled = false;
std::vector<StaRegistration> g_sta;

bool InSingleThreadedApartment()
{
    APTTYPE type;
    APTTYPEQUALIFIER qualifier;
    return SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA);
}

HRESULT StartMta()
{
    g_mta.ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_mta.stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_mta.ready || !g_mta.stop)
        return HRESULT_FROM_WIN32(::GetLastError());
    g_mta.thread = ::CreateThread(nullptr, 0, &HoldMta, &g_mta, 0, nullptr);
    if (!g_mta.thread)
        return HRESULT_FROM_WIN32(::GetLastError());
    ::WaitForSingleObject(g_mta.ready, INFINITE);
    return g_mta.result;
}

void StopMta()
{
    if (g_mta.thread) {
        ::SetEvent(g_mta.stop);
        ::WaitForSingleObject(g_mta.thread, INFINITE);
        ::CloseHandle(g_mta.thread);
    }
    for (HANDLE h : {g_mta.ready, g_mta.stop})
        if (h)
            ::CloseHandle(h);
    g_mta = MtaHolder{};
}

} // namespace

HRESULT InstallInProcess()
{
    std::lock_guard hold(g_lock);
    if (!InSingleThreadedApartment()) {
        if (g_mtaInstalled)
            return S_FALSE;
        HRESULT hr = ::VcInstallInProcess();
        if (FAILED(hr))
            return hr;
        hr = StartMta();
        if (FAILED(hr)) {
            StopMta();
            ::VcRemoveInProcess();
            return hr;
        }
        g_mtaInstalled = true;
        return S_OK;
    }
    const DWORD self = ::GetCurrentThreadId();
    if (std::any_of(g_sta.begin(), g_sta.end(), [self](const StaRegistration& r) { return r.thread == self; }))
        return S_FALSE;
    HRESULT hr = ::VcInstallInProcess();
    if (FAILED(hr))
        return hr;
    DWORD cookie = 0;
    hr = ::CoRegisterClassObject(CLSID_OrvWovApi, &g_factory, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie);
    if (FAILED(hr)) {
        ::VcRemoveInProcess();
        return hr;
    }
    g_sta.push_back({self, cookie});
    return S_OK;
}

HRESULT RemoveInProcess()
{
    std::lock_guard hold(g_lock);
    if (!InSingleThreadedApartment()) {
        if (!g_mtaInstalled)
            return S_FALSE;
        StopMta();
        g_mtaInstalled = false;
        return ::VcRemoveInProcess();
    }
    const DWORD self = ::GetCurrentThreadId();
    auto it = std::find_if(g_sta.begin(), g_sta.end(), [self](const StaRegistration& r) { return r.thread == self; });
    if (it == g_sta.end())
        return S_FALSE;
    ::CoRevokeClassObject(it->cookie);
    g_sta.erase(it);
    return ::VcRemoveInProcess();
}

bool InstalledInProcess()
{
    std::lock_guard hold(g_lock);
    return g_mtaInstalled;
}

RegistryOnly::RegistryOnly() : m_removed(RemoveInProcess() == S_OK) {}

RegistryOnly::~RegistryOnly()
{
    if (m_removed)
        InstallInProcess();
}

SingleThreadedApartment::SingleThreadedApartment()
    : m_hrInit(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)), m_hr(m_hrInit)
{
    // Only a program that installed the classes for the process installs them
    // for its apartments too: the others test what the registry serves.
    if (SUCCEEDED(m_hrInit) && InstalledInProcess()) {
        const HRESULT hr = InstallInProcess();
        if (FAILED(hr))
            m_hr = hr;
    }
}

SingleThreadedApartment::~SingleThreadedApartment()
{
    if (SUCCEEDED(m_hrInit)) {
        if (InstalledInProcess())
            RemoveInProcess();
        ::CoUninitialize();
    }
}

} // namespace orv::test
