#include "stream/property_store.h"

#include <objbase.h>
#include <cstring>

#include <cwchar>

#include "platform/components.h"

COrvPropertyStore::COrvPropertyStore()
{
    // A missing service is not reported here: GetValue and SetValue answer
    // E_FAIL for it.
    if (FAILED(::CoCreateInstance(CLSID_EndpointPropertyService, nullptr, CLSCTX_INPROC_SERVER,
                                  __uuidof(IEndpointPropertyService),
                                  reinterpret_cast<void**>(&m_pPropertyService))))
        m_pPropertyService = nullptr;
}

COrvPropertyStore::~COrvPropertyStore()
{
    if (m_pPropertyService)
        m_pPropertyService->Release();
    ::CoTaskMemFree(m_strEndpointId);
}

void* COrvPropertyStore::operator new(size_t cb, const std::nothrow_t&) noexcept
{
    return ::CoTaskMemAlloc(cb);
}

void COrvPropertyStore::operator delete(void* p) noexcept
{
    ::CoTaskMemFree(p);
}

HRESULT COrvPropertyStore::SetEndpointId(LPCWSTR pwszEndpointId)
{
    LPWSTR copy = nullptr;
    if (pwszEndpointId && *pwszEndpointId)
    {
        const size_t cb = (std::wcslen(pwszEndpointId) + 1) * sizeof(WCHAR);
        copy = static_cast<LPWSTR>(::CoTaskMemAlloc(cb));
        if (!copy)
            return E_OUTOFMEMORY;
        std::memcpy(copy, pwszEndpointId, cb);
    }
    ::CoTaskMemFree(m_strEndpointId);
    m_strEndpointId = copy;
    return S_OK;
}

STDMETHODIMP COrvPropertyStore::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IPropertyStore)
    {
        *ppv = static_cast<IPropertyStore*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP_(ULONG) COrvPropertyStore::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) COrvPropertyStore::Release()
{
    const LONG cRef = ::InterlockedDecrement(&m_cRef);
    if (cRef == 0)
        delete this;
    return static_cast<ULONG>(cRef);
}

STDMETHODIMP COrvPropertyStore::GetCount(DWORD* cProps)
{
    if (!cProps)
        return E_POINTER;
    // The store never enumerates: the service decides which keys exist.
    *cProps = 0;
    return S_OK;
}

STDMETHODIMP COrvPropertyStore::GetAt(DWORD, PROPERTYKEY*)
{
    return E_FAIL;
}

STDMETHODIMP COrvPropertyStore::GetValue(REFPROPERTYKEY key, PROPVARIANT* pv)
{
    if (!m_pPropertyService)
        return E_FAIL;
    return m_pPropertyService->ReadEndpointProperty(EndpointId(), ORV_ENDPOINT_STORE_FX, key, pv);
}

STDMETHODIMP COrvPropertyStore::SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar)
{
    if (!m_pPropertyService)
        return E_FAIL;
    // The service gets a private copy, which is cleared after the call so that
    // no value is kept (or leaked) here. A failed copy is passed on as the
    // empty value it leaves.
    PROPVARIANT copy;
    ::PropVariantInit(&copy);
    (void)::PropVariantCopy(&copy, &propvar);
    const HRESULT hr = m_pPropertyService->WriteEndpointProperty(EndpointId(), ORV_ENDPOINT_STORE_FX, key, &copy);
    ::PropVariantClear(&copy);
    return hr;
}

STDMETHODIMP COrvPropertyStore::Commit()
{
    return E_FAIL;
}
