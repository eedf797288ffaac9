// The creators of the module's COM instances: a plain object that counts its
// own references, and an aggregated one whose inner object forwards IUnknown
// to the controlling outer object. Both hold one module lock for as long as
// they live and run FinalConstruct after construction and FinalRelease before
// destruction. T derives from orv::com::ObjectRootMT and supplies
// FinalConstruct, FinalRelease, InternalQueryInterface, IsConstructed, which
// tells whether its constructor could acquire what it needs, and MayBeFreed,
// false when FinalRelease (or a failed FinalConstruct) could not wait for a
// thread that may still use the instance: the instance is then left in
// memory, and the module stays locked, since that thread runs its code.
#pragma once

#include <windows.h>
#include <unknwn.h>

#include <climits>
#include <cstring>
#include <new>

#include "module/module.h"

namespace orv::com {

// Instances come zero-filled from the heap, and no allocation failure throws.
struct ZeroFilledAllocation
{
    static void* operator new(size_t size, const std::nothrow_t&) noexcept
    {
        return ::HeapAlloc(::GetProcessHeap(), HEAP_ZERO_MEMORY, size);
    }
    static void operator delete(void* p) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }
    static void operator delete(void* p, const std::nothrow_t&) noexcept { ::HeapFree(::GetProcessHeap(), 0, p); }
};

// Far from 0 in both directions: a reference taken and dropped during
// destruction must not destroy the instance a second time.
inline constexpr LONG kDestructionRefCount = -(LONG_MAX / 2);

template <class T>
class ComObject final : public T, public ZeroFilledAllocation
{
public:
    ComObject() noexcept { module::g_Module.Lock(); }
    ~ComObject()
    {
        if (!m_fReleased) {
            this->m_dwRef = kDestructionRefCount;
            this->FinalRelease();
        }
        module::g_Module.Unlock();
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return this->InternalQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return this->InternalAddRef(); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const ULONG count = this->InternalRelease();
        if (count == 0) {
            // The module stays locked while the instance is torn down.
            module::g_Module.Lock();
            this->m_dwRef = kDestructionRefCount;
            m_fReleased = true;
            this->FinalRelease();
            if (this->MayBeFreed())
                delete this;
            module::g_Module.Unlock();
        }
        return count;
    }

    // A new instance queried for riid, or E_OUTOFMEMORY / the failure of
    // FinalConstruct or of the query, with the instance destroyed again.
    static HRESULT CreateInstance(REFIID riid, void** ppv) noexcept
    {
        auto* p = new (std::nothrow) ComObject<T>();
        if (!p)
            return E_OUTOFMEMORY;
        if (!p->IsConstructed() || FAILED(p->InitializeRoot())) {
            delete p;
            return E_OUTOFMEMORY;
        }
        // Set-up may hand out and drop references without destroying the instance.
        p->InternalAddRef();
        HRESULT hr = p->FinalConstruct();
        p->InternalRelease();
        if (SUCCEEDED(hr))
            hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr) && p->MayBeFreed())
            delete p;
        return hr;
    }

private:
    bool m_fReleased = false; // FinalRelease has run
};

// The inner object of an aggregate: IUnknown goes to the outer object.
template <class T>
class ContainedObject final : public T
{
public:
    explicit ContainedObject(IUnknown* pOuter) noexcept { this->SetOuterUnknown(pOuter); }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override { return this->OuterQueryInterface(riid, ppv); }
    STDMETHODIMP_(ULONG) AddRef() override { return this->OuterAddRef(); }
    STDMETHODIMP_(ULONG) Release() override { return this->OuterRelease(); }
};

// The owning IUnknown of an aggregate, with a reference count of its own.
template <class T>
class AggObject final : public IUnknown, public ZeroFilledAllocation
{
public:
    explicit AggObject(IUnknown* pOuter) noexcept : m_contained(pOuter) { module::g_Module.Lock(); }
    ~AggObject()
    {
        if (!m_fReleased) {
            m_dwRef = kDestructionRefCount;
            m_contained.FinalRelease();
        }
        module::g_Module.Unlock();
    }
    AggObject(const AggObject&) = delete;
    AggObject& operator=(const AggObject&) = delete;

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown)) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_contained.InternalQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(ULONG) AddRef() override { return static_cast<ULONG>(::InterlockedIncrement(&m_dwRef)); }
    STDMETHODIMP_(ULONG) Release() override
    {
        const LONG count = ::InterlockedDecrement(&m_dwRef);
        if (count == 0) {
            module::g_Module.Lock();
            m_dwRef = kDestructionRefCount;
            m_fReleased = true;
            m_contained.FinalRelease();
            if (m_contained.MayBeFreed())
                delete this;
            module::g_Module.Unlock();
        }
        return static_cast<ULONG>(count);
    }

    T& Inner() noexcept { return m_contained; }

    static HRESULT CreateInstance(IUnknown* pOuter, REFIID riid, void** ppv) noexcept
    {
        auto* p = new (std::nothrow) AggObject<T>(pOuter);
        if (!p)
            return E_OUTOFMEMORY;
        if (!p->m_contained.IsConstructed() || FAILED(p->m_contained.InitializeRoot())) {
            delete p;
            return E_OUTOFMEMORY;
        }
        HRESULT hr = p->m_contained.FinalConstruct();
        if (SUCCEEDED(hr))
            hr = p->QueryInterface(riid, ppv);
        if (FAILED(hr) && p->m_contained.MayBeFreed())
            delete p;
        return hr;
    }

private:
    LONG m_dwRef = 0;
    bool m_fReleased = false; // FinalRelease has run
    ContainedObject<T> m_contained;
};

} // namespace orv::com
