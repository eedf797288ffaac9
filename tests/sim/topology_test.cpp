// Device topologies: connectors, subunits, parts lists and connections
// across devices, walked by a plain client of the DeviceTopology API.
#include "sim_fixture.h"

#include <devicetopology.h>

#include "platform/ks_audio.h"

namespace vcodec::test {
namespace {

std::wstring TakeString(LPWSTR s)
{
    std::wstring out = s ? s : L"";
    ::CoTaskMemFree(s);
    return out;
}

class Topology : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        m_mic = m_machine.AddKeywordMicrophone("mic");
        m_speakers = m_machine.AddRenderEndpoint("speakers");
        ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    }

    ComPtr<IDeviceTopology> TopologyOf(const std::wstring& id)
    {
        ComPtr<IDeviceTopology> topology;
        EXPECT_HR(S_OK, GetDevice(id)->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, &topology));
        return topology;
    }

    // Device IDs from the endpoint to the filter with the streaming pin.
    std::vector<std::wstring> WalkPath(const std::wstring& endpointId)
    {
        std::vector<std::wstring> path{endpointId};
        ComPtr<IConnector> current;
        EXPECT_HR(S_OK, TopologyOf(endpointId)->GetConnector(0, &current));
        DataFlow flow;
        EXPECT_HR(S_OK, current->GetDataFlow(&flow));
        for (int guard = 0; guard < 16; ++guard) {
            BOOL connected = FALSE;
            EXPECT_HR(S_OK, current->IsConnected(&connected));
            if (!connected) {
                ConnectorType type;
                EXPECT_HR(S_OK, current->GetType(&type));
                EXPECT_EQ(Software_IO, type);
                return path;
            }
            LPWSTR next = nullptr;
            EXPECT_HR(S_OK, current->GetDeviceIdConnectedTo(&next));
            path.push_back(TakeString(next));
            ComPtr<IConnector> peer;
            EXPECT_HR(S_OK, current->GetConnectedTo(&peer));
            ComPtr<IPart> peerPart;
            EXPECT_HR(S_OK, peer.As(&peerPart));
            current = NextSoftwareConnector(peerPart.Get(), flow);
            if (!current) {
                ADD_FAILURE() << "no software connector after " << path.size() << " devices";
                return path;
            }
        }
        ADD_FAILURE() << "the walk does not end";
        return path;
    }

    MachineBuilder m_machine;
    Shape m_mic, m_speakers;
};

TEST_F(Topology, EndpointHasOneConnectorConnectedToTheTopologyFilter)
{
    auto topology = TopologyOf(m_mic.EndpointId());
    UINT count = 0;
    ASSERT_HR(S_OK, topology->GetConnectorCount(&count));
    EXPECT_EQ(1u, count);
    ASSERT_HR(S_OK, topology->GetSubunitCount(&count));
    EXPECT_EQ(0u, count);
    LPWSTR id = nullptr;
    ASSERT_HR(S_OK, topology->GetDeviceId(&id));
    EXPECT_EQ(m_mic.EndpointId(), TakeString(id));

    ComPtr<IConnector> connector;
    ASSERT_HR(S_OK, topology->GetConnector(0, &connector));
    DataFlow flow = In;
    ASSERT_HR(S_OK, connector->GetDataFlow(&flow));
    EXPECT_EQ(Out, flow) << "a capture endpoint's connector reports Out";
    ConnectorType type;
    ASSERT_HR(S_OK, connector->GetType(&type));
    EXPECT_EQ(Physical_Internal, type);
    BOOL connected = FALSE;
    ASSERT_HR(S_OK, connector->IsConnected(&connected));
    EXPECT_TRUE(connected);
    ASSERT_HR(S_OK, connector->GetDeviceIdConnectedTo(&id));
    EXPECT_EQ(m_mic.TopologyId(), TakeString(id));

    ComPtr<IConnector> peer;
    ASSERT_HR(S_OK, connector->GetConnectedTo(&peer));
    ComPtr<IPart> peerPart;
    ASSERT_HR(S_OK, peer.As(&peerPart));
    UINT local = 0;
    ASSERT_HR(S_OK, peerPart->GetLocalId(&local));
    EXPECT_EQ(0x10000u, local) << "the jack, pin 0";
    ComPtr<IDeviceTopology> peerTopology;
    ASSERT_HR(S_OK, peerPart->GetTopologyObjects(&peerTopology));
    ASSERT_HR(S_OK, peerTopology->GetDeviceId(&id));
    EXPECT_EQ(m_mic.TopologyId(), TakeString(id));
    // And back.
    ComPtr<IConnector> back;
    ASSERT_HR(S_OK, peer->GetConnectedTo(&back));
    ASSERT_HR(S_OK, back->GetDeviceIdConnectedTo(&id));
    EXPECT_EQ(m_mic.TopologyId(), TakeString(id));
    ASSERT_HR(S_OK, peer->GetDeviceIdConnectedTo(&id));
    EXPECT_EQ(m_mic.EndpointId(), TakeString(id));
    ASSERT_HR(S_OK, connector->GetConnectorIdConnectedTo(&id));
    ASSERT_HR(S_OK, peerPart->GetGlobalId(&id)) ;
    EXPECT_EQ(m_mic.TopologyId() + L"/00010000", TakeString(id));

    // The endpoint's connector is the edge of its device.
    ComPtr<IPart> part;
    ASSERT_HR(S_OK, connector.As(&part));
    IPartsList* parts = reinterpret_cast<IPartsList*>(0x1234);
    EXPECT_HR(kNotFound, part->EnumPartsOutgoing(&parts));
    EXPECT_EQ(nullptr, parts);
    EXPECT_HR(kNotFound, part->EnumPartsIncoming(&parts));
}

