// The endpoint topology walk and the device path it records.
#include "detection/topology_walk.h"

#include <wrl/client.h>

#include <new>
#include <unordered_map>
#include <vector>

#include "common/device_id.h"
#include "common/hresult.h"
#include "common/resource.h"
#include "platform/ks_audio.h"
#include "trace/trace.h"

using Microsoft::WRL::ComPtr;

// --- CMyMMDeviceCollection ------------------------------------------------------

CMyMMDeviceCollection* CMyMMDeviceCollection::Create() noexcept
{
    return new (std::nothrow) CMyMMDeviceCollection();
}

CMyMMDeviceCollection::~CMyMMDeviceCollection()
{
    for (UINT i = 0; i < m_nDevices; ++i)
        m_ppDevices[i]->Release();
    ::CoTaskMemFree(m_ppDevices);
}

STDMETHODIMP CMyMMDeviceCollection::GetCount(UINT* pcDevices)
{
    if (!pcDevices)
        return E_POINTER;
    *pcDevices = m_nDevices;
    return S_OK;
}

STDMETHODIMP CMyMMDeviceCollection::Item(UINT nDevice, IMMDevice** ppDevice)
{
    if (!ppDevice)
        return E_POINTER;
    if (nDevice >= m_nDevices) {
        *ppDevice = nullptr;
        return E_INVALIDARG;
    }
    *ppDevice = m_ppDevices[nDevice];
    (*ppDevice)->AddRef();
    return S_OK;
}

HRESULT CMyMMDeviceCollection::Add(IMMDevice* pDevice) noexcept
{
    if (!pDevice)
        return E_POINTER;
    if (m_nDevices == m_nCapacity) {
        // Doubling from 4: a device path is a handful of devices, and nothing
        // reads the array while it grows.
        constexpr UINT kMaxCapacity = 0x10000000;
        if (m_nCapacity >= kMaxCapacity)
            return E_OUTOFMEMORY;
        const UINT capacity = m_nCapacity ? m_nCapacity * 2 : 4;
        void* grown = ::CoTaskMemRealloc(m_ppDevices, capacity * sizeof(IMMDevice*));
        if (!grown)
            return E_OUTOFMEMORY;
        m_ppDevices = static_cast<IMMDevice**>(grown);
        m_nCapacity = capacity;
    }
    pDevice->AddRef();
    m_ppDevices[m_nDevices++] = pDevice;
    return S_OK;
}

// --- Search inside one device ---------------------------------------------------

