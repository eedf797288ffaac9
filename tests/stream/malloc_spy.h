// An IMallocSpy that counts the task-memory allocations of one thread and can
// make the nth of them fail, for allocation-failure tests and the benchmark's
// allocation count, or hand out an address of the test's choice. Wine honours
// a PreAlloc answer of 0 as a failed allocation.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <objidl.h>

#include <vector>

#include "support/malloc_spy_base.h"

namespace orv::test {

class MallocSpy final : public PassThroughMallocSpy
{
public:
    // Registers the spy; only calls on the calling thread are counted. Every
    // block allocated while it is registered must be freed before it goes:
    // Wine calls the spy again when such a block is freed.
    MallocSpy() : m_thread(::GetCurrentThreadId()) { m_hrRegister = ::CoRegisterMallocSpy(this); }
    ~MallocSpy()
    {
        if (SUCCEEDED(m_hrRegister))
            ::CoRevokeMallocSpy();
    }
    MallocSpy(const MallocSpy&) = delete;
    MallocSpy& operator=(const MallocSpy&) = delete;

    HRESULT RegisterResult() const { return m_hrRegister; }
    // Allocations and reallocations seen on the thread so far.
    LONG Count() const { return m_nCalls; }
    // Makes the nth allocation call from now fail (0: none); reallocations
    // count but do not fail.
    void FailNth(LONG nth)
    {
        m_nFailAt = nth ? m_nCalls + nth : 0;
        m_fFailed = false;
    }
    bool Failed() const { return m_fFailed; }

    // One allocation call of the spied thread: its size and the block it gave
    // (null when it failed or was a reallocation).
    struct Call
    {
        SIZE_T cb = 0;
        void* block = nullptr;
    };
    // While on, every counted call is appended to Calls(), in order.
    void Record(bool on) { m_fRecord = on; }
    const std::vector<Call>& Calls() const { return m_calls; }

    // Hands out `block` (of at least the size asked for, owned by the caller)
    // as the result of the allocation call numbered `number` (counted as by
    // Count), in place of the allocator's block, which goes when `block` is
    // freed: a test can then make the allocator return an address of its choice.
    void Relocate(LONG number, void* block)
    {
        m_nRelocateAt = number;
        m_pRelocation = block;
    }
    // Whether a relocated block is still allocated.
    bool RelocatedBlockLive() const { return m_pRelocatedActual != nullptr; }

    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cbRequest) override { return Counted(true, cbRequest) ? 0 : cbRequest; }
    STDMETHODIMP_(void*) PostAlloc(void* pActual) override
    {
        if (::GetCurrentThreadId() != m_thread)
            return pActual;
        void* handedOut = pActual;
        if (pActual && m_nCalls == m_nRelocateAt && m_pRelocation && !m_pRelocatedActual)
        {
            m_pRelocatedActual = pActual;
            handedOut = m_pRelocation;
        }
        if (m_fRecord && !m_calls.empty())
            m_calls.back().block = handedOut;
        return handedOut;
    }
    STDMETHODIMP_(void*) PreFree(void* pRequest, BOOL) override { return Actual(pRequest, true); }
    STDMETHODIMP_(SIZE_T) PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override
    {
        // Counted, never failed: a reallocation to 0 bytes would free the block.
        *ppNewRequest = pRequest;
        (void)Counted(false, cbRequest);
        return cbRequest;
    }
    STDMETHODIMP_(void*) PreGetSize(void* pRequest, BOOL) override { return Actual(pRequest, false); }
    STDMETHODIMP_(void*) PreDidAlloc(void* pRequest, BOOL) override { return Actual(pRequest, false); }

private:
    // Counts a call of the spied thread; true when this call must fail.
    bool Counted(bool fMayFail, SIZE_T cb)
    {
        if (::GetCurrentThreadId() != m_thread)
            return false;
        const LONG n = ::InterlockedIncrement(&m_nCalls);
        if (m_fRecord)
            m_calls.push_back(Call{cb, nullptr});
        if (fMayFail && m_nFailAt != 0 && n == m_nFailAt)
        {
            m_fFailed = true;
            return true;
        }
        return false;
    }

    // The allocator's block behind a relocated one; freeing it ends the relocation.
    void* Actual(void* p, bool fFree)
    {
        if (!p || p != m_pRelocation || !m_pRelocatedActual)
            return p;
        void* actual = m_pRelocatedActual;
        if (fFree)
            m_pRelocatedActual = nullptr;
        return actual;
    }

    DWORD m_thread;
    HRESULT m_hrRegister;
    volatile LONG m_nCalls = 0;
    LONG m_nFailAt = 0;
    bool m_fFailed = false;
    bool m_fRecord = false;
    std::vector<Call> m_calls;
    LONG m_nRelocateAt = 0;
    void* m_pRelocation = nullptr;
    void* m_pRelocatedActual = nullptr;
};

} // namespace orv::test
