// WalkEndpointTopology and its device path on topologies of the virtual codec.
#include <windows.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <atomic>
#include <string>

#include "common/resource.h"
#include "detection/topology_walk.h"
#include "platform/ks_audio.h"
#include "support/trace_check.h"
#include "trace/trace.h"
#include "vcodec_fixture.h"

using Microsoft::WRL::ComPtr;

namespace {

CMyMMDeviceCollection* const kPathMarker = reinterpret_cast<CMyMMDeviceCollection*>(0x1234);
constexpr UINT32 kMarker = 0xDEADBEEF;

struct WalkResult
{
    HRESULT hr;
    ComPtr<CMyMMDeviceCollection> path;
    UINT32 filter = kMarker, pin = kMarker, kind = kMarker;
    bool untouched = false; // on failure: every out-parameter still holds its marker
};

WalkResult Walk(const std::string& endpoint, const GUID& category = KSNODETYPE_OrvKeywordDetector)
{
    WalkResult r;
    CMyMMDeviceCollection* path = kPathMarker;
    const std::wstring id(endpoint.begin(), endpoint.end());
    r.hr = WalkEndpointTopology(id.c_str(), &category, &path, &r.filter, &r.pin, &r.kind);
    if (SUCCEEDED(r.hr))
        *r.path.ReleaseAndGetAddressOf() = path; // Attach would add a reference
    r.untouched = path == kPathMarker && r.filter == kMarker && r.pin == kMarker && r.kind == kMarker;
    return r;
}

std::wstring DeviceId(CMyMMDeviceCollection* path, UINT index)
{
    ComPtr<IMMDevice> device;
    if (FAILED(path->Item(index, &device)))
        return L"";
    orv::unique_cotaskmem_string id;
    device->GetId(id.put());
    return id.get() ? id.get() : L"";
}

// The wave filter gets a second output that leads back into the topology
// filter, before the volume control: a loop of two hops.
void LeadBackToTheTopologyFilter(vcodec::MachineBuilder& m, const vcodec::Shape& s)
{
    using B = vcodec::MachineBuilder;
    m.Device(s.wave)["parts"].push_back(B::Connector("back", 7, "software_fixed", "out", "", "Back"));
    m.Device(s.wave)["links"] = B::Links({{"bridge", "adc"}, {"adc", "back"}, {"adc", "capture"}});
    m.Device(s.topology)["parts"].push_back(B::Connector("entry", 7, "software_fixed", "in", "", "Entry"));
    m.Device(s.topology)["links"].push_back(nlohmann::json::array({"entry", "volume"}));
    m.Connect(s.wave, "back", s.topology, "entry");
}

// How often the walk wrote a message of the API unit, with its first value.
class ApiMessages
{
public:
    ApiMessages(USHORT number, INT32 value)
        : m_observer([=, this](const orv::test::WrittenTrace& m) {
              if (m.Is(orv::trace::kApiUnit, number) && m.Int(0) == value)
                  ++m_count;
          })
    {
    }
    int Count() const { return m_count.load(); }

private:
    std::atomic<int> m_count{0};
    orv::test::TraceObserver m_observer;
};

using TopologyWalk = orv::test::VcodecTest;

TEST_F(TopologyWalk, FollowsTheDevicePathToTheDetectorPin)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    WalkResult r = Walk(mic.endpoint);
    ASSERT_HR(S_OK, r.hr);
    UINT count = 0;
    ASSERT_HR(S_OK, r.path->GetCount(&count));
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(r.filter, 2u);
    EXPECT_EQ(r.pin, 2u);
    EXPECT_EQ(r.kind, 2u);
    EXPECT_EQ(DeviceId(r.path.Get(), 0), mic.EndpointId());
    EXPECT_EQ(DeviceId(r.path.Get(), 1), mic.TopologyId());
    EXPECT_EQ(DeviceId(r.path.Get(), 2), mic.WaveId());
}

