#include "stream/device_collection.h"

#include <objbase.h>
#include <ks.h>
#include <ksmedia.h>
#include <wrl/client.h>

#include <cstring>
#include <cwchar>

#include "common/device_id.h"
#include "platform/ks_audio.h"
#include "trace/trace.h"

using Microsoft::WRL::ComPtr;
using orv::stream::TaskMemArray;

// mingw-w64 names IPart::GetTopologyObject "GetTopologyObjects"; the slot is the same.

namespace {

constexpr UINT32 kKindSoftwareIo = 1;
constexpr UINT32 kKindFinal = 2;

// The neighbours of a part in the walk direction (toward the far end of the
// stream), or against it.
HRESULT EnumNeighbours(IPart* pPart, EDataFlow flow, bool fWithFlow, IPartsList** ppList)
{
    const bool fOutgoing = (flow == eCapture) == fWithFlow;
    return fOutgoing ? pPart->EnumPartsOutgoing(ppList) : pPart->EnumPartsIncoming(ppList);
}

// The audio engine node next to a Software_IO connector names its offload pin:
// when that is this connector, the connector is the final one.
bool IsOffloadConnector(IMMDevice* pDevice, IPart* pConnector, EDataFlow flow, UINT32 connectorId)
{
    ComPtr<IPartsList> parts;
    ComPtr<IPart> node;
    UINT nodeId = 0;
    if (FAILED(EnumNeighbours(pConnector, flow, false, parts.GetAddressOf())) ||
        FAILED(parts->GetPart(0, node.GetAddressOf())) || FAILED(node->GetLocalId(&nodeId)))
        return false;

    ComPtr<IKsControl> ks;
    if (FAILED(
            pDevice->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, reinterpret_cast<void**>(ks.GetAddressOf()))))
        return false;

    KSP_NODE request{};
    request.Property.Set = KSPROPSETID_AudioEngine;
    request.Property.Id = KSPROPERTY_AUDIOENGINE_DESCRIPTOR;
    request.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    request.NodeId = nodeId & 0xFFFF;
    request.Reserved = 0;
    KSAUDIOENGINE_DESCRIPTOR descriptor{};
    ULONG cbReturned = 0;
    if (FAILED(ks->KsProperty(&request.Property, sizeof(request), &descriptor, sizeof(descriptor), &cbReturned)))
        return false;
    return descriptor.nOffloadPinId == (connectorId & 0xFFFF);
}

// Index of the connector with this local ID in its device's topology; 0 when
// none matches or the topology cannot be read. Connectors whose calls fail are
// skipped, up to an index past the end of the topology: a count that claims
// more connectors than there are ends the scan there.
UINT32 ConnectorIndexOf(IPart* pPart, UINT32 connectorId)
{
    ComPtr<IDeviceTopology> topology;
    UINT count = 0;
    if (FAILED(pPart->GetTopologyObjects(topology.GetAddressOf())) || FAILED(topology->GetConnectorCount(&count)))
        return 0;
    for (UINT index = 0; index < count; ++index) {
        ComPtr<IConnector> connector;
        ComPtr<IPart> part;
        UINT localId = 0;
        const HRESULT hr = topology->GetConnector(index, connector.GetAddressOf());
        if (hr == E_INVALIDARG)
            break;
        if (FAILED(hr) || FAILED(connector.As(&part)) || FAILED(part->GetLocalId(&localId)))
            continue;
        if (localId == connectorId)
            return index;
    }
    return 0;
}

} // namespace

COrvMMDeviceCollection::~COrvMMDeviceCollection()
{
    ClearLists();
}

void COrvMMDeviceCollection::ClearLists() noexcept
{
    for (UINT32 i = 0; i < m_Devices.Size(); ++i) {
        if (m_Devices[i])
            m_Devices[i]->Release();
    }
    for (UINT32 i = 0; i < m_DeviceIds.Size(); ++i)
        ::CoTaskMemFree(m_DeviceIds[i]);
    m_Devices.Clear();
    m_DeviceIds.Clear();
}

STDMETHODIMP COrvMMDeviceCollection::GetCount(UINT* pcDevices)
{
    if (!pcDevices)
        return E_POINTER;
    *pcDevices = m_Devices.Size();
    return S_OK;
}