namespace {

// One level of the depth-first search: the parts that follow one part.
struct SearchLevel
{
    ComPtr<IPartsList> parts;
    UINT count;
    UINT next;
    bool fSubunit; // false for the start connector's level
    UINT64 subunitKey;
};

// What the search knows of a subunit, by its key: its local id, which is
// unique in one topology, or where a part cannot tell it, the address of the
// part object's identity, kept alive so that no other part can take it over.
enum class SubunitState : UINT8
{
    OnPath,    // its level is open: meeting it again is a loop
    LeadsNone, // fully searched without a result: meeting it again gives none again
};

// Keys of local ids carry the top bit, which no user-mode address has.
constexpr UINT64 kLocalIdKey = 1ull << 63;

// The search in the order of a recursive depth-first search, kept on a heap
// stack so that a deep chain of subunits cannot overflow the thread's stack.
// Each subunit is searched at most once: one already proven to lead nowhere
// would give none again, so skipping it keeps the first-found connector while
// a diamond-shaped graph costs its parts once and not once per path.
HRESULT SearchSoftwareConnector(IPart* pStart, DataFlow flow, IConnector** ppFound)
{
    *ppFound = nullptr;
    std::vector<SearchLevel> levels;
    std::unordered_map<UINT64, SubunitState> subunits;
    std::vector<ComPtr<IUnknown>> identities;

    // Opens the level of the parts that follow pPart; false when they cannot
    // be listed or there are none.
    auto open = [&](IPart* pPart, bool fSubunit, UINT64 key) {
        ComPtr<IPartsList> parts;
        HRESULT hr = flow == Out ? pPart->EnumPartsOutgoing(&parts) : pPart->EnumPartsIncoming(&parts);
        UINT count = 0;
        if (FAILED(hr) || !parts || FAILED(parts->GetCount(&count)) || count == 0)
            return false;
        levels.push_back(SearchLevel{std::move(parts), count, 0, fSubunit, key});
        return true;
    };
    // Ends the innermost level without a result; the level above goes on.
    auto close = [&]() {
        if (levels.back().fSubunit)
            subunits[levels.back().subunitKey] = SubunitState::LeadsNone;
        levels.pop_back();
    };

    if (!open(pStart, false, 0))
        return S_FALSE;
    while (!levels.empty()) {
        SearchLevel& level = levels.back();
        if (level.next == level.count) {
            close();
            continue;
        }
        ComPtr<IPart> part;
        PartType type;
        if (FAILED(level.parts->GetPart(level.next++, &part)) || FAILED(part->GetPartType(&type))) {
            close();
            continue;
        }
        if (type == Connector) {
            ComPtr<IConnector> connector;
            ConnectorType connectorType;
            if (FAILED(part.As(&connector)) || FAILED(connector->GetType(&connectorType))) {
                close();
                continue;
            }
            if (connectorType == Software_IO || connectorType == Software_Fixed) {
                *ppFound = connector.Detach();
                return S_OK;
            }
            continue;
        }
        if (type != Subunit)
            continue;
        UINT64 key;
        UINT localId;
        if (SUCCEEDED(part->GetLocalId(&localId))) {
            key = kLocalIdKey | localId;
        } else {
            ComPtr<IUnknown> identity;
            if (FAILED(part.As(&identity))) {
                close();
                continue;
            }
            key = reinterpret_cast<UINT_PTR>(identity.Get());
            identities.push_back(std::move(identity));
        }
        auto known = subunits.find(key);
        if (known != subunits.end()) {
            if (known->second == SubunitState::OnPath)
                return orv::E_TOPOLOGY_LOOP;
            continue;
        }
        subunits.emplace(key, SubunitState::OnPath);
        if (!open(part.Get(), true, key))
            subunits[key] = SubunitState::LeadsNone;
    }
    return S_FALSE;
}

} // namespace

IConnector* FindSoftwareConnector(IPart* pStart, DataFlow flow, HRESULT* phr)
{
    IConnector* pFound = nullptr;
    HRESULT hr = S_FALSE;
    if (pStart) {
        try {
            hr = SearchSoftwareConnector(pStart, flow, &pFound);
        } catch (const std::bad_alloc&) {
            hr = E_OUTOFMEMORY;
        }
    }
    if (phr)
        *phr = hr;
    return pFound;
}

// --- Walk of the device path ----------------------------------------------------