TEST_F(TopologyWalk, DetectorResultsByCategory)
{
    struct Case
    {
        const char* name;
        const char* subtype; // of the filter's keyword pin
        const GUID* asked;
        UINT32 pin;
        UINT32 kind;
    };
    const Case cases[] = {
        {"the maker's category", "orv_keyword_detector", &KSNODETYPE_OrvKeywordDetector, 2, 2},
        {"the standard category", "keyword_detector", &KSNODETYPE_AUDIO_KEYWORDDETECTOR, 2, 1},
        {"asked for the maker's, filter has the standard", "keyword_detector", &KSNODETYPE_OrvKeywordDetector,
         0xFFFFFFFF, 0},
        {"another category found", "capture", &KSNODETYPE_OrvKeywordDetector, 0xFFFFFFFF, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcodec::MachineBuilder m;
        auto mic = m.AddKeywordMicrophone("mic");
        m.Device(mic.wave)["parts"][3]["subtype"] = c.subtype;
        ASSERT_HR(S_OK, Load(m));
        WalkResult r = Walk(mic.endpoint, *c.asked);
        ASSERT_HR(S_OK, r.hr);
        EXPECT_EQ(r.pin, c.pin);
        EXPECT_EQ(r.kind, c.kind);
    }
}

TEST_F(TopologyWalk, AMicrophoneWithoutDetectorPinWalksWithoutResult)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddMicrophone("plain");
    ASSERT_HR(S_OK, Load(m));
    WalkResult r = Walk(mic.endpoint);
    ASSERT_HR(S_OK, r.hr);
    EXPECT_EQ(r.pin, 0xFFFFFFFFu);
    EXPECT_EQ(r.kind, 0u);
}

TEST_F(TopologyWalk, TheLastOfTwoDetectorPinsWins)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    m.Device(mic.wave)["parts"].push_back(vcodec::MachineBuilder::Connector(
        "keyword2", 5, "software_io", "out", "orv_keyword_detector", "Second Keyword Detector"));
    ASSERT_HR(S_OK, Load(m));
    WalkResult r = Walk(mic.endpoint);
    ASSERT_HR(S_OK, r.hr);
    EXPECT_EQ(r.pin, 5u);
}

TEST_F(TopologyWalk, ARenderEndpointNeverReportsADetectorPin)
{
    vcodec::MachineBuilder m;
    auto speakers = m.AddRenderEndpoint("speakers");
    m.Device(speakers.wave)["parts"][0]["subtype"] = "orv_keyword_detector";
    ASSERT_HR(S_OK, Load(m));
    WalkResult r = Walk(speakers.endpoint);
    ASSERT_HR(S_OK, r.hr);
    EXPECT_EQ(r.pin, 0xFFFFFFFFu);
    EXPECT_EQ(r.kind, 0u);
}

TEST_F(TopologyWalk, FailuresLeaveTheResultsUntouched)
{
    struct Case
    {
        const char* name;
        void (*shape)(vcodec::MachineBuilder&, const vcodec::Shape&);
        HRESULT expected;
    };
    const Case cases[] = {
        {"the endpoint is connected to nothing",
         [](vcodec::MachineBuilder& m, const vcodec::Shape& s) { m.Endpoint(s.endpoint).erase("connectedTo"); },
         E_FAIL},
        {"no software connector is reachable",
         [](vcodec::MachineBuilder& m, const vcodec::Shape& s) {
             m.Device(s.topology)["links"] = vcodec::MachineBuilder::Links({{"jack", "volume"}});
         },
         HRESULT_FROM_WIN32(ERROR_NOT_FOUND)},
        {"the wave filter leads back to the topology filter", LeadBackToTheTopologyFilter, orv::E_TOPOLOGY_LOOP},
        {"the subunits form a loop",
         [](vcodec::MachineBuilder& m, const vcodec::Shape& s) {
             m.Device(s.topology)["links"] = vcodec::MachineBuilder::Links(
                 {{"jack", "volume"}, {"volume", "mute"}, {"mute", "volume"}, {"mute", "bridge"}});
         },
         orv::E_TOPOLOGY_LOOP},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcodec::MachineBuilder m;
        auto mic = m.AddKeywordMicrophone("mic");
        c.shape(m, mic);
        ASSERT_HR(S_OK, Load(m));
        WalkResult r = Walk(mic.endpoint);
        EXPECT_HR(c.expected, r.hr);
        EXPECT_TRUE(r.untouched);
    }
}

// The loop check needs the local ID of the connector a hop enters, which the
// walk itself does not: a connector that cannot tell it is followed without
// the check, and the walk finds what it finds without the failure.
TEST_F(TopologyWalk, AHopWhoseConnectorHasNoLocalIdIsFollowedWithoutTheLoopCheck)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    const WalkResult honest = Walk(mic.endpoint);
    ASSERT_HR(S_OK, honest.hr);
    UINT honestCount = 0;
    ASSERT_HR(S_OK, honest.path->GetCount(&honestCount));

    const HRESULT kInjected = static_cast<HRESULT>(0x8007DEAD);
    ApiMessages unchecked(960, kInjected);
    // The walk's first GetLocalId is the loop check's, on the first hop's peer.
    ASSERT_HR(S_OK, ::VcInjectFault("IPart", "GetLocalId", 1, kInjected));
    const WalkResult r = Walk(mic.endpoint);
    ASSERT_HR(S_OK, r.hr);
    UINT count = 0;
    ASSERT_HR(S_OK, r.path->GetCount(&count));
    EXPECT_EQ(honestCount, count);
    EXPECT_EQ(honest.filter, r.filter);
    EXPECT_EQ(honest.pin, r.pin);
    EXPECT_EQ(honest.kind, r.kind);
    EXPECT_EQ(1, unchecked.Count());
}

