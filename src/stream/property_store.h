// COrvPropertyStore: the system-effects property store that the speech stream
// hands to the speech APO. It holds no values: it forwards reads and writes for
// one endpoint to the endpoint property service of the driver package.
#pragma once

#include <windows.h>
#include <propsys.h>

#include <new>

#include "platform/endpoint_property_service.h"

class COrvPropertyStore : public IPropertyStore
{
public:
    // Creates the endpoint property service; without it the store still
    // answers, with E_FAIL for every read and write.
    COrvPropertyStore();
    virtual ~COrvPropertyStore();

    // Copies the endpoint ID; null gives the empty ID. E_OUTOFMEMORY if the
    // copy cannot be allocated.
    HRESULT SetEndpointId(LPCWSTR pwszEndpointId);

    // IUnknown
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override;
    STDMETHODIMP_(ULONG) AddRef() override;
    STDMETHODIMP_(ULONG) Release() override;

    // IPropertyStore
    STDMETHODIMP GetCount(DWORD* cProps) override;
    STDMETHODIMP GetAt(DWORD iProp, PROPERTYKEY* pkey) override;
    STDMETHODIMP GetValue(REFPROPERTYKEY key, PROPVARIANT* pv) override;
    STDMETHODIMP SetValue(REFPROPERTYKEY key, REFPROPVARIANT propvar) override;
    STDMETHODIMP Commit() override;

    // From task memory, so that an allocation failure can be produced (and is
    // handled) like every other allocation of the stream.
    static void* operator new(size_t cb, const std::nothrow_t&) noexcept;
    static void operator delete(void* p) noexcept;

    LPCWSTR EndpointId() const noexcept { return m_strEndpointId ? m_strEndpointId : L""; }

    LONG m_cRef = 0;
    LPWSTR m_strEndpointId = nullptr; // CoTaskMem; null stands for the empty ID
    IEndpointPropertyService* m_pPropertyService = nullptr;
};
