// The module object of OrvWovApi.dll: the lock count, the module lock, the
// object map with its cached class factories, and self-registration.
#pragma once

#include <windows.h>
#include <unknwn.h>

namespace orv::module {

// One entry of the object map.
struct ObjectMapEntry
{
    const CLSID* pclsid;
    // Runs the class's registry script, to register (true) or unregister.
    HRESULT (*pfnUpdateRegistry)(bool fRegister);
    // Creates the class factory; its one reference goes to the cache.
    HRESULT (*pfnCreateClassObject)(IUnknown** ppFactory);
    // Called when the module object is constructed (true) and at module
    // termination (false).
    void (*pfnObjectMain)(bool fStarting);
    IUnknown* pCachedFactory;
};

class COrvWovApiModule
{
public:
    COrvWovApiModule() noexcept;
    ~COrvWovApiModule();
    COrvWovApiModule(const COrvWovApiModule&) = delete;
    COrvWovApiModule& operator=(const COrvWovApiModule&) = delete;

    LONG Lock() noexcept { return ::InterlockedIncrement(&m_nLockCount); }
    LONG Unlock() noexcept { return ::InterlockedDecrement(&m_nLockCount); }
    LONG GetLockCount() const noexcept { return m_nLockCount; }

    bool IsInitialized() const noexcept { return m_fInitialized; }
    const GUID& Libid() const noexcept { return m_libid; }
    bool PerUserRegistration() const noexcept { return m_fPerUser != 0; }
    void SetPerUserRegistration() noexcept { ::InterlockedExchange(&m_fPerUser, 1); }

    HRESULT GetClassObject(REFCLSID rclsid, REFIID riid, void** ppv) noexcept;
    HRESULT CanUnloadNow() const noexcept;
    HRESULT RegisterServer() noexcept;
    HRESULT UnregisterServer() noexcept;
    HRESULT Install(BOOL bInstall, LPCWSTR pszCmdLine) noexcept;

    // Releases the cached class factories and calls the per-class hooks; run
    // once at process detach.
    void Term() noexcept;

private:
    LONG m_nLockCount = 0;
    CRITICAL_SECTION m_csModuleLock{};
    bool m_fInitialized = false;
    bool m_fTerminated = false;
    GUID m_libid{};
    LONG m_fPerUser = 0;
};

extern COrvWovApiModule g_Module;

// The object map and its size (module.cpp).
extern ObjectMapEntry g_ObjectMap[];
extern const size_t g_nObjectMapEntries;

// The module's own handle, for its file name and resources.
HMODULE ModuleHandle() noexcept;

} // namespace orv::module