namespace {

// The connectors through which the walk entered a device, by device ID and
// local ID: each hop goes on from what the one before it led to, so meeting
// one of them again is a loop that would never end. A device entered again
// through another connector is no loop, as a path may leave a device and come
// back to it.
class EnteredConnectors
{
public:
    // False, and the connector remembered, when it was not entered before.
    bool EnteredBefore(orv::unique_cotaskmem_string& deviceId, UINT localId)
    {
        for (const auto& entry : m_entries)
            if (entry.localId == localId && orv::SameDeviceId(deviceId.get(), entry.deviceId.get()))
                return true;
        m_entries.push_back(Entry{std::move(deviceId), localId});
        return false;
    }

private:
    struct Entry
    {
        orv::unique_cotaskmem_string deviceId;
        UINT localId;
    };
    std::vector<Entry> m_entries;
};

// A hop whose connector has no local ID cannot be checked for a loop; the
// checks of the other hops still end a loop through one that has. So many hops
// without one in a row are taken for a loop: a device path is a handful of
// devices.
constexpr UINT kMaxUncheckedHops = 64;

// From the endpoint's connector, device by device in the direction of the
// data, to the streaming pin that is connected to nothing: every device on the
// way joins the path. `current` ends at that pin.
HRESULT FollowPathToFilter(IMMDeviceEnumerator* pEnumerator, DataFlow flow, CMyMMDeviceCollection& path,
                           ComPtr<IConnector>& current)
{
    EnteredConnectors entered;
    UINT uncheckedHops = 0;
    for (;;) {
        BOOL fConnected = FALSE;
        ORV_RETURN_IF_FAILED(current->IsConnected(&fConnected));
        if (!fConnected) {
            ConnectorType type;
            ORV_RETURN_IF_FAILED(current->GetType(&type));
            return type == Software_IO ? S_OK : E_FAIL;
        }
        orv::unique_cotaskmem_string deviceId;
        ORV_RETURN_IF_FAILED(current->GetDeviceIdConnectedTo(deviceId.put()));
        ComPtr<IMMDevice> device;
        ORV_RETURN_IF_FAILED(pEnumerator->GetDevice(deviceId.get(), &device));
        ORV_RETURN_IF_FAILED(path.Add(device.Get()));

        ComPtr<IConnector> peer;
        ORV_RETURN_IF_FAILED(current->GetConnectedTo(&peer));
        ComPtr<IPart> peerPart;
        ORV_RETURN_IF_FAILED(peer.As(&peerPart));
        // The loop check needs the local ID, which the walk itself does not:
        // a connector that cannot tell it is followed unchecked.
        UINT peerId = 0;
        const HRESULT hrId = peerPart->GetLocalId(&peerId);
        if (FAILED(hrId)) {
            ORV_TRACE_I(TRACE_ERROR, kApiUnit, 960,
                        "topology walk: no local ID of a connector (0x%08X); its hop is not checked for a loop", hrId);
            if (++uncheckedHops == kMaxUncheckedHops) {
                ORV_TRACE_I(TRACE_ERROR, kApiUnit, 961,
                            "topology walk: %d hops in a row without a local ID, taken for a loop", kMaxUncheckedHops);
                return orv::E_TOPOLOGY_LOOP;
            }
        } else {
            uncheckedHops = 0;
            if (entered.EnteredBefore(deviceId, peerId))
                return orv::E_TOPOLOGY_LOOP;
        }
        HRESULT hrSearch;
        // Stored through the address: mingw-w64's ComPtr::Attach would add a
        // second reference to the one the search hands over.
        *current.ReleaseAndGetAddressOf() = FindSoftwareConnector(peerPart.Get(), flow, &hrSearch);
        ORV_RETURN_IF_FAILED(hrSearch);
        if (!current)
            return orv::E_NOT_FOUND;
    }
}

// The Software_IO pin of the category among the filter's connectors: the last
// one in index order wins. Only a capture path can carry a keyword detector.
HRESULT FindDetectorPin(IMMDevice* pFilter, const GUID& category, DataFlow flow, UINT32* pnDetectorPin,
                        UINT32* peDetectorKind)
{
    ComPtr<IDeviceTopology> filterTopology;
    ORV_RETURN_IF_FAILED(pFilter->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                           reinterpret_cast<void**>(filterTopology.GetAddressOf())));
    UINT connectors = 0;
    ORV_RETURN_IF_FAILED(filterTopology->GetConnectorCount(&connectors));
    for (UINT i = 0; i < connectors; ++i) {
        ComPtr<IConnector> connector;
        ORV_RETURN_IF_FAILED(filterTopology->GetConnector(i, &connector));
        ConnectorType type;
        ORV_RETURN_IF_FAILED(connector->GetType(&type));
        if (type != Software_IO)
            continue;
        DataFlow connectorFlow;
        ORV_RETURN_IF_FAILED(connector->GetDataFlow(&connectorFlow));
        if (connectorFlow != flow)
            continue;
        ComPtr<IPart> part;
        ORV_RETURN_IF_FAILED(connector.As(&part));
        GUID subtype;
        ORV_RETURN_IF_FAILED(part->GetSubType(&subtype));
        UINT localId;
        ORV_RETURN_IF_FAILED(part->GetLocalId(&localId));
        if (flow == Out && subtype == category) {
            *pnDetectorPin = localId & 0xFFFF;
            if (category == KSNODETYPE_OrvKeywordDetector)
                *peDetectorKind = DetectorKindOrvane;
            else if (category == KSNODETYPE_AUDIO_KEYWORDDETECTOR)
                *peDetectorKind = DetectorKindStandard;
        }
    }
    return S_OK;
}

