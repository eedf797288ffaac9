// The task-memory allocations of the test process, watched and changed.
//
// COM calls a malloc spy again for every block allocated while it was
// registered, also after it is revoked (Wine does), so a spy that a case
// registered and destroyed is called after its end, and a second spy cannot be
// registered while the first is kept. The process therefore has one spy,
// registered at the first watch and never revoked, which passes every call to
// the MallocWatch installed at that moment, if any. One watch at a time.
// Wine honours a PreAlloc answer of 0 as a failed allocation.
#pragma once

#include <windows.h>
#include <objbase.h>
#include <objidl.h>

#include <mutex>
#include <shared_mutex>
#include <vector>

namespace orv::test {

class MallocWatch
{
public:
    MallocWatch();
    virtual ~MallocWatch();
    MallocWatch(const MallocWatch&) = delete;
    MallocWatch& operator=(const MallocWatch&) = delete;

    // What CoRegisterMallocSpy answered for the process's spy, and whether
    // this watch was installed (none other was).
    HRESULT RegisterResult() const { return m_installed ? m_registered : CO_E_OBJISREG; }

    // The calls of IMallocSpy, on the allocating thread; each passes the call
    // on unchanged unless a watch changes it.
    virtual SIZE_T PreAlloc(SIZE_T cbRequest) { return cbRequest; }
    virtual void* PostAlloc(void* pActual) { return pActual; }
    virtual void* PreFree(void* pRequest, BOOL /*fSpyed*/) { return pRequest; }
    virtual SIZE_T PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL /*fSpyed*/)
    {
        *ppNewRequest = pRequest;
        return cbRequest;
    }
    virtual void* PostRealloc(void* pActual, BOOL /*fSpyed*/) { return pActual; }
    virtual void* PreGetSize(void* pRequest, BOOL /*fSpyed*/) { return pRequest; }
    virtual void* PreDidAlloc(void* pRequest, BOOL /*fSpyed*/) { return pRequest; }

private:
    HRESULT m_registered;
    bool m_installed;
};

namespace detail {

// The process's one spy: it lives as long as the process and is never revoked.
class ProcessMallocSpy final : public IMallocSpy
{
public:
    static ProcessMallocSpy& Instance()
    {
        static ProcessMallocSpy* spy = new ProcessMallocSpy;
        return *spy;
    }
    HRESULT Registered() const { return m_registered; }
    bool Install(MallocWatch* watch)
    {
        std::unique_lock hold(m_lock);
        if (m_watch)
            return false;
        m_watch = watch;
        return true;
    }
    void Uninstall(MallocWatch* watch)
    {
        std::unique_lock hold(m_lock);
        if (m_watch == watch)
            m_watch = nullptr;
    }

    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IMallocSpy) {
            *ppv = static_cast<IMallocSpy*>(this);
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }

    STDMETHODIMP_(SIZE_T) PreAlloc(SIZE_T cb) override { return Call(cb, [&](MallocWatch& w) { return w.PreAlloc(cb); }); }
    STDMETHODIMP_(void*) PostAlloc(void* p) override { return Call(p, [&](MallocWatch& w) { return w.PostAlloc(p); }); }
    STDMETHODIMP_(void*) PreFree(void* p, BOOL spyed) override
    {
        return Call(p, [&](MallocWatch& w) { return w.PreFree(p, spyed); });
    }
    STDMETHODIMP_(void) PostFree(BOOL) override {}
    STDMETHODIMP_(SIZE_T) PreRealloc(void* p, SIZE_T cb, void** ppNew, BOOL spyed) override
    {
        *ppNew = p;
        return Call(cb, [&](MallocWatch& w) { return w.PreRealloc(p, cb, ppNew, spyed); });
    }
    STDMETHODIMP_(void*) PostRealloc(void* p, BOOL spyed) override
    {
        return Call(p, [&](MallocWatch& w) { return w.PostRealloc(p, spyed); });
    }
    STDMETHODIMP_(void*) PreGetSize(void* p, BOOL spyed) override
    {
        return Call(p, [&](MallocWatch& w) { return w.PreGetSize(p, spyed); });
    }
    STDMETHODIMP_(SIZE_T) PostGetSize(SIZE_T cb, BOOL) override { return cb; }
    STDMETHODIMP_(void*) PreDidAlloc(void* p, BOOL spyed) override
    {
        return Call(p, [&](MallocWatch& w) { return w.PreDidAlloc(p, spyed); });
    }
    STDMETHODIMP_(int) PostDidAlloc(void*, BOOL, int fActual) override { return fActual; }
    STDMETHODIMP_(void) PreHeapMinimize() override {}
    STDMETHODIMP_(void) PostHeapMinimize() override {}

private:
    ProcessMallocSpy() : m_registered(::CoRegisterMallocSpy(this)) {}

    // A watch is not uninstalled while one of its calls runs.
    template <typename T, typename F>
    T Call(T unchanged, F call)
    {
        std::shared_lock hold(m_lock);
        return m_watch ? call(*m_watch) : unchanged;
    }

