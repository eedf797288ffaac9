// The virtual endpoint property service: per endpoint ID and store, a list of
// property values, in memory for the process and shared by every instance.
// Commit keeps a snapshot that Revert goes back to.
#include <windows.h>
#include <propvarutil.h>

#include "class_table.h"
#include "com_object.h"
#include "infra.h"
#include "machine.h"

#include "components/sections.h"

#include "platform/components.h"
#include "platform/endpoint_property_service.h"
#include "vcodec/vcodec_components.h"

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vcodec::components {
namespace {

constexpr UINT32 kStoreCount = 2; // 0: the endpoint's own, 1: system effects (ORV_ENDPOINT_STORE_FX)
constexpr UINT32 kServiceVersion = 1;

// A PROPVARIANT that owns its contents.
class Value
{
public:
    Value() noexcept { ::PropVariantInit(&m_v); }
    ~Value() { ::PropVariantClear(&m_v); }
    Value(const Value& other) : Value() { Assign(other.m_v); }
    Value& operator=(const Value& other)
    {
        if (this != &other)
            Assign(other.m_v);
        return *this;
    }
    HRESULT Assign(const PROPVARIANT& v) noexcept
    {
        PROPVARIANT copy;
        const HRESULT hr = ::PropVariantCopy(&copy, &v);
        if (FAILED(hr))
            return hr;
        ::PropVariantClear(&m_v);
        m_v = copy;
        return S_OK;
    }
    const PROPVARIANT& get() const noexcept { return m_v; }

private:
    PROPVARIANT m_v;
};

using Store = std::vector<std::pair<PROPERTYKEY, Value>>;

struct EndpointStores
{
    Store live[kStoreCount];
    Store committed[kStoreCount];
};

std::mutex g_lock;
std::map<std::wstring, EndpointStores> g_stores;

bool SameKey(const PROPERTYKEY& a, const PROPERTYKEY& b)
{
    return a.pid == b.pid && a.fmtid == b.fmtid;
}

Store::iterator Find(Store& store, const PROPERTYKEY& key)
{
    for (auto it = store.begin(); it != store.end(); ++it) {
        if (SameKey(it->first, key))
            return it;
    }
    return store.end();
}

HRESULT CheckTarget(LPCWSTR endpointId, UINT32 store)
{
    if (!endpointId)
        return E_POINTER;
    if (!*endpointId || store >= kStoreCount)
        return E_INVALIDARG;
    return S_OK;
}

HRESULT Read(LPCWSTR endpointId, UINT32 store, const PROPERTYKEY& key, PROPVARIANT* pv)
{
    if (!pv)
        return E_POINTER;
    const HRESULT hr = CheckTarget(endpointId, store);
    if (FAILED(hr))
        return hr;
    ::PropVariantInit(pv);
    std::lock_guard<std::mutex> guard(g_lock);
    auto endpoint = g_stores.find(endpointId);
    if (endpoint == g_stores.end())
        return S_OK; // a property never written reads as VT_EMPTY, as in IPropertyStore
    Store& s = endpoint->second.live[store];
    auto it = Find(s, key);
    return it == s.end() ? S_OK : ::PropVariantCopy(pv, &it->second.get());
}

HRESULT Write(LPCWSTR endpointId, UINT32 store, const PROPERTYKEY& key, const PROPVARIANT* pv)
{
    if (!pv)
        return E_POINTER;
    const HRESULT hr = CheckTarget(endpointId, store);
    if (FAILED(hr))
        return hr;
    Value value;
    const HRESULT hrCopy = value.Assign(*pv);
    if (FAILED(hrCopy))
        return hrCopy;
    std::lock_guard<std::mutex> guard(g_lock);
    Store& s = g_stores[endpointId].live[store];
    auto it = Find(s, key);
    if (it == s.end())
        s.emplace_back(key, value);
    else
        it->second = value;
    return S_OK;
}

// Commit: the live values become the snapshot; revert: the other way round.
HRESULT CopyStore(LPCWSTR endpointId, UINT32 store, bool commit)
{
    const HRESULT hr = CheckTarget(endpointId, store);
    if (FAILED(hr))
        return hr;
    std::lock_guard<std::mutex> guard(g_lock);
    EndpointStores& stores = g_stores[endpointId];
    if (commit)
        stores.committed[store] = stores.live[store];
    else
        stores.live[store] = stores.committed[store];
    return S_OK;
}

class EndpointPropertyService final : public ComObject<IEndpointPropertyService>
{
public:
    HRESULT STDMETHODCALLTYPE GetVersion(UINT32* pVersion) override
    {
        VC_GATE("IEndpointPropertyService", "GetVersion");
        if (!pVersion)
            return E_POINTER;
        *pVersion = kServiceVersion;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetStoreCount(LPCWSTR pwszEndpointId, UINT32* pCount) override
    {
        VC_GATE("IEndpointPropertyService", "GetStoreCount");
        if (!pCount)
            return E_POINTER;
        const HRESULT hr = CheckTarget(pwszEndpointId, 0);
        if (FAILED(hr))
            return hr;
        *pCount = kStoreCount;
        return S_OK;
    }

    HRESULT STDMETHODCALLTYPE GetPropertyCount(LPCWSTR pwszEndpointId, UINT32 store, UINT32* pCount) override
    {
        VC_GATE("IEndpointPropertyService", "GetPropertyCount");
        if (!pCount)
            return E_POINTER;
        return Guarded([&]() -> HRESULT {
            const HRESULT hr = CheckTarget(pwszEndpointId, store);
            if (FAILED(hr))
                return hr;
            std::lock_guard<std::mutex> guard(g_lock);
            auto endpoint = g_stores.find(pwszEndpointId);
            *pCount = endpoint == g_stores.end() ? 0 : static_cast<UINT32>(endpoint->second.live[store].size());
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE GetPropertyKey(LPCWSTR pwszEndpointId, UINT32 store, UINT32 index,
                                             PROPERTYKEY* pKey) override
    {
        VC_GATE("IEndpointPropertyService", "GetPropertyKey");
        if (!pKey)
            return E_POINTER;
        return Guarded([&]() -> HRESULT {
            const HRESULT hr = CheckTarget(pwszEndpointId, store);
            if (FAILED(hr))
                return hr;
            std::lock_guard<std::mutex> guard(g_lock);
            auto endpoint = g_stores.find(pwszEndpointId);
            if (endpoint == g_stores.end() || index >= endpoint->second.live[store].size())
                return E_INVALIDARG;
            *pKey = endpoint->second.live[store][index].first;
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE DeleteEndpointProperty(LPCWSTR pwszEndpointId, UINT32 store, PROPERTYKEY key) override
    {
        VC_GATE("IEndpointPropertyService", "DeleteEndpointProperty");
        return Guarded([&]() -> HRESULT {
            const HRESULT hr = CheckTarget(pwszEndpointId, store);
            if (FAILED(hr))
                return hr;
            std::lock_guard<std::mutex> guard(g_lock);
            auto endpoint = g_stores.find(pwszEndpointId);
            if (endpoint == g_stores.end())
                return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            Store& s = endpoint->second.live[store];
            auto it = Find(s, key);
            if (it == s.end())
                return HRESULT_FROM_WIN32(ERROR_NOT_FOUND);
            s.erase(it);
            return S_OK;
        });
    }

    HRESULT STDMETHODCALLTYPE CommitEndpointProperties(LPCWSTR pwszEndpointId, UINT32 store) override
    {
        VC_GATE("IEndpointPropertyService", "CommitEndpointProperties");
        return Guarded([&] { return CopyStore(pwszEndpointId, store, true); });
    }

    HRESULT STDMETHODCALLTYPE RevertEndpointProperties(LPCWSTR pwszEndpointId, UINT32 store) override
    {
        VC_GATE("IEndpointPropertyService", "RevertEndpointProperties");
        return Guarded([&] { return CopyStore(pwszEndpointId, store, false); });
    }

    HRESULT STDMETHODCALLTYPE ReadEndpointProperty(LPCWSTR pwszEndpointId, UINT32 store, PROPERTYKEY key,
                                                   PROPVARIANT* pv) override
    {
        VC_GATE("IEndpointPropertyService", "ReadEndpointProperty");
        return Guarded([&] { return Read(pwszEndpointId, store, key, pv); });
    }

    HRESULT STDMETHODCALLTYPE WriteEndpointProperty(LPCWSTR pwszEndpointId, UINT32 store, PROPERTYKEY key,
                                                    const PROPVARIANT* pv) override
    {
        VC_GATE("IEndpointPropertyService", "WriteEndpointProperty");
        return Guarded([&] { return Write(pwszEndpointId, store, key, pv); });
    }

private:
    template <typename Body>
    static HRESULT Guarded(Body&& body) noexcept
    {
        try {
            return body();
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
};

// The stores belong to the machine's endpoints: a new machine starts empty.
void OnMachineChangedHook()
{
    std::lock_guard<std::mutex> guard(g_lock);
    g_stores.clear();
}
[[maybe_unused]] const bool g_hooked = (OnMachineChanged(&OnMachineChangedHook), true);

// "propertyService": {"registered": false} stands for a driver package
// without the service.
bool CheckPropertyServiceSection(const nlohmann::json& section, std::string* error)
{
    if (!section.is_object()) {
        *error = "propertyService must be an object";
        return false;
    }
    return CheckRegisteredKey("propertyService", section, error);
}
[[maybe_unused]] const bool g_checked = RegisterSectionCheck("propertyService", &CheckPropertyServiceSection);

HRESULT CreateEndpointPropertyService(REFIID riid, void** ppv)
{
    if (!ComponentRegistered("propertyService"))
        return REGDB_E_CLASSNOTREG;
    return CreateAndQuery<EndpointPropertyService>(riid, ppv);
}

} // namespace
} // namespace vcodec::components

VC_REGISTER_CLASS(CLSID_EndpointPropertyService, L"Virtual endpoint property service",
                  vcodec::components::CreateEndpointPropertyService);

VCAPI HRESULT VcReadEndpointProperty(const wchar_t* pwszEndpointId, UINT32 store, const PROPERTYKEY* pKey,
                                     PROPVARIANT* pValue)
{
    if (!pwszEndpointId || !pKey || !pValue)
        return E_INVALIDARG;
    try {
        return vcodec::components::Read(pwszEndpointId, store, *pKey, pValue);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI HRESULT VcWriteEndpointProperty(const wchar_t* pwszEndpointId, UINT32 store, const PROPERTYKEY* pKey,
                                      const PROPVARIANT* pValue)
{
    if (!pwszEndpointId || !pKey || !pValue)
        return E_INVALIDARG;
    try {
        return vcodec::components::Write(pwszEndpointId, store, *pKey, pValue);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

VCAPI void VcClearEndpointProperties(void)
{
    std::lock_guard<std::mutex> guard(vcodec::components::g_lock);
    vcodec::components::g_stores.clear();
}
