// Device topologies of the virtual codec: IDeviceTopology, the parts
// (IPart with IConnector or ISubUnit) and IPartsList.
#include "com_object.h"
#include "objects.h"

#include <cstdio>

namespace vcodec {
namespace {

const HRESULT E_NOTFOUND_ = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

HRESULT CreatePart(const std::shared_ptr<Machine>& machine, const std::shared_ptr<Device>& device, size_t part,
                   REFIID riid, void** ppv) noexcept;

std::wstring GlobalId(const Device& device, const PartModel& part)
{
    wchar_t suffix[16];
    std::swprintf(suffix, 16, L"/%08X", part.localId);
    return device.id + suffix;
}

class PartsList final : public ComObject<IPartsList>
{
public:
    PartsList(std::shared_ptr<Machine> machine, std::shared_ptr<Device> device, std::vector<size_t> parts,
              std::optional<UINT> reportedCount)
        : m_machine(std::move(machine)), m_device(std::move(device)), m_parts(std::move(parts)),
          m_reportedCount(reportedCount)
    {
    }

    HRESULT STDMETHODCALLTYPE GetCount(UINT* pCount) override
    {
        VC_GATE("IPartsList", "GetCount");
        if (!pCount)
            return E_POINTER;
        *pCount = m_reportedCount ? *m_reportedCount : static_cast<UINT>(m_parts.size());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetPart(UINT nIndex, IPart** ppPart) override
    {
        VC_GATE("IPartsList", "GetPart");
        if (!ppPart)
            return E_POINTER;
        *ppPart = nullptr;
        if (nIndex >= m_parts.size())
            return E_INVALIDARG;
        return CreatePart(m_machine, m_device, m_parts[nIndex], __uuidof(IPart), reinterpret_cast<void**>(ppPart));
    }

private:
    std::shared_ptr<Machine> m_machine;
    std::shared_ptr<Device> m_device;
    std::vector<size_t> m_parts;
    std::optional<UINT> m_reportedCount;
};

class Part final : public ComObject<IPart, IConnector, ISubUnit>
{
public:
    Part(std::shared_ptr<Machine> machine, std::shared_ptr<Device> device, size_t index)
        : m_machine(std::move(machine)), m_device(std::move(device)), m_index(index)
    {
    }

    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override
    {
        if ((riid == __uuidof(IConnector) && !Model().isConnector) ||
            (riid == __uuidof(ISubUnit) && Model().isConnector)) {
            if (!ppv)
                return E_POINTER;
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        return ComObject::QueryInterface(riid, ppv);
    }

    // IPart
    HRESULT STDMETHODCALLTYPE GetName(LPWSTR* ppwstrName) override
    {
        VC_GATE("IPart", "GetName");
        if (!ppwstrName)
            return E_POINTER;
        return CoTaskMemString(Model().name, ppwstrName);
    }
    HRESULT STDMETHODCALLTYPE GetLocalId(UINT* pnId) override
    {
        VC_GATE("IPart", "GetLocalId");
        if (!pnId)
            return E_POINTER;
        *pnId = Model().localId;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetGlobalId(LPWSTR* ppwstrGlobalId) override
    {
        VC_GATE("IPart", "GetGlobalId");
        if (!ppwstrGlobalId)
            return E_POINTER;
        *ppwstrGlobalId = nullptr;
        try {
            return CoTaskMemString(GlobalId(*m_device, Model()), ppwstrGlobalId);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE GetPartType(PartType* pPartType) override
    {
        VC_GATE("IPart", "GetPartType");
        if (!pPartType)
            return E_POINTER;
        *pPartType = Model().isConnector ? Connector : Subunit;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSubType(GUID* pSubType) override
    {
        VC_GATE("IPart", "GetSubType");
        if (!pSubType)
            return E_POINTER;
        *pSubType = Model().subtype;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetControlInterfaceCount(UINT* pCount) override
    {
        VC_GATE("IPart", "GetControlInterfaceCount");
        if (!pCount)
            return E_POINTER;
        *pCount = 0;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetControlInterface(UINT, IControlInterface** ppInterfaceDesc) override
    {
        VC_GATE("IPart", "GetControlInterface");
        if (!ppInterfaceDesc)
            return E_POINTER;
        *ppInterfaceDesc = nullptr;
        return E_INVALIDARG;
    }
    HRESULT STDMETHODCALLTYPE EnumPartsIncoming(IPartsList** ppParts) override
    {
        VC_GATE("IPart", "EnumPartsIncoming");
        return Enum(Model().incoming, Model().incomingResult, ppParts);
    }
    HRESULT STDMETHODCALLTYPE EnumPartsOutgoing(IPartsList** ppParts) override
    {
        VC_GATE("IPart", "EnumPartsOutgoing");
        return Enum(Model().outgoing, Model().outgoingResult, ppParts);
    }
    HRESULT STDMETHODCALLTYPE GetTopologyObjects(IDeviceTopology** ppTopology) override
    {
        VC_GATE("IPart", "GetTopologyObject");
        if (!ppTopology)
            return E_POINTER;
        return CreateTopology(m_machine, m_device, __uuidof(IDeviceTopology), reinterpret_cast<void**>(ppTopology));
    }
    HRESULT STDMETHODCALLTYPE Activate(DWORD, REFIID, void** ppvObject) override
    {
        VC_GATE("IPart", "Activate");
        if (!ppvObject)
            return E_POINTER;
        *ppvObject = nullptr;
        return E_NOINTERFACE;
    }
    HRESULT STDMETHODCALLTYPE RegisterControlChangeCallback(REFGUID, IControlChangeNotify*) override
    {
        VC_GATE("IPart", "RegisterControlChangeCallback");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE UnregisterControlChangeCallback(IControlChangeNotify*) override
    {
        VC_GATE("IPart", "UnregisterControlChangeCallback");
        return E_NOTIMPL;
    }

    // IConnector
    HRESULT STDMETHODCALLTYPE GetType(ConnectorType* pType) override
    {
        VC_GATE("IConnector", "GetType");
        if (!pType)
            return E_POINTER;
        *pType = Model().connectorType;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetDataFlow(DataFlow* pFlow) override
    {
        VC_GATE("IConnector", "GetDataFlow");
        if (!pFlow)
            return E_POINTER;
        *pFlow = Model().flow;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE ConnectTo(IConnector*) override
    {
        VC_GATE("IConnector", "ConnectTo");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE Disconnect() override
    {
        VC_GATE("IConnector", "Disconnect");
        return E_NOTIMPL;
    }
    HRESULT STDMETHODCALLTYPE IsConnected(WINBOOL* pbConnected) override
    {
        VC_GATE("IConnector", "IsConnected");
        if (!pbConnected)
            return E_POINTER;
        *pbConnected = Peer() != nullptr;
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnectedTo(IConnector** ppConTo) override
    {
        VC_GATE("IConnector", "GetConnectedTo");
        if (!ppConTo)
            return E_POINTER;
        *ppConTo = nullptr;
        auto peer = Peer();
        if (!peer)
            return E_NOTFOUND_;
        return CreatePart(m_machine, peer, Model().connectedTo->part, __uuidof(IConnector),
                          reinterpret_cast<void**>(ppConTo));
    }
    HRESULT STDMETHODCALLTYPE GetConnectorIdConnectedTo(LPWSTR* ppwstrConnectorId) override
    {
        VC_GATE("IConnector", "GetConnectorIdConnectedTo");
        if (!ppwstrConnectorId)
            return E_POINTER;
        *ppwstrConnectorId = nullptr;
        auto peer = Peer();
        if (!peer)
            return E_NOTFOUND_;
        try {
            return CoTaskMemString(GlobalId(*peer, peer->parts[Model().connectedTo->part]), ppwstrConnectorId);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }
    HRESULT STDMETHODCALLTYPE GetDeviceIdConnectedTo(LPWSTR* ppwstrDeviceId) override
    {
        VC_GATE("IConnector", "GetDeviceIdConnectedTo");
        if (!ppwstrDeviceId)
            return E_POINTER;
        *ppwstrDeviceId = nullptr;
        auto peer = Peer();
        if (!peer)
            return E_NOTFOUND_;
        return CoTaskMemString(peer->id, ppwstrDeviceId);
    }

private:
    const PartModel& Model() const { return m_device->parts[m_index]; }

    std::shared_ptr<Device> Peer() const
    {
        const auto& to = Model().connectedTo;
        return to ? m_machine->FindDevice(to->device) : nullptr;
    }

    // No parts in a direction is E_NOTFOUND, as the platform answers at the
    // edge of a device's topology.
    HRESULT Enum(const std::vector<size_t>& parts, const std::optional<HRESULT>& result, IPartsList** ppParts)
    {
        if (!ppParts)
            return E_POINTER;
        *ppParts = nullptr;
        if (result)
            return *result;
        if (parts.empty())
            return E_NOTFOUND_;
        try {
            return CreateAndQuery<PartsList>(__uuidof(IPartsList), reinterpret_cast<void**>(ppParts), m_machine,
                                             m_device, parts, Model().listCount);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
    }

    std::shared_ptr<Machine> m_machine;
    std::shared_ptr<Device> m_device;
    size_t m_index;
};

class Topology final : public ComObject<IDeviceTopology>
{
public:
    Topology(std::shared_ptr<Machine> machine, std::shared_ptr<Device> device)
        : m_machine(std::move(machine)), m_device(std::move(device))
    {
    }

    HRESULT STDMETHODCALLTYPE GetConnectorCount(UINT* pCount) override
    {
        VC_GATE("IDeviceTopology", "GetConnectorCount");
        if (!pCount)
            return E_POINTER;
        *pCount = m_device->connectorCount ? *m_device->connectorCount
                                           : static_cast<UINT>(m_device->ConnectorCount());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetConnector(UINT nIndex, IConnector** ppConnector) override
    {
        VC_GATE("IDeviceTopology", "GetConnector");
        if (!ppConnector)
            return E_POINTER;
        *ppConnector = nullptr;
        const size_t part = m_device->ConnectorPart(nIndex);
        if (part == Device::npos)
            return E_INVALIDARG;
        return CreatePart(m_machine, m_device, part, __uuidof(IConnector), reinterpret_cast<void**>(ppConnector));
    }
    HRESULT STDMETHODCALLTYPE GetSubunitCount(UINT* pCount) override
    {
        VC_GATE("IDeviceTopology", "GetSubunitCount");
        if (!pCount)
            return E_POINTER;
        *pCount = static_cast<UINT>(m_device->SubunitCount());
        return S_OK;
    }
    HRESULT STDMETHODCALLTYPE GetSubunit(UINT nIndex, ISubUnit** ppSubunit) override
    {
        VC_GATE("IDeviceTopology", "GetSubunit");
        if (!ppSubunit)
            return E_POINTER;
        *ppSubunit = nullptr;
        const size_t part = m_device->SubunitPart(nIndex);
        if (part == Device::npos)
            return E_INVALIDARG;
        return CreatePart(m_machine, m_device, part, __uuidof(ISubUnit), reinterpret_cast<void**>(ppSubunit));
    }
    HRESULT STDMETHODCALLTYPE GetPartById(UINT nId, IPart** ppPart) override
    {
        VC_GATE("IDeviceTopology", "GetPartById");
        if (!ppPart)
            return E_POINTER;
        *ppPart = nullptr;
        for (size_t i = 0; i < m_device->parts.size(); ++i)
            if (m_device->parts[i].localId == nId)
                return CreatePart(m_machine, m_device, i, __uuidof(IPart), reinterpret_cast<void**>(ppPart));
        return E_NOTFOUND_;
    }
    HRESULT STDMETHODCALLTYPE GetDeviceId(LPWSTR* ppwstrDeviceId) override
    {
        VC_GATE("IDeviceTopology", "GetDeviceId");
        if (!ppwstrDeviceId)
            return E_POINTER;
        return CoTaskMemString(m_device->id, ppwstrDeviceId);
    }
    HRESULT STDMETHODCALLTYPE GetSignalPath(IPart*, IPart*, WINBOOL, IPartsList** ppParts) override
    {
        VC_GATE("IDeviceTopology", "GetSignalPath");
        if (!ppParts)
            return E_POINTER;
        *ppParts = nullptr;
        return E_NOTIMPL;
    }

private:
    std::shared_ptr<Machine> m_machine;
    std::shared_ptr<Device> m_device;
};

HRESULT CreatePart(const std::shared_ptr<Machine>& machine, const std::shared_ptr<Device>& device, size_t part,
                   REFIID riid, void** ppv) noexcept
{
    return CreateAndQuery<Part>(riid, ppv, machine, device, part);
}

} // namespace

HRESULT CreateTopology(const std::shared_ptr<Machine>& machine, const std::shared_ptr<Device>& device, REFIID riid,
                       void** ppv) noexcept
{
    return CreateAndQuery<Topology>(riid, ppv, machine, device);
}

} // namespace vcodec