    std::shared_mutex m_lock;
    MallocWatch* m_watch = nullptr;
    HRESULT m_registered;
};

} // namespace detail

inline MallocWatch::MallocWatch()
    : m_registered(detail::ProcessMallocSpy::Instance().Registered()),
      m_installed(SUCCEEDED(m_registered) && detail::ProcessMallocSpy::Instance().Install(this))
{
}

inline MallocWatch::~MallocWatch()
{
    detail::ProcessMallocSpy::Instance().Uninstall(this);
}

// Counts the task-memory allocations of the thread that makes it and can make
// the nth of them, or every one of a size, fail, for allocation-failure tests
// and the benchmark's allocation count; can hand out an address of the test's
// choice; and counts the blocks of the thread still allocated.
class MallocSpy final : public MallocWatch
{
public:
    MallocSpy() : m_thread(::GetCurrentThreadId()) {}
    ~MallocSpy() override = default;

    // Allocations and reallocations seen on the thread so far.
    LONG Count() const { return m_nCalls; }
    // Makes the nth allocation call from now fail (0: none); reallocations
    // count but do not fail.
    void FailNth(LONG nth)
    {
        m_nFailAt = nth ? m_nCalls + nth : 0;
        m_fFailed = false;
    }
    // Makes every allocation of cb bytes fail (0: none).
    void FailSize(SIZE_T cb)
    {
        m_cbFail = cb;
        m_fFailed = false;
        m_nFailed = 0;
    }
    bool Failed() const { return m_fFailed; }
    // Allocations made to fail so far.
    int FailedCount() const { return m_nFailed; }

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
    // The same for the first allocation call of `cb` bytes.
    void RelocateSize(SIZE_T cb, void* block)
    {
        m_cbRelocate = cb;
        m_pRelocation = block;
    }
    // Whether a relocated block is still allocated.
    bool RelocatedBlockLive() const { return m_pRelocatedActual != nullptr; }

    // Blocks allocated on the thread while the spy lived and not freed yet.
    LONG LiveBlocks() const { return m_nLive; }

    SIZE_T PreAlloc(SIZE_T cbRequest) override { return Counted(true, cbRequest) ? 0 : cbRequest; }
    void* PostAlloc(void* pActual) override
    {
        if (::GetCurrentThreadId() != m_thread)
            return pActual;
        void* handedOut = pActual;
        if (pActual && (m_nCalls == m_nRelocateAt || (m_cbRelocate != 0 && m_cbLastRequest == m_cbRelocate)) &&
            m_pRelocation && !m_pRelocatedActual) {
            m_pRelocatedActual = pActual;
            handedOut = m_pRelocation;
        }
        if (m_fRecord && !m_calls.empty())
            m_calls.back().block = handedOut;
        if (pActual) {
            std::lock_guard hold(m_liveLock);
            m_live.push_back(handedOut);
            ++m_nLive;
        }
        return handedOut;
    }
    void* PreFree(void* pRequest, BOOL) override
    {
        if (pRequest) {
            std::lock_guard hold(m_liveLock);
            for (auto it = m_live.begin(); it != m_live.end(); ++it)
                if (*it == pRequest) {
                    m_live.erase(it);
                    --m_nLive;
                    break;
                }
        }
        return Actual(pRequest, true);
    }
    SIZE_T PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL) override
    {
        // Counted, never failed: a reallocation to 0 bytes would free the block.
        *ppNewRequest = pRequest;
        (void)Counted(false, cbRequest);
        return cbRequest;
    }
    void* PreGetSize(void* pRequest, BOOL) override { return Actual(pRequest, false); }
    void* PreDidAlloc(void* pRequest, BOOL) override { return Actual(pRequest, false); }

private:
    // Counts a call of the spied thread; true when this call must fail.
    bool Counted(bool fMayFail, SIZE_T cb)
    {
        if (::GetCurrentThreadId() != m_thread)
            return false;
        const LONG n = ::InterlockedIncrement(&m_nCalls);
        m_cbLastRequest = cb;
        if (m_fRecord)
            m_calls.push_back(Call{cb, nullptr});
        if (fMayFail && ((m_nFailAt != 0 && n == m_nFailAt) || (m_cbFail != 0 && cb == m_cbFail))) {
            m_fFailed = true;
            ++m_nFailed;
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
    volatile LONG m_nCalls = 0;
    LONG m_nFailAt = 0;
    SIZE_T m_cbFail = 0;
    bool m_fFailed = false;
    int m_nFailed = 0;
    bool m_fRecord = false;
    std::vector<Call> m_calls;
    LONG m_nRelocateAt = 0;
    SIZE_T m_cbRelocate = 0;
    SIZE_T m_cbLastRequest = 0;
    void* m_pRelocation = nullptr;
    void* m_pRelocatedActual = nullptr;
    std::mutex m_liveLock;
    std::vector<void*> m_live;
    LONG m_nLive = 0;
};

} // namespace orv::test
