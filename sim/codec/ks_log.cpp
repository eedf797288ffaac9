#include "ks_log.h"

#include <ks.h>

#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace vcodec {
namespace {

// Large values (patterns of a few kilobytes at most) are logged whole; beyond
// this the log keeps only the first bytes, so a stray huge request cannot
// exhaust memory.
constexpr ULONG kMaxLoggedValue = 1 << 20;

struct Entry
{
    std::wstring deviceId;
    std::vector<BYTE> property, valueIn, valueOut;
    VcKsRequest view{};
};

std::mutex g_mutex;
// Entries never move once logged: the views hand out pointers into them.
std::deque<std::unique_ptr<Entry>>* g_log = new std::deque<std::unique_ptr<Entry>>;

} // namespace

void LogKsRequest(const std::wstring& deviceId, const void* property, ULONG cbProperty, const void* valueIn,
                  const void* valueOut, ULONG cbValue, ULONG cbReturned, HRESULT hr) noexcept
{
    try {
        auto e = std::make_unique<Entry>();
        e->deviceId = deviceId;
        if (property)
            e->property.assign(static_cast<const BYTE*>(property), static_cast<const BYTE*>(property) + cbProperty);
        const ULONG kept = cbValue < kMaxLoggedValue ? cbValue : kMaxLoggedValue;
        if (valueIn)
            e->valueIn.assign(static_cast<const BYTE*>(valueIn), static_cast<const BYTE*>(valueIn) + kept);
        if (valueOut)
            e->valueOut.assign(static_cast<const BYTE*>(valueOut), static_cast<const BYTE*>(valueOut) + kept);
        VcKsRequest& v = e->view;
        v.pwszDeviceId = e->deviceId.c_str();
        v.pProperty = e->property.empty() ? nullptr : e->property.data();
        v.cbProperty = cbProperty;
        v.pValueIn = valueIn ? e->valueIn.data() : nullptr;
        v.pValueOut = valueOut ? e->valueOut.data() : nullptr;
        v.cbValue = cbValue;
        v.cbReturned = cbReturned;
        v.hr = hr;
        if (property && cbProperty >= sizeof(KSPROPERTY)) {
            const auto* p = static_cast<const KSPROPERTY*>(property);
            v.Set = p->Set;
            v.Id = p->Id;
            v.Flags = p->Flags;
        }
        if (property && cbProperty >= sizeof(KSP_PIN))
            v.PinOrNodeId = static_cast<const KSP_PIN*>(property)->PinId;
        v.ThreadId = ::GetCurrentThreadId();
        std::lock_guard lock(g_mutex);
        g_log->push_back(std::move(e));
    } catch (...) {
        // Out of memory: the request goes unlogged.
    }
}

UINT32 KsLogCount() noexcept
{
    std::lock_guard lock(g_mutex);
    return static_cast<UINT32>(g_log->size());
}

HRESULT KsLogGet(UINT32 index, VcKsRequest* request) noexcept
{
    if (!request)
        return E_INVALIDARG;
    std::lock_guard lock(g_mutex);
    if (index >= g_log->size())
        return E_INVALIDARG;
    *request = (*g_log)[index]->view;
    return S_OK;
}

void KsLogClear() noexcept
{
    std::lock_guard lock(g_mutex);
    g_log->clear();
}

} // namespace vcodec