STDMETHODIMP COrvMMDeviceCollection::Item(UINT nDevice, IMMDevice** ppDevice)
{
    if (!ppDevice)
        return E_POINTER;
    if (nDevice >= m_Devices.Size() || !m_Devices[nDevice])
        return E_INVALIDARG;
    m_Devices[nDevice]->AddRef();
    *ppDevice = m_Devices[nDevice];
    return S_OK;
}

void COrvMMDeviceCollection::Fill(LPCWSTR pwszEndpointId)
{
    if (!pwszEndpointId)
        return;
    // The result fields keep their values: each collection is filled once,
    // right after construction.
    ClearLists();

    ComPtr<IMMDeviceEnumerator> enumerator;
    ComPtr<IMMDevice> device;
    ComPtr<IMMEndpoint> endpoint;
    EDataFlow flow = eCapture;
    ComPtr<IDeviceTopology> topology;
    ComPtr<IConnector> connector;
    ComPtr<IPart> part;
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_INPROC_SERVER,
                                  IID_PPV_ARGS(enumerator.GetAddressOf()))) ||
        FAILED(enumerator->GetDevice(pwszEndpointId, device.GetAddressOf())) || FAILED(device.As(&endpoint)) ||
        FAILED(endpoint->GetDataFlow(&flow)) ||
        FAILED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(topology.GetAddressOf()))) ||
        FAILED(topology->GetConnector(0, connector.GetAddressOf())) || FAILED(connector.As(&part)))
        return;

    // Only the walk's effects count: the lists and the result fields.
    (void)WalkTopologyPart(enumerator.Get(), part.Get(), flow);
}

bool COrvMMDeviceCollection::FindOrAddDevice(IMMDeviceEnumerator* pEnumerator, LPCWSTR pwszDeviceId, UINT32* pIndex)
{
    // A device path holds a handful of devices: a scan is the cheapest lookup.
    for (UINT32 i = 0; i < m_DeviceIds.Size(); ++i) {
        if (orv::SameDeviceId(m_DeviceIds[i], pwszDeviceId)) {
            *pIndex = i;
            return true;
        }
    }
    ComPtr<IMMDevice> device;
    if (FAILED(pEnumerator->GetDevice(pwszDeviceId, device.GetAddressOf())))
        return false;
    const size_t cb = (std::wcslen(pwszDeviceId) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc(cb));
    if (!copy)
        return false;
    std::memcpy(copy, pwszDeviceId, cb);
    if (!m_DeviceIds.Push(copy)) {
        ::CoTaskMemFree(copy);
        return false;
    }
    if (!m_Devices.Push(device.Get())) {
        // Both lists keep the same length: an ID without its device goes again.
        m_DeviceIds.Pop();
        ::CoTaskMemFree(copy);
        return false;
    }
    device.Detach();
    *pIndex = m_Devices.Size() - 1;
    return true;
}

namespace {

// A Software_IO connector that a walk set as the result: its device index and
// its connector index.
struct SoftwareIoHit
{
    BOOL fSet;
    UINT32 nDevice;
    UINT32 nConnector;
};

// What the walk of one part gave: its result, and the last connector it set.
struct PartOutcome
{
    UINT32 result;
    SoftwareIoHit last;
};

// What the walk knows of a part, by its device index and local ID.
struct PartRecord
{
    enum State : UINT32
    {
        Empty,
        OnPath,   // its walk is under way, at `depth` of the path: meeting it again closes a loop
        Walked,   // its walk ended with `outcome`, which holds wherever it is met again
        Unsettled // its walk met itself or the path above it: it lies on a loop, and is walked again when met
    };
    UINT64 key;
    State state;
    UINT32 depth;
    PartOutcome outcome;
};

// The parts met by a walk, in an open-addressing table in task memory. A
// failed growth reports no room; the table stays as it was.
class PartTable
{
public:
    PartTable() noexcept = default;
    ~PartTable() { ::CoTaskMemFree(m_p); }
    PartTable(const PartTable&) = delete;
    PartTable& operator=(const PartTable&) = delete;