HRESULT Walk(LPCWSTR pwszEndpointId, const GUID& category, ComPtr<CMyMMDeviceCollection>& path, UINT32* pnFilterDevice,
             UINT32* pnDetectorPin, UINT32* peDetectorKind)
{
    ComPtr<IMMDeviceEnumerator> enumerator;
    ORV_RETURN_IF_FAILED(
        ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&enumerator)));

    ComPtr<IMMDevice> endpoint;
    ORV_RETURN_IF_FAILED(enumerator->GetDevice(pwszEndpointId, &endpoint));
    ORV_RETURN_IF_FAILED(path->Add(endpoint.Get()));

    ComPtr<IDeviceTopology> endpointTopology;
    ORV_RETURN_IF_FAILED(endpoint->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                            reinterpret_cast<void**>(endpointTopology.GetAddressOf())));
    ComPtr<IConnector> current;
    ORV_RETURN_IF_FAILED(endpointTopology->GetConnector(0, &current));
    DataFlow endpointFlow;
    ORV_RETURN_IF_FAILED(current->GetDataFlow(&endpointFlow));
    const DataFlow flow = endpointFlow == In ? In : Out;
    ORV_RETURN_IF_FAILED(FollowPathToFilter(enumerator.Get(), flow, *path.Get(), current));

    UINT count = 0;
    ORV_RETURN_IF_FAILED(path->GetCount(&count));
    const UINT filterIndex = count - 1;
    ComPtr<IMMDevice> filter;
    ORV_RETURN_IF_FAILED(path->Item(filterIndex, &filter));
    UINT32 detectorPin = 0xFFFFFFFF;
    UINT32 kind = DetectorKindNone;
    ORV_RETURN_IF_FAILED(FindDetectorPin(filter.Get(), category, flow, &detectorPin, &kind));

    *pnFilterDevice = filterIndex;
    *pnDetectorPin = detectorPin;
    *peDetectorKind = kind;
    return S_OK;
}

} // namespace

HRESULT WalkEndpointTopology(LPCWSTR pwszEndpointId, const GUID* pCategory, CMyMMDeviceCollection** ppPath,
                             UINT32* pnFilterDevice, UINT32* pnDetectorPin, UINT32* peDetectorKind)
{
    if (!pwszEndpointId || !pCategory || !ppPath || !pnFilterDevice || !pnDetectorPin || !peDetectorKind)
        return E_INVALIDARG;

    ComPtr<CMyMMDeviceCollection> path = CMyMMDeviceCollection::Create();
    if (!path)
        return E_OUTOFMEMORY;
    UINT32 filterDevice = 0, detectorPin = 0, kind = 0;
    HRESULT hr;
    try {
        hr = Walk(pwszEndpointId, *pCategory, path, &filterDevice, &detectorPin, &kind);
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    }
    if (FAILED(hr))
        return hr;
    *ppPath = path.Detach();
    *pnFilterDevice = filterDevice;
    *pnDetectorPin = detectorPin;
    *peDetectorKind = kind;
    return hr;
}