// On a loop none of whose connectors can tell a local ID no hop is checked:
// so many hops without one in a row are taken for a loop, and the walk ends.
TEST_F(TopologyWalk, ALoopOfConnectorsWithoutLocalIdsEndsAsALoop)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    LeadBackToTheTopologyFilter(m, mic);
    ASSERT_HR(S_OK, Load(m));
    ApiMessages taken(961, 64);
    ASSERT_HR(S_OK, ::VcInjectFault("IPart", "GetLocalId", 0, E_FAIL));
    const WalkResult r = Walk(mic.endpoint);
    ::VcClearFaults();
    EXPECT_HR(orv::E_TOPOLOGY_LOOP, r.hr);
    EXPECT_TRUE(r.untouched);
    EXPECT_EQ(1, taken.Count());
}

// Leaving a device and coming back to it through another connector is no
// loop: the walk goes on and lists the device twice, in path order.
TEST_F(TopologyWalk, APathMayComeBackToADeviceThroughAnotherConnector)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    const std::string external = orv::test::ReenterTopologyFilter(m, mic);
    ASSERT_HR(S_OK, Load(m));
    WalkResult r = Walk(mic.endpoint);
    ASSERT_HR(S_OK, r.hr);
    UINT count = 0;
    ASSERT_HR(S_OK, r.path->GetCount(&count));
    ASSERT_EQ(5u, count);
    const std::wstring ids[] = {mic.EndpointId(), mic.TopologyId(), vcodec::Shape::Wide(external),
                                mic.TopologyId(), mic.WaveId()};
    for (UINT i = 0; i < count; ++i)
        EXPECT_EQ(ids[i], DeviceId(r.path.Get(), i)) << i;
    EXPECT_EQ(4u, r.filter);
    EXPECT_EQ(2u, r.pin);
    EXPECT_EQ(2u, r.kind);
}

TEST_F(TopologyWalk, RequiresEveryPointer)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    const std::wstring id = mic.EndpointId();
    CMyMMDeviceCollection* path = kPathMarker;
    UINT32 a = kMarker, b = kMarker, c = kMarker;
    const GUID& category = KSNODETYPE_OrvKeywordDetector;
    EXPECT_HR(E_INVALIDARG, WalkEndpointTopology(nullptr, &category, &path, &a, &b, &c));
    EXPECT_HR(E_INVALIDARG, WalkEndpointTopology(id.c_str(), nullptr, &path, &a, &b, &c));
    EXPECT_HR(E_INVALIDARG, WalkEndpointTopology(id.c_str(), &category, nullptr, &a, &b, &c));
    EXPECT_HR(E_INVALIDARG, WalkEndpointTopology(id.c_str(), &category, &path, nullptr, &b, &c));
    EXPECT_HR(E_INVALIDARG, WalkEndpointTopology(id.c_str(), &category, &path, &a, nullptr, &c));
    EXPECT_HR(E_INVALIDARG, WalkEndpointTopology(id.c_str(), &category, &path, &a, &b, nullptr));
    EXPECT_EQ(path, kPathMarker);
    EXPECT_EQ(a, kMarker);
    EXPECT_EQ(VcCallCount(), 0u) << "a call with a missing pointer reached the platform";
}

TEST_F(TopologyWalk, TheDevicePathCollection)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    WalkResult r = Walk(mic.endpoint);
    ASSERT_HR(S_OK, r.hr);
    CMyMMDeviceCollection* path = r.path.Get();

    EXPECT_HR(E_POINTER, path->GetCount(nullptr));
    EXPECT_HR(E_POINTER, path->Item(0, nullptr));
    IMMDevice* device = reinterpret_cast<IMMDevice*>(0x1234);
    EXPECT_HR(E_INVALIDARG, path->Item(3, &device));
    EXPECT_EQ(device, nullptr);

    void* p = reinterpret_cast<void*>(0x1234);
    EXPECT_HR(E_NOTIMPL, path->QueryInterface(__uuidof(IMMDevice), &p));
    EXPECT_EQ(p, nullptr);
    ComPtr<IMMDeviceCollection> collection;
    EXPECT_HR(S_OK, path->QueryInterface(IID_PPV_ARGS(&collection)));
    ComPtr<IUnknown> unknown;
    EXPECT_HR(S_OK, path->QueryInterface(IID_PPV_ARGS(&unknown)));
    EXPECT_EQ(unknown.Get(), static_cast<IUnknown*>(collection.Get()));
    EXPECT_HR(E_POINTER, path->Add(nullptr));
}

} // namespace