    // The record of a key, or null when the part was never met.
    PartRecord* Find(UINT64 key) noexcept
    {
        if (!m_p)
            return nullptr;
        PartRecord* slot = Slot(key);
        return slot->state == PartRecord::Empty ? nullptr : slot;
    }
    // A new record of a key that is not in the table yet; null if no room.
    PartRecord* Add(UINT64 key) noexcept
    {
        if ((m_n + 1) * 2 > m_cap && !Grow())
            return nullptr;
        PartRecord* slot = Slot(key);
        slot->key = key;
        ++m_n;
        return slot;
    }

private:
    static UINT64 Hash(UINT64 key) noexcept
    {
        key ^= key >> 33;
        key *= 0xFF51AFD7ED558CCDull;
        key ^= key >> 33;
        return key;
    }
    // The slot of the key, or the empty slot where it belongs.
    PartRecord* Slot(UINT64 key) const noexcept
    {
        for (UINT64 i = Hash(key);; ++i) {
            PartRecord* slot = &m_p[i & (m_cap - 1)];
            if (slot->state == PartRecord::Empty || slot->key == key)
                return slot;
        }
    }
    bool Grow() noexcept
    {
        const UINT64 cap = m_cap ? UINT64{m_cap} * 2 : 64;
        if (cap > 0x40000000)
            return false;
        auto* p = static_cast<PartRecord*>(::CoTaskMemAlloc(cap * sizeof(PartRecord)));
        if (!p)
            return false;
        std::memset(p, 0, cap * sizeof(PartRecord));
        PartRecord* old = m_p;
        const UINT32 oldCap = m_cap;
        m_p = p;
        m_cap = static_cast<UINT32>(cap);
        for (UINT32 i = 0; i < oldCap; ++i) {
            if (old[i].state != PartRecord::Empty)
                *Slot(old[i].key) = old[i];
        }
        ::CoTaskMemFree(old);
        return true;
    }

    PartRecord* m_p = nullptr;
    UINT32 m_n = 0;
    UINT32 m_cap = 0;
};

// No loop closed inside a walk: deeper than any path.
constexpr UINT32 kNoLoop = 0xFFFFFFFFu;

// A part whose neighbours are being walked, on the walk's own stack (its
// depth on the path is its index there). It holds one reference on its
// neighbour list, or on the one part across its device's edge. `loopDepth`
// is the shallowest depth of the path at which a loop closed inside its walk.
struct WalkFrame
{
    UINT64 key;
    IPartsList* pNeighbours;
    IPart* pAcross;
    UINT nCount;
    UINT nNext;
    BOOL fStop;
    UINT32 loopDepth;
    PartOutcome outcome;
};

} // namespace

// The walk of COrvMMDeviceCollection::WalkTopologyPart, in the order of the
// recursive walk it replaces (a part, then each neighbour's whole branch in
// list order), with the same outcome, and two differences in how it gets there.
// Its stack is in task memory, so a long chain of parts cannot exhaust the
// thread's stack. And a part met again is not always walked again: the walk of
// a part that met neither itself nor a part of the path above it lies on no
// loop, and depends only on the part, since a part of any path to it that it
// could reach would close a loop through it. Such a part's branch would list no
// new device and set the connector fields to the same last connector once more,
// so the walk repeats the remembered outcome instead, and a topology without
// loops costs each part once, not once per path to it. A part whose walk met
// itself or the path above it ("unsettled") lies on a loop, and is walked again
// with the path as it is then, as the recursive walk does; kMaxRewalks bounds
// how often.
class COrvMMDeviceCollection::Walk
{
public:
    Walk(COrvMMDeviceCollection& collection, IMMDeviceEnumerator* pEnumerator, EDataFlow flow) noexcept
        : m_c(collection), m_pEnumerator(pEnumerator), m_flow(flow)
    {}
    ~Walk()
    {
        while (m_frames.Size())
            PopFrame();
    }
    Walk(const Walk&) = delete;
    Walk& operator=(const Walk&) = delete;

