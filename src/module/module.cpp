// The DLL entry, the application object, the module object with its object map,
// and the five exports.
#include "module/module.h"

#include <cstring>
#include <cwchar>

#include "OrvWovApi.h"
#include "module/class_factory.h"
#include "module/registrar.h"
#include "res/resource_ids.h"
#include "trace/trace.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace orv::module {

namespace {

HRESULT UpdateRegistryOrvWovApi(bool fRegister)
{
    return UpdateRegistryFromResource(IDR_ORVWOVAPI_CLASS, fRegister, nullptr, 0);
}

HRESULT CreateClassObjectOrvWovApi(IUnknown** ppFactory)
{
    return CreateCachedClassFactory(CreateOrvWovApiInstance, ppFactory);
}

void ObjectMainOrvWovApi(bool) {}

// Brackets registration with the system default locale, so that the type
// library registration does not depend on the installer thread's locale.
class SystemLocaleScope
{
public:
    SystemLocaleScope() noexcept : m_saved(::GetThreadLocale()) { ::SetThreadLocale(LOCALE_SYSTEM_DEFAULT); }
    ~SystemLocaleScope() { ::SetThreadLocale(m_saved); }
    SystemLocaleScope(const SystemLocaleScope&) = delete;
    SystemLocaleScope& operator=(const SystemLocaleScope&) = delete;

private:
    LCID m_saved;
};

// The application object: its start and end bracket the trace provider.
class COrvWovApiApp
{
public:
    BOOL InitInstance() noexcept
    {
        trace::TraceStart();
        ORV_TRACE(TRACE_FUNCTION, kModuleUnit, 10, "module start-up");
        return TRUE;
    }
    // The shut-down statement (module unit 11) is written by TraceStop itself,
    // the last statement before the provider goes.
    int ExitInstance() noexcept
    {
        trace::TraceStop();
        return 0;
    }
};

COrvWovApiApp g_App;

} // namespace

ObjectMapEntry g_ObjectMap[] = {
    {&CLSID_OrvWovApi, UpdateRegistryOrvWovApi, CreateClassObjectOrvWovApi, ObjectMainOrvWovApi, nullptr},
};
const size_t g_nObjectMapEntries = sizeof(g_ObjectMap) / sizeof(g_ObjectMap[0]);

COrvWovApiModule g_Module;

HMODULE ModuleHandle() noexcept
{
    return reinterpret_cast<HMODULE>(&__ImageBase);
}

COrvWovApiModule::COrvWovApiModule() noexcept
{
    m_fInitialized = ::InitializeCriticalSectionAndSpinCount(&m_csModuleLock, 0) != FALSE;
    m_libid = LIBID_OrvWovApiLib;
    for (size_t i = 0; i < g_nObjectMapEntries; ++i)
        g_ObjectMap[i].pfnObjectMain(true);
}

COrvWovApiModule::~COrvWovApiModule()
{
    Term();
    if (m_fInitialized)
        ::DeleteCriticalSection(&m_csModuleLock);
}

void COrvWovApiModule::Term() noexcept
{
    if (m_fTerminated)
        return;
    m_fTerminated = true;
    for (size_t i = 0; i < g_nObjectMapEntries; ++i) {
        ObjectMapEntry& entry = g_ObjectMap[i];
        if (entry.pCachedFactory) {
            entry.pCachedFactory->Release();
            entry.pCachedFactory = nullptr;
        }
        entry.pfnObjectMain(false);
    }
}

