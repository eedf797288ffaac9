#include "task_memory_spy.h"

#include <objbase.h>

#include "client_run.h"
#include "vcodec/vcodec.h"

namespace orv::test {
namespace {

HMODULE ModuleOf(void* address)
{
    HMODULE module = nullptr;
    ::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCWSTR>(address), &module);
    return module;
}

thread_local void* t_reallocFrom = nullptr;

} // namespace

TaskMemorySpy& TaskMemorySpy::Instance()
{
    // Never destroyed: COM calls the spy for its blocks until the process ends.
    static TaskMemorySpy* spy = new TaskMemorySpy;
    return *spy;
}

void TaskMemorySpy::Start(size_t failAt)
{
    std::lock_guard lock(m_lock);
    m_thread = ::GetCurrentThreadId();
    m_failAt = failAt;
    m_failed = false;
    m_product.clear();
    m_live[0].clear();
    m_live[1].clear();
    m_counting = true;
}

void TaskMemorySpy::Stop()
{
    std::lock_guard lock(m_lock);
    m_counting = false;
}

size_t TaskMemorySpy::LiveBlocks(Origin origin) const
{
    std::lock_guard lock(m_lock);
    return origin == Origin::Other ? 0 : m_live[origin == Origin::Product ? 0 : 1].size();
}

// The module of the first frame below COM's allocator: the caller of
// CoTaskMemAlloc.
TaskMemorySpy::Origin TaskMemorySpy::CallerOrigin() const
{
    void* frames[32];
    const USHORT n = ::RtlCaptureStackBackTrace(0, 32, frames, nullptr);
    const HMODULE ole32 = ::GetModuleHandleW(L"ole32.dll");
    const HMODULE combase = ::GetModuleHandleW(L"combase.dll");
    bool inCom = false;
    for (USHORT i = 0; i < n; ++i) {
        const HMODULE m = ModuleOf(frames[i]);
        const bool com = m && (m == ole32 || m == combase);
        if (com) {
            inCom = true;
            continue;
        }
        if (!inCom)
            continue;
        if (m && m == ::GetModuleHandleW(L"OrvWovApi.dll"))
            return Origin::Product;
        if (m && m == ::GetModuleHandleW(L"OrvVirtualCodec.dll"))
            return Origin::VirtualCodec;
        return Origin::Other;
    }
    return Origin::Other;
}

SIZE_T TaskMemorySpy::PreAlloc(SIZE_T cbRequest)
{
    if (!m_counting || ::GetCurrentThreadId() != m_thread)
        return cbRequest;
    const Origin origin = CallerOrigin();
    if (origin == Origin::Product) {
        m_product.push_back(Allocation{RunningOutcome(), VcCallCount(), cbRequest});
        if (m_product.size() == m_failAt) {
            m_failed = true;
            m_pendingOrigin = Origin::Other;
            return 0;
        }
    }
    m_pendingOrigin = origin;
    return cbRequest;
}

void* TaskMemorySpy::PostAlloc(void* pActual)
{
    if (m_counting && ::GetCurrentThreadId() == m_thread && m_pendingOrigin != Origin::Other && pActual) {
        std::lock_guard lock(m_lock);
        m_live[m_pendingOrigin == Origin::Product ? 0 : 1].insert(pActual);
    }
    m_pendingOrigin = Origin::Other;
    return pActual;
}

void* TaskMemorySpy::PreFree(void* pRequest, BOOL)
{
    std::lock_guard lock(m_lock);
    m_live[0].erase(pRequest);
    m_live[1].erase(pRequest);
    return pRequest;
}

SIZE_T TaskMemorySpy::PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL)
{
    // Never failed: a reallocation to 0 bytes would free the block.
    *ppNewRequest = pRequest;
    t_reallocFrom = pRequest;
    return cbRequest;
}

void* TaskMemorySpy::PostRealloc(void* pActual, BOOL)
{
    std::lock_guard lock(m_lock);
    for (auto& live : m_live)
        if (t_reallocFrom && live.erase(t_reallocFrom) && pActual)
            live.insert(pActual);
    t_reallocFrom = nullptr;
    return pActual;
}

} // namespace orv::test