    UINT32 Run(IPart* pStart) noexcept
    {
        PartOutcome outcome{};
        bool fNewFrame = Begin(pStart, &outcome);
        while (m_frames.Size()) {
            WalkFrame& frame = m_frames.Back();
            if (!fNewFrame) {
                // The branch of one neighbour ended: its result is the part's
                // result so far, and its last connector the part's last one.
                frame.outcome.result = outcome.result;
                if (outcome.last.fSet)
                    frame.outcome.last = outcome.last;
                if (outcome.result != 0 && m_c.m_fSoftwareIoFinal)
                    frame.fStop = TRUE;
            }
            ComPtr<IPart> next;
            if (!frame.fStop && NextNeighbour(frame, next.GetAddressOf())) {
                fNewFrame = Begin(next.Get(), &outcome);
                continue;
            }
            outcome = frame.outcome;
            const UINT64 key = frame.key;
            const UINT32 depth = m_frames.Size() - 1;
            const UINT32 loopDepth = frame.loopDepth;
            PopFrame();
            // A loop that closed below this part lies inside its walk; one
            // that closed at it or above it puts the part on a loop, and its
            // outcome depends on the path.
            if (loopDepth > depth)
                Remember(key, outcome);
            else
                Unsettle(key);
            if (m_frames.Size())
                NoteLoop(loopDepth);
            fNewFrame = false;
        }
        return outcome.result;
    }

private:
    // Starts the walk of a part. Returns true when the part has neighbours to
    // walk (a frame for them is pushed), false when its walk ended at once
    // with *pOutcome.
    bool Begin(IPart* pPart, PartOutcome* pOutcome) noexcept
    {
        *pOutcome = PartOutcome{};
        UINT localId = 0;
        ComPtr<IDeviceTopology> topology;
        LPWSTR pwszDeviceId = nullptr;
        if (FAILED(pPart->GetLocalId(&localId)) || FAILED(pPart->GetTopologyObjects(topology.GetAddressOf())) ||
            FAILED(topology->GetDeviceId(&pwszDeviceId)))
            return false;
        UINT32 nDevice = 0;
        const bool fFound = m_c.FindOrAddDevice(m_pEnumerator, pwszDeviceId, &nDevice);
        ::CoTaskMemFree(pwszDeviceId);
        if (!fFound)
            return false;

        const UINT64 key = (UINT64{nDevice} << 32) | localId;
        PartRecord* record = m_parts.Find(key);
        if (record) {
            switch (record->state) {
            case PartRecord::OnPath:
                // A loop, and this branch ends here.
                NoteLoop(record->depth);
                return false;
            case PartRecord::Walked:
                *pOutcome = record->outcome;
                SetConnector(pOutcome->last);
                return false;
            default:
                if (m_nRewalks == kMaxRewalks) {
                    // Ends the branch as a loop would, and leaves every
                    // outcome on the path unsettled.
                    if (!m_fRewalksSpent)
                        ORV_TRACE_I(TRACE_INFO, kStreamUnit, 33,
                                    "device collection: %d parts walked again; the loops end their branches now",
                                    kMaxRewalks);
                    m_fRewalksSpent = TRUE;
                    NoteLoop(0);
                    return false;
                }
                ++m_nRewalks;
                break;
            }
        } else {
            record = m_parts.Add(key);
            if (!record)
                return false; // no memory to walk it: this branch is cut off
        }
        record->state = PartRecord::OnPath;
        record->depth = m_frames.Size();

        const SoftwareIoClass part = ClassifySoftwareIoConnector(m_c.m_Devices[nDevice], pPart, m_flow);
        if (part.kind == kKindFinal || part.kind == kKindSoftwareIo) {
            // The walk does not go beyond a Software_IO connector; a later one
            // of kind 1 met in walk order replaces this one, while one of kind
            // 2 ends the walk.
            if (part.kind == kKindFinal)
                m_c.m_fSoftwareIoFinal = TRUE;
            *pOutcome = PartOutcome{1, SoftwareIoHit{TRUE, nDevice, part.index}};
            SetConnector(pOutcome->last);
            Remember(key, *pOutcome);
            return false;
        }

        WalkFrame frame{key, nullptr, nullptr, 0, 0, FALSE, kNoLoop, PartOutcome{}};
        ComPtr<IPartsList> neighbours;
        ComPtr<IPart> across;
        if (SUCCEEDED(EnumNeighbours(pPart, m_flow, true, neighbours.GetAddressOf()))) {
            if (FAILED(neighbours->GetCount(&frame.nCount)) || frame.nCount == 0) {
                Remember(key, *pOutcome);
                return false;
            }
            frame.pNeighbours = neighbours.Get();
        } else {
            // The edge of this device's topology: go on in the device it is
            // connected to.
            ComPtr<IConnector> connector;
            ComPtr<IConnector> connectedTo;
            if (FAILED(ComPtr<IPart>(pPart).As(&connector)) ||
                FAILED(connector->GetConnectedTo(connectedTo.GetAddressOf())) || FAILED(connectedTo.As(&across))) {
                Remember(key, *pOutcome);
                return false;
            }
            frame.pAcross = across.Get();
        }
        if (!m_frames.Push(frame)) {
            // Not walked for want of memory: a later meeting tries again.
            Unsettle(key);
            return false;
        }
        // The frame holds these references now.
        neighbours.Detach();
        across.Detach();
        return true;
    }

