#include "stream/device_collection.h"

#include <objbase.h>
#include <ks.h>
#include <ksmedia.h>
#include <wrl/client.h>

#include <cstring>
#include <cwchar>

#include "platform/ks_audio.h"

using Microsoft::WRL::ComPtr;
using orv::stream::PathEntry;
using orv::stream::TaskMemArray;

// mingw-w64 names IPart::GetTopologyObject "GetTopologyObjects"; the slot is the same.

namespace {

constexpr UINT32 kKindShift = 16;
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
    if (FAILED(pDevice->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr,
                                 reinterpret_cast<void**>(ks.GetAddressOf()))))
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
// skipped.
UINT32 ConnectorIndexOf(IPart* pPart, UINT32 connectorId)
{
    ComPtr<IDeviceTopology> topology;
    UINT count = 0;
    if (FAILED(pPart->GetTopologyObjects(topology.GetAddressOf())) || FAILED(topology->GetConnectorCount(&count)))
        return 0;
    for (UINT index = 0; index < count; ++index)
    {
        ComPtr<IConnector> connector;
        ComPtr<IPart> part;
        UINT localId = 0;
        if (FAILED(topology->GetConnector(index, connector.GetAddressOf())) ||
            FAILED(connector.As(&part)) || FAILED(part->GetLocalId(&localId)))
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

void* COrvMMDeviceCollection::operator new(size_t cb, const std::nothrow_t&) noexcept
{
    return ::CoTaskMemAlloc(cb);
}

void COrvMMDeviceCollection::operator delete(void* p) noexcept
{
    ::CoTaskMemFree(p);
}

void COrvMMDeviceCollection::ClearLists() noexcept
{
    for (UINT32 i = 0; i < m_Devices.Size(); ++i)
    {
        if (m_Devices[i])
            m_Devices[i]->Release();
    }
    for (UINT32 i = 0; i < m_DeviceIds.Size(); ++i)
        ::CoTaskMemFree(m_DeviceIds[i]);
    m_Devices.Clear();
    m_DeviceIds.Clear();
}

STDMETHODIMP COrvMMDeviceCollection::QueryInterface(REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    if (riid == IID_IUnknown || riid == __uuidof(IMMDeviceCollection))
    {
        *ppv = static_cast<IMMDeviceCollection*>(this);
        AddRef();
        return S_OK;
    }
    *ppv = nullptr;
    return E_NOTIMPL;
}

STDMETHODIMP_(ULONG) COrvMMDeviceCollection::AddRef()
{
    return static_cast<ULONG>(::InterlockedIncrement(&m_cRef));
}

STDMETHODIMP_(ULONG) COrvMMDeviceCollection::Release()
{
    const LONG cRef = ::InterlockedDecrement(&m_cRef);
    if (cRef == 0)
        delete this;
    return static_cast<ULONG>(cRef);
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
    if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                  IID_PPV_ARGS(enumerator.GetAddressOf()))) ||
        FAILED(enumerator->GetDevice(pwszEndpointId, device.GetAddressOf())) || FAILED(device.As(&endpoint)) ||
        FAILED(endpoint->GetDataFlow(&flow)) ||
        FAILED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                reinterpret_cast<void**>(topology.GetAddressOf()))) ||
        FAILED(topology->GetConnector(0, connector.GetAddressOf())) || FAILED(connector.As(&part)))
        return;

    TaskMemArray<PathEntry> path;
    // Only the walk's effects count: the lists and the result fields.
    (void)WalkTopologyPart(enumerator.Get(), part.Get(), path, flow);
}

bool COrvMMDeviceCollection::FindOrAddDevice(IMMDeviceEnumerator* pEnumerator, LPCWSTR pwszDeviceId,
                                             UINT32* pIndex)
{
    ComPtr<IMMDevice> device;
    if (FAILED(pEnumerator->GetDevice(pwszDeviceId, device.GetAddressOf())))
        return false;
    for (UINT32 i = 0; i < m_DeviceIds.Size(); ++i)
    {
        if (std::wcscmp(m_DeviceIds[i], pwszDeviceId) == 0)
        {
            *pIndex = i;
            return true;
        }
    }
    const size_t cb = (std::wcslen(pwszDeviceId) + 1) * sizeof(WCHAR);
    auto* copy = static_cast<LPWSTR>(::CoTaskMemAlloc(cb));
    if (!copy)
        return false;
    std::memcpy(copy, pwszDeviceId, cb);
    if (!m_DeviceIds.Push(copy))
    {
        ::CoTaskMemFree(copy);
        return false;
    }
    if (!m_Devices.Push(device.Get()))
    {
        // Both lists keep the same length: an ID without its device goes again.
        m_DeviceIds.Pop();
        ::CoTaskMemFree(copy);
        return false;
    }
    device.Detach();
    *pIndex = m_Devices.Size() - 1;
    return true;
}