HRESULT COrvWovApiModule::GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (!m_fInitialized)
        return E_UNEXPECTED;
    for (size_t i = 0; i < g_nObjectMapEntries; ++i) {
        ObjectMapEntry& entry = g_ObjectMap[i];
        if (std::memcmp(entry.pclsid, &rclsid, sizeof(CLSID)) != 0)
            continue;
        auto cached = [&entry] {
            return static_cast<IUnknown*>(::InterlockedCompareExchangePointer(
                reinterpret_cast<void* volatile*>(&entry.pCachedFactory), nullptr, nullptr));
        };
        if (!cached()) {
            ::EnterCriticalSection(&m_csModuleLock);
            HRESULT hr = S_OK;
            if (!cached()) {
                IUnknown* factory = nullptr;
                hr = entry.pfnCreateClassObject(&factory);
                if (SUCCEEDED(hr))
                    ::InterlockedExchangePointer(reinterpret_cast<void* volatile*>(&entry.pCachedFactory), factory);
            }
            ::LeaveCriticalSection(&m_csModuleLock);
            if (FAILED(hr))
                return hr;
        }
        HRESULT hr = cached()->QueryInterface(riid, ppv);
        if (hr == S_OK && !*ppv)
            hr = CLASS_E_CLASSNOTAVAILABLE;
        return hr;
    }
    return CLASS_E_CLASSNOTAVAILABLE;
}

HRESULT COrvWovApiModule::CanUnloadNow() const noexcept
{
    // The module keeps no object of the class library's own COM support, so
    // only the lock count decides.
    return m_nLockCount == 0 ? S_OK : S_FALSE;
}

HRESULT COrvWovApiModule::RegisterServer() noexcept
{
    SystemLocaleScope locale;
    HRESULT hr = UpdateRegistryFromResource(IDR_ORVWOVAPI_MODULE, true, nullptr, 0);
    if (FAILED(hr))
        return hr;
    for (size_t i = 0; i < g_nObjectMapEntries; ++i) {
        hr = g_ObjectMap[i].pfnUpdateRegistry(true);
        if (FAILED(hr))
            return hr;
        // The class has no component categories to register.
    }
    return RegisterTypeLibrary(PerUserRegistration());
}

HRESULT COrvWovApiModule::UnregisterServer() noexcept
{
    SystemLocaleScope locale;
    for (size_t i = 0; i < g_nObjectMapEntries; ++i) {
        // The class has no component categories to unregister.
        HRESULT hr = g_ObjectMap[i].pfnUpdateRegistry(false);
        if (FAILED(hr))
            return hr;
    }
    HRESULT hr = UnregisterTypeLibrary(PerUserRegistration());
    if (FAILED(hr))
        return hr;
    return UpdateRegistryFromResource(IDR_ORVWOVAPI_MODULE, false, nullptr, 0);
}

HRESULT COrvWovApiModule::Install(BOOL bInstall, LPCWSTR pszCmdLine) noexcept
{
    // At most five characters, the terminator included: "user" and nothing more.
    if (pszCmdLine && _wcsnicmp(pszCmdLine, L"user", 5) == 0)
        SetPerUserRegistration();
    if (!bInstall)
        return UnregisterServer();
    const HRESULT hr = RegisterServer();
    if (FAILED(hr))
        UnregisterServer(); // its result is of no interest next to the registration failure
    return hr;
}

} // namespace orv::module

using orv::module::g_Module;

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD dwReason, LPVOID)
{
    switch (dwReason) {
    case DLL_PROCESS_ATTACH:
        if (!orv::module::g_App.InitInstance()) {
            orv::module::g_App.ExitInstance();
            return FALSE;
        }
        break;
    case DLL_PROCESS_DETACH:
        orv::module::g_App.ExitInstance();
        g_Module.Term();
        break;
    default:
        break;
    }
    return TRUE;
}

extern "C" HRESULT WINAPI DllGetClassObject(REFCLSID rclsid, REFIID riid, void** ppv)
{
    return g_Module.GetClassObject(rclsid, riid, ppv);
}

extern "C" HRESULT WINAPI DllCanUnloadNow()
{
    return g_Module.CanUnloadNow();
}

extern "C" HRESULT WINAPI DllRegisterServer()
{
    return g_Module.RegisterServer();
}

extern "C" HRESULT WINAPI DllUnregisterServer()
{
    return g_Module.UnregisterServer();
}

extern "C" HRESULT WINAPI DllInstall(BOOL bInstall, LPCWSTR pszCmdLine)
{
    return g_Module.Install(bInstall, pszCmdLine);
}