    // The next neighbour of a frame to walk, with a reference for the caller.
    bool NextNeighbour(WalkFrame& frame, IPart** ppNext) noexcept
    {
        if (frame.pAcross) {
            *ppNext = frame.pAcross;
            frame.pAcross = nullptr;
            return true;
        }
        while (frame.pNeighbours && frame.nNext < frame.nCount) {
            const HRESULT hr = frame.pNeighbours->GetPart(frame.nNext++, ppNext);
            if (SUCCEEDED(hr))
                return true;
            // The answer to an index past the end of the list: a count that
            // claims more parts than the list holds ends it here rather than
            // after 2^32 calls. Any other failure skips only that part.
            if (hr == E_INVALIDARG)
                break;
        }
        return false;
    }

    void SetConnector(const SoftwareIoHit& hit) noexcept
    {
        if (!hit.fSet)
            return;
        m_c.m_nSoftwareIoDevice = hit.nDevice;
        m_c.m_nSoftwareIoConnector = hit.nConnector;
    }

    // A loop closed at `depth` of the path, inside the walk of the innermost
    // frame.
    void NoteLoop(UINT32 depth) noexcept
    {
        WalkFrame& frame = m_frames.Back();
        if (depth < frame.loopDepth)
            frame.loopDepth = depth;
    }

    void Remember(UINT64 key, const PartOutcome& outcome) noexcept
    {
        if (PartRecord* record = m_parts.Find(key)) {
            record->state = PartRecord::Walked;
            record->outcome = outcome;
        }
    }

    void Unsettle(UINT64 key) noexcept
    {
        if (PartRecord* record = m_parts.Find(key))
            record->state = PartRecord::Unsettled;
    }

    void PopFrame() noexcept
    {
        WalkFrame& frame = m_frames.Back();
        if (frame.pNeighbours)
            frame.pNeighbours->Release();
        if (frame.pAcross)
            frame.pAcross->Release();
        m_frames.Pop();
    }

    COrvMMDeviceCollection& m_c;
    IMMDeviceEnumerator* m_pEnumerator;
    EDataFlow m_flow;
    PartTable m_parts;
    TaskMemArray<WalkFrame> m_frames;
    UINT32 m_nRewalks = 0;
    BOOL m_fRewalksSpent = FALSE;
};

UINT32 COrvMMDeviceCollection::WalkTopologyPart(IMMDeviceEnumerator* pEnumerator, IPart* pPart, EDataFlow flow)
{
    Walk walk(*this, pEnumerator, flow);
    return walk.Run(pPart);
}

COrvMMDeviceCollection::SoftwareIoClass
COrvMMDeviceCollection::ClassifySoftwareIoConnector(IMMDevice* pDevice, IPart* pPart, EDataFlow flow)
{
    PartType partType = Subunit;
    ComPtr<IConnector> connector;
    ConnectorType connectorType = Unknown_Connector;
    if (FAILED(pPart->GetPartType(&partType)) || partType != Connector || FAILED(ComPtr<IPart>(pPart).As(&connector)) ||
        FAILED(connector->GetType(&connectorType)) || connectorType != Software_IO)
        return SoftwareIoClass{0, 0};

    UINT32 kind = kKindSoftwareIo;
    UINT connectorId = 0;
    const bool fHaveId = SUCCEEDED(pPart->GetLocalId(&connectorId));
    if (fHaveId && IsOffloadConnector(pDevice, pPart, flow, connectorId))
        kind = kKindFinal;
    return SoftwareIoClass{kind, fHaveId ? ConnectorIndexOf(pPart, connectorId) : 0};
}