TEST_F(Topology, CaptureWalkEndsAtTheWaveFilterStreamingPin)
{
    const std::vector<std::wstring> expected{m_mic.EndpointId(), m_mic.TopologyId(), m_mic.WaveId()};
    EXPECT_EQ(expected, WalkPath(m_mic.EndpointId()));
}

TEST_F(Topology, RenderWalkFollowsIncomingParts)
{
    const std::vector<std::wstring> expected{m_speakers.EndpointId(), m_speakers.WaveId()};
    EXPECT_EQ(expected, WalkPath(m_speakers.EndpointId()));
}

TEST_F(Topology, WaveFilterListsTheDetectorPinWithItsCategory)
{
    auto topology = TopologyOf(m_mic.WaveId());
    UINT count = 0;
    ASSERT_HR(S_OK, topology->GetConnectorCount(&count));
    ASSERT_EQ(3u, count);
    struct Expected
    {
        ConnectorType type;
        DataFlow flow;
        UINT localId;
        BOOL connected;
    } expected[] = {
        {Software_Fixed, In, 0x10000, TRUE},
        {Software_IO, Out, 0x10001, FALSE},
        {Software_IO, Out, 0x10002, FALSE},
    };
    for (UINT i = 0; i < count; ++i) {
        SCOPED_TRACE(i);
        ComPtr<IConnector> connector;
        ASSERT_HR(S_OK, topology->GetConnector(i, &connector));
        ConnectorType type;
        DataFlow flow;
        BOOL connected;
        ASSERT_HR(S_OK, connector->GetType(&type));
        ASSERT_HR(S_OK, connector->GetDataFlow(&flow));
        ASSERT_HR(S_OK, connector->IsConnected(&connected));
        ComPtr<IPart> part;
        ASSERT_HR(S_OK, connector.As(&part));
        UINT local;
        ASSERT_HR(S_OK, part->GetLocalId(&local));
        EXPECT_EQ(expected[i].type, type);
        EXPECT_EQ(expected[i].flow, flow);
        EXPECT_EQ(expected[i].localId, local);
        EXPECT_EQ(expected[i].connected, connected);
        PartType partType;
        ASSERT_HR(S_OK, part->GetPartType(&partType));
        EXPECT_EQ(Connector, partType);
    }
    ComPtr<IConnector> detector;
    ASSERT_HR(S_OK, topology->GetConnector(2, &detector));
    ComPtr<IPart> part;
    ASSERT_HR(S_OK, detector.As(&part));
    GUID subtype;
    ASSERT_HR(S_OK, part->GetSubType(&subtype));
    EXPECT_TRUE(IsEqualGUID(KSNODETYPE_OrvKeywordDetector, subtype));
    ComPtr<IConnector> none;
    EXPECT_HR(kNotFound, detector->GetConnectedTo(&none));
    LPWSTR id = reinterpret_cast<LPWSTR>(0x1234);
    EXPECT_HR(kNotFound, detector->GetDeviceIdConnectedTo(&id));
    EXPECT_EQ(nullptr, id);

    IConnector* outOfRange = reinterpret_cast<IConnector*>(0x1234);
    EXPECT_HR(E_INVALIDARG, topology->GetConnector(3, &outOfRange));
    EXPECT_EQ(nullptr, outOfRange);
}