UINT32 COrvMMDeviceCollection::WalkTopologyPart(IMMDeviceEnumerator* pEnumerator, IPart* pPart,
                                                TaskMemArray<PathEntry>& path, EDataFlow flow)
{
    UINT localId = 0;
    ComPtr<IDeviceTopology> topology;
    LPWSTR pwszDeviceId = nullptr;
    if (FAILED(pPart->GetLocalId(&localId)) || FAILED(pPart->GetTopologyObjects(topology.GetAddressOf())) ||
        FAILED(topology->GetDeviceId(&pwszDeviceId)))
        return 0;
    UINT32 nDevice = 0;
    const bool fFound = FindOrAddDevice(pEnumerator, pwszDeviceId, &nDevice);
    ::CoTaskMemFree(pwszDeviceId);
    if (!fFound)
        return 0;

    // A part already on the current path closes a loop: this branch ends here.
    for (UINT32 i = 0; i < path.Size(); ++i)
    {
        if (path[i].nDevice == nDevice && path[i].nLocalId == localId)
            return 0;
    }
    if (!path.Push(PathEntry{nDevice, localId}))
        return 0;

    UINT32 result = 0;
    const UINT32 v = ClassifySoftwareIoConnector(m_Devices[nDevice], pPart, flow);
    const UINT32 kind = v >> kKindShift;
    if (kind == kKindFinal)
    {
        m_nSoftwareIoDevice = nDevice;
        m_nSoftwareIoConnector = v & 0xFFFF;
        m_fSoftwareIoFinal = TRUE;
        result = 1;
    }
    else if (kind == kKindSoftwareIo)
    {
        // The walk does not go beyond a Software_IO connector; a later one met
        // in walk order replaces this one.
        m_nSoftwareIoDevice = nDevice;
        m_nSoftwareIoConnector = v & 0xFFFF;
        result = 1;
    }
    else
    {
        ComPtr<IPartsList> neighbours;
        if (SUCCEEDED(EnumNeighbours(pPart, flow, true, neighbours.GetAddressOf())))
        {
            UINT count = 0;
            if (SUCCEEDED(neighbours->GetCount(&count)))
            {
                for (UINT k = 0; k < count; ++k)
                {
                    ComPtr<IPart> next;
                    if (FAILED(neighbours->GetPart(k, next.GetAddressOf())))
                        continue;
                    result = WalkTopologyPart(pEnumerator, next.Get(), path, flow);
                    if (result != 0 && m_fSoftwareIoFinal)
                        break;
                }
            }
        }
        else
        {
            // The edge of this device's topology: go on in the device it is
            // connected to.
            ComPtr<IConnector> connector;
            ComPtr<IConnector> connectedTo;
            ComPtr<IPart> next;
            if (SUCCEEDED(ComPtr<IPart>(pPart).As(&connector)) &&
                SUCCEEDED(connector->GetConnectedTo(connectedTo.GetAddressOf())) &&
                SUCCEEDED(connectedTo.As(&next)))
                result = WalkTopologyPart(pEnumerator, next.Get(), path, flow);
        }
    }
    path.Pop();
    return result;
}

UINT32 COrvMMDeviceCollection::ClassifySoftwareIoConnector(IMMDevice* pDevice, IPart* pPart, EDataFlow flow)
{
    PartType partType = Subunit;
    ComPtr<IConnector> connector;
    ConnectorType connectorType = Unknown_Connector;
    if (FAILED(pPart->GetPartType(&partType)) || partType != Connector ||
        FAILED(ComPtr<IPart>(pPart).As(&connector)) || FAILED(connector->GetType(&connectorType)) ||
        connectorType != Software_IO)
        return 0;

    UINT32 kind = kKindSoftwareIo;
    UINT connectorId = 0;
    const bool fHaveId = SUCCEEDED(pPart->GetLocalId(&connectorId));
    if (fHaveId && IsOffloadConnector(pDevice, pPart, flow, connectorId))
        kind = kKindFinal;
    const UINT32 index = fHaveId ? ConnectorIndexOf(pPart, connectorId) : 0;
    return (kind << kKindShift) + index;
}
