#include "module/class_factory.h"

#include <new>

#include "api/orv_wov_api.h"
#include "module/com_object.h"
#include "module/module.h"

namespace orv::module {

namespace {

class CClassFactory final : public IClassFactory, public com::ZeroFilledAllocation
{
public:
    explicit CClassFactory(PFN_CreateInstance pfnCreateInstance) noexcept : m_pfnCreateInstance(pfnCreateInstance) {}

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IClassFactory)) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    // The cache holds the first reference, which does not lock the module; the
    // clients' references together hold one module lock.
    STDMETHODIMP_(ULONG) AddRef() override
    {
        const LONG count = ::InterlockedIncrement(&m_cRef);
        if (count == 2)
            g_Module.Lock();
        return static_cast<ULONG>(count);
    }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG count = ::InterlockedDecrement(&m_cRef);
        if (count == 0)
            delete this;
        else if (count == 1)
            g_Module.Unlock();
        return static_cast<ULONG>(count);
    }

    STDMETHODIMP CreateInstance(IUnknown* pUnkOuter, REFIID riid, void** ppvObject) override
    {
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        if (pUnkOuter && !IsEqualIID(riid, IID_IUnknown))
            return CLASS_E_NOAGGREGATION;
        return m_pfnCreateInstance(pUnkOuter, riid, ppvObject);
    }

    STDMETHODIMP LockServer(BOOL fLock) override
    {
        if (fLock)
            g_Module.Lock();
        else
            g_Module.Unlock();
        return S_OK;
    }

private:
    LONG m_cRef = 0;
    PFN_CreateInstance m_pfnCreateInstance;
};

} // namespace

HRESULT CreateCachedClassFactory(PFN_CreateInstance pfnCreateInstance, IUnknown** ppFactory) noexcept
{
    *ppFactory = nullptr;
    auto* factory = new (std::nothrow) CClassFactory(pfnCreateInstance);
    if (!factory)
        return E_OUTOFMEMORY;
    factory->AddRef();
    *ppFactory = factory;
    return S_OK;
}

HRESULT CreateOrvWovApiInstance(IUnknown* pUnkOuter, REFIID riid, void** ppv) noexcept
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    if (pUnkOuter)
        return com::AggObject<COrvWovApi>::CreateInstance(pUnkOuter, riid, ppv);
    return com::ComObject<COrvWovApi>::CreateInstance(riid, ppv);
}

} // namespace orv::module