TEST_F(Topology, SubunitsAndPartsLists)
{
    auto topology = TopologyOf(m_mic.TopologyId());
    UINT count = 0;
    ASSERT_HR(S_OK, topology->GetSubunitCount(&count));
    ASSERT_EQ(2u, count);
    ComPtr<ISubUnit> volume;
    ASSERT_HR(S_OK, topology->GetSubunit(0, &volume));
    ComPtr<IPart> part;
    ASSERT_HR(S_OK, volume.As(&part));
    PartType type;
    ASSERT_HR(S_OK, part->GetPartType(&type));
    EXPECT_EQ(Subunit, type);
    UINT local = 0;
    ASSERT_HR(S_OK, part->GetLocalId(&local));
    EXPECT_EQ(0x20000u, local);
    ComPtr<IConnector> notAConnector;
    EXPECT_HR(E_NOINTERFACE, part.As(&notAConnector));
    LPWSTR name = nullptr;
    ASSERT_HR(S_OK, part->GetName(&name));
    EXPECT_EQ(L"volume", TakeString(name));

    ComPtr<IPartsList> incoming, outgoing;
    ASSERT_HR(S_OK, part->EnumPartsIncoming(&incoming));
    ASSERT_HR(S_OK, part->EnumPartsOutgoing(&outgoing));
    ASSERT_HR(S_OK, incoming->GetCount(&count));
    ASSERT_EQ(1u, count);
    ComPtr<IPart> jack, mute;
    ASSERT_HR(S_OK, incoming->GetPart(0, &jack));
    ASSERT_HR(S_OK, jack->GetLocalId(&local));
    EXPECT_EQ(0x10000u, local);
    ASSERT_HR(S_OK, outgoing->GetPart(0, &mute));
    ASSERT_HR(S_OK, mute->GetLocalId(&local));
    EXPECT_EQ(0x20001u, local);
    IPart* none = reinterpret_cast<IPart*>(0x1234);
    EXPECT_HR(E_INVALIDARG, outgoing->GetPart(1, &none));
    EXPECT_EQ(nullptr, none);
    ComPtr<ISubUnit> notASubunit;
    EXPECT_HR(E_NOINTERFACE, jack.As(&notASubunit));

    ComPtr<IPart> byId;
    ASSERT_HR(S_OK, topology->GetPartById(0x20001, &byId));
    GUID subtype;
    ASSERT_HR(S_OK, byId->GetSubType(&subtype));
    const GUID kMute = {0x02B223C0, 0xC557, 0x11D0, {0x8A, 0x2B, 0x00, 0xA0, 0xC9, 0x25, 0x5A, 0xC1}};
    EXPECT_TRUE(IsEqualGUID(kMute, subtype));
    EXPECT_HR(kNotFound, topology->GetPartById(0x20009, &byId));
}

TEST_F(Topology, MethodsRefuseNullPointers)
{
    auto topology = TopologyOf(m_mic.TopologyId());
    ComPtr<IConnector> connector;
    ASSERT_HR(S_OK, topology->GetConnector(0, &connector));
    ComPtr<IPart> part;
    ASSERT_HR(S_OK, connector.As(&part));
    EXPECT_HR(E_POINTER, topology->GetConnectorCount(nullptr));
    EXPECT_HR(E_POINTER, topology->GetConnector(0, nullptr));
    EXPECT_HR(E_POINTER, topology->GetDeviceId(nullptr));
    EXPECT_HR(E_POINTER, part->GetLocalId(nullptr));
    EXPECT_HR(E_POINTER, part->GetSubType(nullptr));
    EXPECT_HR(E_POINTER, part->GetTopologyObjects(nullptr));
    EXPECT_HR(E_POINTER, part->EnumPartsOutgoing(nullptr));
    EXPECT_HR(E_POINTER, connector->GetType(nullptr));
    EXPECT_HR(E_POINTER, connector->IsConnected(nullptr));
    EXPECT_HR(E_POINTER, connector->GetConnectedTo(nullptr));
}

} // namespace
} // namespace vcodec::test
