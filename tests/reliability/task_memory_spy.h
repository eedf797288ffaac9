// A malloc spy that tells the product's task-memory allocations from those of
// the virtual codec and of the platform, by the module that called
// CoTaskMemAlloc (the first frame below COM's own), can make the nth of the
// product's fail, and keeps the blocks of the product and of the virtual codec
// that are still allocated. Only calls of the thread that arms it count.
//
// A watch on the process's one malloc spy (support/malloc_spy.h), installed
// for the life of the process.
#pragma once

#include <windows.h>
#include <objidl.h>

#include <mutex>
#include <set>
#include <vector>

#include "support/malloc_spy.h"

namespace orv::test {

class TaskMemorySpy final : public MallocWatch
{
public:
    enum class Origin
    {
        Product,
        VirtualCodec,
        Other
    };
    struct Allocation
    {
        long outcome;        // RunningOutcome() when it came
        UINT32 callsBefore;  // virtual-codec calls entered before it
        SIZE_T size;
    };

    static TaskMemorySpy& Instance();

    // From now on, counts the product's allocations of the calling thread and
    // makes the failAt-th of them fail (0: none).
    void Start(size_t failAt);
    void Stop();
    const std::vector<Allocation>& ProductAllocations() const { return m_product; }
    bool Failed() const { return m_failed; }
    size_t LiveBlocks(Origin origin) const;

    SIZE_T PreAlloc(SIZE_T cbRequest) override;
    void* PostAlloc(void* pActual) override;
    void* PreFree(void* pRequest, BOOL fSpyed) override;
    SIZE_T PreRealloc(void* pRequest, SIZE_T cbRequest, void** ppNewRequest, BOOL fSpyed) override;
    void* PostRealloc(void* pActual, BOOL fSpyed) override;

private:
    TaskMemorySpy() = default;
    Origin CallerOrigin() const;

    mutable std::mutex m_lock;
    DWORD m_thread = 0;
    bool m_counting = false;
    size_t m_failAt = 0;
    bool m_failed = false;
    std::vector<Allocation> m_product;
    Origin m_pendingOrigin = Origin::Other; // between PreAlloc and PostAlloc on the counted thread
    void* m_reallocFrom = nullptr;
    std::set<void*> m_live[2]; // product, virtual codec
};

} // namespace orv::test
