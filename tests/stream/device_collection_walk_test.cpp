// The walk of COrvMMDeviceCollection::Fill on topologies of the virtual codec
// that a small hand-written machine does not show: random graphs, with and
// without loops, against a reference walk that remembers nothing; the shapes
// where remembering goes wrong (a part shared by branches with a connector met
// in between, a part walked first on a loop); diamonds whose parts must be
// classified once each, and a looping one whose walk must still end; a chain
// too long for a recursive walk; a connector index beyond 16 bits; and parts
// lists and topologies that claim more than they hold.
#include <windows.h>

#include <nlohmann/json.hpp>
#include <wrl/client.h>

#include <atomic>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "stream/device_collection.h"
#include "stream_machine.h"
#include "support/trace_check.h"
#include "trace/trace.h"

using Microsoft::WRL::ComPtr;
using nlohmann::json;

namespace {

constexpr char kEndpoint[] = "{0.0.1.00000000}.{walk-endpoint}";
constexpr wchar_t kEndpointW[] = L"{0.0.1.00000000}.{walk-endpoint}";

// What a walk leaves in a collection, and what the walk of the endpoint's
// connector returned.
struct WalkOutcome
{
    std::vector<std::wstring> devices;
    UINT32 nSoftwareIoDevice = 0;
    UINT32 nSoftwareIoConnector = 0;
    BOOL fSoftwareIoFinal = FALSE;
    UINT32 result = 0;

    bool operator==(const WalkOutcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const WalkOutcome& o)
{
    os << "{devices";
    for (const auto& d : o.devices)
        os << ' ' << std::string(d.begin(), d.end());
    return os << ", device " << o.nSoftwareIoDevice << ", connector " << o.nSoftwareIoConnector << ", final "
              << o.fSoftwareIoFinal << ", result " << o.result << '}';
}

// The walk exactly as the device collection's rules state it: recursive, with
// the current path as its only memory. Classification is the collection's own.
// A walk of more than `maxWalks` parts gives up (TooLong), since a topology
// with loops can have more paths than a test can walk.
class ReferenceWalk
{
public:
    explicit ReferenceWalk(size_t maxWalks = SIZE_MAX) : m_maxWalks(maxWalks) {}

    WalkOutcome Run(LPCWSTR endpointId)
    {
        m_outcome = {};
        m_devices.clear();
        m_path.clear();
        m_walks = 0;
        m_loops = 0;
        m_distinct.clear();
        ComPtr<IMMDevice> device;
        ComPtr<IMMEndpoint> endpoint;
        EDataFlow flow = eCapture;
        ComPtr<IDeviceTopology> topology;
        ComPtr<IConnector> connector;
        ComPtr<IPart> part;
        if (FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                      IID_PPV_ARGS(m_enumerator.ReleaseAndGetAddressOf()))) ||
            FAILED(m_enumerator->GetDevice(endpointId, &device)) || FAILED(device.As(&endpoint)) ||
            FAILED(endpoint->GetDataFlow(&flow)) ||
            FAILED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(topology.GetAddressOf()))) ||
            FAILED(topology->GetConnector(0, &connector)) || FAILED(connector.As(&part)))
            return m_outcome;
        m_flow = flow;
        m_outcome.result = Walk(part.Get());
        m_devices.clear();
        m_enumerator.Reset();
        return m_outcome;
    }

    bool TooLong() const { return m_walks > m_maxWalks; }
    // Whether a part was walked more than once, and whether a loop ended a branch.
    bool WalkedAPartAgain() const { return m_walks > m_distinct.size(); }
    bool ClosedALoop() const { return m_loops > 0; }

private:
    UINT32 Walk(IPart* part)
    {
        if (++m_walks > m_maxWalks)
            return 0;
        UINT localId = 0;
        ComPtr<IDeviceTopology> topology;
        LPWSTR id = nullptr;
        if (FAILED(part->GetLocalId(&localId)) || FAILED(part->GetTopologyObjects(&topology)) ||
            FAILED(topology->GetDeviceId(&id)))
            return 0;
        const std::wstring deviceId = id;
        ::CoTaskMemFree(id);
        ComPtr<IMMDevice> device;
        if (FAILED(m_enumerator->GetDevice(deviceId.c_str(), &device)))
            return 0;
        UINT32 index = 0;
        while (index < m_outcome.devices.size() && m_outcome.devices[index] != deviceId)
            ++index;
        if (index == m_outcome.devices.size()) {
            m_outcome.devices.push_back(deviceId);
            m_devices.push_back(device);
        }
        for (const auto& entry : m_path)
            if (entry == std::make_pair(index, localId)) {
                ++m_loops;
                return 0;
            }
        m_path.emplace_back(index, localId);
        m_distinct.insert(std::make_pair(index, localId));

        UINT32 result = 0;
        const auto v = COrvMMDeviceCollection::ClassifySoftwareIoConnector(m_devices[index].Get(), part, m_flow);
        if (v.kind == 2) {
            m_outcome.nSoftwareIoDevice = index;
            m_outcome.nSoftwareIoConnector = v.index;
            m_outcome.fSoftwareIoFinal = TRUE;
            result = 1;
        } else if (v.kind == 1) {
            m_outcome.nSoftwareIoDevice = index;
            m_outcome.nSoftwareIoConnector = v.index;
            result = 1;
        } else {
            ComPtr<IPartsList> neighbours;
            const HRESULT hrEnum =
                m_flow == eCapture ? part->EnumPartsOutgoing(&neighbours) : part->EnumPartsIncoming(&neighbours);
            if (SUCCEEDED(hrEnum)) {
                UINT count = 0;
                if (SUCCEEDED(neighbours->GetCount(&count))) {
                    for (UINT k = 0; k < count; ++k) {
                        ComPtr<IPart> next;
                        if (FAILED(neighbours->GetPart(k, &next)))
                            continue;
                        result = Walk(next.Get());
                        if (result != 0 && m_outcome.fSoftwareIoFinal)
                            break;
                    }
                }
            } else {
                ComPtr<IConnector> connector;
                ComPtr<IConnector> connectedTo;
                ComPtr<IPart> next;
                if (SUCCEEDED(ComPtr<IPart>(part).As(&connector)) && SUCCEEDED(connector->GetConnectedTo(&connectedTo)) &&
                    SUCCEEDED(connectedTo.As(&next)))
                    result = Walk(next.Get());
            }
        }
        m_path.pop_back();
        return result;
    }

    size_t m_maxWalks;
    size_t m_walks = 0;
    size_t m_loops = 0;
    std::set<std::pair<UINT32, UINT>> m_distinct;
    ComPtr<IMMDeviceEnumerator> m_enumerator;
    EDataFlow m_flow = eCapture;
    WalkOutcome m_outcome;
    std::vector<ComPtr<IMMDevice>> m_devices;
    std::vector<std::pair<UINT32, UINT>> m_path;
};

json Connector(int pin, const char* type)
{
    return {{"key", "p" + std::to_string(pin)}, {"kind", "connector"}, {"pin", pin}, {"type", type}, {"flow", "in"}};
}
json Subunit(int node)
{
    return {{"key", "p" + std::to_string(node)}, {"kind", "subunit"}, {"node", node}};
}
json Link(int a, int b)
{
    return json::array({"p" + std::to_string(a), "p" + std::to_string(b)});
}

// A machine of one capture endpoint connected to part p0 of the first device.
json Machine(json devices, json connections = json::array())
{
    return {{"endpoints", json::array({{{"id", kEndpoint},
                                        {"flow", "capture"},
                                        {"connectedTo", {{"device", devices[0]["id"]}, {"part", "p0"}}}}})},
            {"devices", std::move(devices)},
            {"connections", std::move(connections)}};
}

// The audio engines of a device: each subunit is one, and names a Software_IO
// connector after it as its offload pin when the engine is the first part
// before that connector (what the classification asks) and `names()` says so;
// otherwise a pin that is none. `kinds`: 0 subunit, 1 Software_IO, 2 other.
template <typename Names>
json AudioEngines(const std::vector<int>& kinds, const std::vector<std::vector<int>>& outgoing, Names names)
{
    const int parts = static_cast<int>(kinds.size());
    std::vector<int> firstIncoming(parts, -1);
    for (int a = parts - 1; a >= 0; --a)
        for (int b : outgoing[a])
            firstIncoming[b] = a;
    json engines = json::array();
    for (int e = 0; e < parts; ++e) {
        if (kinds[e] != 0)
            continue;
        int offload = 99;
        for (int b : outgoing[e])
            if (kinds[b] == 1 && firstIncoming[b] == e && names())
                offload = b;
        engines.push_back({{"node", e}, {"hostPin", 98}, {"offloadPin", offload}, {"loopbackPin", 97}});
    }
    return engines;
}

// A random acyclic topology: a few devices of a few parts each, links inside a
// device only from a part to a later one, and connections only from a
// connector without outgoing links to a connector of a later device that has
// some, so that no walk comes back the way it went. Subunits may be audio
// engines whose offload pin is a Software_IO connector behind them.
json RandomMachine(std::mt19937& random)
{
    const int deviceCount = 1 + random() % 3;
    json devices = json::array();
    json connections = json::array();
    std::vector<std::vector<int>> kinds(deviceCount); // 0 subunit, 1 Software_IO, 2 other connector
    std::vector<std::vector<std::vector<int>>> outgoing(deviceCount);
    for (int d = 0; d < deviceCount; ++d) {
        const int parts = 2 + random() % 9;
        json device = {{"id", "D" + std::to_string(d)}, {"parts", json::array()}, {"links", json::array()}};
        kinds[d].resize(parts);
        outgoing[d].resize(parts);
        for (int i = 0; i < parts; ++i) {
            const int roll = i == 0 ? 5 : static_cast<int>(random() % 6);
            if (roll <= 2) {
                kinds[d][i] = 0;
                device["parts"].push_back(Subunit(i));
            } else if (roll == 3) {
                kinds[d][i] = 1;
                device["parts"].push_back(Connector(i, "software_io"));
            } else {
                kinds[d][i] = 2;
                device["parts"].push_back(Connector(i, random() % 2 ? "physical_internal" : "software_fixed"));
            }
        }
        for (int a = 0; a < parts; ++a)
            for (int b = a + 1; b < parts; ++b)
                if (random() % 3 == 0) {
                    device["links"].push_back(Link(a, b));
                    outgoing[d][a].push_back(b);
                }
        device["audioEngines"] = AudioEngines(kinds[d], outgoing[d], [&] { return random() % 4 != 0; });
        devices.push_back(device);
    }
    for (int d = 0; d + 1 < deviceCount; ++d) {
        // (p0 of the first device is the endpoint's.)
        for (int a = d == 0 ? 1 : 0; a < static_cast<int>(kinds[d].size()); ++a) {
            if (kinds[d][a] != 2 || !outgoing[d][a].empty() || random() % 2)
                continue;
            const int to = d + 1 + static_cast<int>(random() % (deviceCount - d - 1));
            // A target connector that leads on inside its device.
            std::vector<int> targets;
            for (int b = 0; b < static_cast<int>(kinds[to].size()); ++b)
                if (kinds[to][b] == 2 && !outgoing[to][b].empty())
                    targets.push_back(b);
            if (targets.empty())
                continue;
            const int b = targets[random() % targets.size()];
            bool used = false;
            for (const auto& c : connections)
                used = used || (c["to"]["device"] == devices[to]["id"] && c["to"]["part"] == "p" + std::to_string(b));
            if (used)
                continue;
            connections.push_back({{"from", {{"device", devices[d]["id"]}, {"part", "p" + std::to_string(a)}}},
                                   {"to", {{"device", devices[to]["id"]}, {"part", "p" + std::to_string(b)}}}});
        }
    }
    return Machine(devices, connections);
}

// A random topology whose parts are often reached by several branches with
// other Software_IO connectors met in between, which is where a walk that
// remembers outcomes can go wrong: a few devices of a few parts, a part
// linked to later ones, with `loops` now and then to an earlier one too, many
// Software_IO connectors and few audio engines naming one (whose final
// connector would end the walk). A connector without outgoing links is
// connected to a connector that has some, of a later device, or with `loops`
// of any other.
json RandomSharedMachine(std::mt19937& random, bool loops)
{
    const int deviceCount = 1 + random() % 3;
    json devices = json::array();
    json connections = json::array();
    std::vector<std::vector<int>> kinds(deviceCount); // 0 subunit, 1 Software_IO, 2 other connector
    std::vector<std::vector<std::vector<int>>> outgoing(deviceCount);
    for (int d = 0; d < deviceCount; ++d) {
        const int parts = 4 + random() % 6;
        json device = {{"id", "D" + std::to_string(d)}, {"parts", json::array()}, {"links", json::array()}};
        kinds[d].resize(parts);
        outgoing[d].resize(parts);
        for (int i = 0; i < parts; ++i) {
            const int roll = d == 0 && i == 0 ? 7 : static_cast<int>(random() % 8);
            if (roll <= 3) {
                kinds[d][i] = 0;
                device["parts"].push_back(Subunit(i));
            } else if (roll <= 5) {
                kinds[d][i] = 1;
                device["parts"].push_back(Connector(i, "software_io"));
            } else {
                kinds[d][i] = 2;
                device["parts"].push_back(Connector(i, random() % 2 ? "physical_internal" : "software_fixed"));
            }
        }
        for (int a = 0; a < parts; ++a)
            for (int b = 0; b < parts; ++b) {
                const bool link = b > a ? random() % 5 < 2 : loops && b < a && kinds[d][a] == 0 && random() % 4 == 0;
                if (link) {
                    device["links"].push_back(Link(a, b));
                    outgoing[d][a].push_back(b);
                }
            }
        device["audioEngines"] = AudioEngines(kinds[d], outgoing[d], [&] { return random() % 6 == 0; });
        devices.push_back(device);
    }
    // Each connector takes part in one connection at most.
    std::vector<std::vector<bool>> connected(deviceCount);
    for (int d = 0; d < deviceCount; ++d)
        connected[d].assign(kinds[d].size(), false);
    connected[0][0] = true; // the endpoint's
    for (int d = 0; d < deviceCount; ++d) {
        for (int a = 0; a < static_cast<int>(kinds[d].size()); ++a) {
            if (kinds[d][a] != 2 || connected[d][a] || !outgoing[d][a].empty() || random() % 4 == 0)
                continue;
            std::vector<std::pair<int, int>> targets;
            for (int to = 0; to < deviceCount; ++to) {
                if (to == d || (!loops && to < d))
                    continue;
                for (int b = 0; b < static_cast<int>(kinds[to].size()); ++b)
                    if (kinds[to][b] == 2 && !connected[to][b] && !outgoing[to][b].empty())
                        targets.emplace_back(to, b);
            }
            if (targets.empty())
                continue;
            const auto [to, b] = targets[random() % targets.size()];
            connected[d][a] = connected[to][b] = true;
            connections.push_back({{"from", {{"device", devices[d]["id"]}, {"part", "p" + std::to_string(a)}}},
                                   {"to", {{"device", devices[to]["id"]}, {"part", "p" + std::to_string(b)}}}});
        }
    }
    return Machine(devices, connections);
}

// A chain of `depth` diamonds inside one device: from p0, each level splits
// into two subunits that join again in the next one; the last join leads to
// a Software_IO connector (of kind 1: no audio engine names it). A walk that
// remembers nothing walks 2^depth paths to it. Returns the parts reachable.
int DiamondDevice(json& device, int depth)
{
    device = {{"id", "D0"}, {"parts", json::array({Connector(0, "physical_internal")})}, {"links", json::array()}};
    int join = 0;
    int next = 1;
    for (int level = 0; level < depth; ++level) {
        const int left = next++, right = next++, joined = next++;
        for (int p : {left, right, joined})
            device["parts"].push_back(Subunit(p));
        for (auto [a, b] : {std::pair{join, left}, {join, right}, {left, joined}, {right, joined}})
            device["links"].push_back(Link(a, b));
        join = joined;
    }
    const int io = next++;
    device["parts"].push_back(Connector(io, "software_io"));
    device["links"].push_back(Link(join, io));
    return next;
}

class DeviceCollectionWalk : public orv::test::VirtualCodecFixture
{
protected:
    void LoadJson(const json& machine)
    {
        ASSERT_EQ(S_OK, ::VcLoadMachine(machine.dump().c_str())) << ::VcLastError();
    }
    // What Fill leaves in a collection (its result is not kept).
    static WalkOutcome Fill()
    {
        ComPtr<COrvMMDeviceCollection> collection(new (std::nothrow) COrvMMDeviceCollection());
        if (!collection)
            return WalkOutcome{};
        collection->Fill(kEndpointW);
        return Contents(*collection.Get());
    }
    // The walk that Fill makes, from the endpoint's connector, with its
    // result; and Fill leaves the same in a collection of its own.
    static WalkOutcome Walk()
    {
        ComPtr<COrvMMDeviceCollection> collection(new (std::nothrow) COrvMMDeviceCollection());
        ComPtr<IMMDeviceEnumerator> enumerator;
        ComPtr<IMMDevice> device;
        ComPtr<IDeviceTopology> topology;
        ComPtr<IConnector> connector;
        ComPtr<IPart> part;
        if (!collection ||
            FAILED(::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator))) ||
            FAILED(enumerator->GetDevice(kEndpointW, &device)) ||
            FAILED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                    reinterpret_cast<void**>(topology.GetAddressOf()))) ||
            FAILED(topology->GetConnector(0, &connector)) || FAILED(connector.As(&part))) {
            ADD_FAILURE() << "no endpoint connector to walk from";
            return WalkOutcome{};
        }
        const UINT32 result = collection->WalkTopologyPart(enumerator.Get(), part.Get(), eCapture);
        WalkOutcome outcome = Contents(*collection.Get());
        EXPECT_EQ(Fill(), outcome) << "Fill walks otherwise";
        outcome.result = result;
        return outcome;
    }
    static WalkOutcome Contents(COrvMMDeviceCollection& collection)
    {
        WalkOutcome outcome;
        UINT count = 0;
        EXPECT_HR(S_OK, collection.GetCount(&count));
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IMMDevice> device;
            LPWSTR id = nullptr;
            EXPECT_HR(S_OK, collection.Item(i, &device));
            EXPECT_HR(S_OK, device->GetId(&id));
            outcome.devices.emplace_back(id ? id : L"");
            ::CoTaskMemFree(id);
        }
        outcome.nSoftwareIoDevice = collection.m_nSoftwareIoDevice;
        outcome.nSoftwareIoConnector = collection.m_nSoftwareIoConnector;
        outcome.fSoftwareIoFinal = collection.m_fSoftwareIoFinal;
        return outcome;
    }
};

TEST_F(DeviceCollectionWalk, FindsWhatTheWalkWithoutMemoryFindsOnRandomAcyclicTopologies)
{
    std::mt19937 random(20261224);
    int withFinal = 0, withKindOne = 0, multiDevice = 0;
    for (int round = 0; round < 400; ++round) {
        const json machine = RandomMachine(random);
        LoadJson(machine);
        const WalkOutcome expected = ReferenceWalk().Run(kEndpointW);
        ASSERT_EQ(Walk(), expected) << "round " << round << ": " << machine.dump();
        withFinal += expected.fSoftwareIoFinal;
        withKindOne += !expected.fSoftwareIoFinal && expected.nSoftwareIoDevice != 0;
        multiDevice += expected.devices.size() > 2;
    }
    // The rounds cover every kind of outcome.
    std::printf("%d of final, %d of kind 1, %d across devices\n", withFinal, withKindOne, multiDevice);
    EXPECT_GT(withFinal, 20);
    EXPECT_GT(withKindOne, 20);
    EXPECT_GT(multiDevice, 20);
}

// Parts shared by several branches with other Software_IO connectors met in
// between, with and without loops: the walk finds what the walk without
// memory finds, its result included. A part met again repeats its first
// outcome only where that could not depend on the path; on a loop it is
// walked again with the path as it is then.
TEST_F(DeviceCollectionWalk, FindsWhatTheWalkWithoutMemoryFindsWhereBranchesShareParts)
{
    for (const bool loops : {false, true}) {
        SCOPED_TRACE(loops ? "with loops" : "without loops");
        std::mt19937 random(loops ? 20270105 : 20270104);
        int again = 0, looped = 0, tooLong = 0;
        for (int round = 0; round < 300; ++round) {
            const json machine = RandomSharedMachine(random, loops);
            LoadJson(machine);
            ReferenceWalk reference(20000);
            const WalkOutcome expected = reference.Run(kEndpointW);
            if (reference.TooLong()) {
                ++tooLong;
                continue;
            }
            ASSERT_EQ(Walk(), expected) << "round " << round << ": " << machine.dump();
            again += reference.WalkedAPartAgain();
            looped += reference.ClosedALoop();
        }
        // The rounds walk shared parts again often, and loops close in them.
        std::printf("%s: %d rounds walk a part again, %d close a loop, %d too long for the reference\n",
                    loops ? "loops" : "acyclic", again, looped, tooLong);
        EXPECT_GT(again, 100);
        if (loops) {
            EXPECT_GT(looped, 50);
        }
        EXPECT_LT(tooLong, 15);
    }
}

// A -> [B, C, D], B -> X, C -> S2, D -> X, X -> S1: X's branch is walked again
// from D after C set S2, and S1 is the last connector met. A walk that took X
// for a part of the path on the second meeting would end on S2 with 0.
TEST_F(DeviceCollectionWalk, APartMetAgainOnAnotherBranchSetsItsConnectorAgain)
{
    // p1 A, p2 B, p3 C, p4 D, p5 X; connectors p0, p6 S2 (index 1), p7 S1 (index 2).
    json device = {{"id", "D0"},
                   {"parts", json::array({Connector(0, "physical_internal"), Subunit(1), Subunit(2), Subunit(3),
                                          Subunit(4), Subunit(5), Connector(6, "software_io"),
                                          Connector(7, "software_io")})},
                   {"links", json::array({Link(0, 1), Link(1, 2), Link(1, 3), Link(1, 4), Link(2, 5), Link(3, 6),
                                          Link(4, 5), Link(5, 7)})}};
    LoadJson(Machine(json::array({device})));
    const WalkOutcome outcome = Walk();
    EXPECT_EQ(1u, outcome.result);
    EXPECT_EQ(1u, outcome.nSoftwareIoDevice);
    EXPECT_EQ(2u, outcome.nSoftwareIoConnector) << "S1";
    EXPECT_FALSE(outcome.fSoftwareIoFinal);
    EXPECT_EQ(ReferenceWalk().Run(kEndpointW), outcome);
}

// Parts that lie on loops are walked again with the path as it is when they
// are met again, as the walk without memory walks them. In each shape p0 leads
// to the first subunit and S1, S2 are Software_IO connectors (indices 1 and 2).
TEST_F(DeviceCollectionWalk, PartsOnLoopsAreWalkedAgainWithThePathAsItIsThen)
{
    struct Shape
    {
        const char* name;
        std::vector<json> parts;
        std::vector<std::pair<int, int>> links;
        UINT32 result;
        UINT32 connector;
    };
    const json p0 = Connector(0, "physical_internal");
    const Shape shapes[] = {
        // C is first walked from B, while B is on the path; from A, C reaches
        // B, whose S1 is then the last connector. Repeating C's first outcome
        // would end on S2.
        {"A -> [B, C], B -> [C, S1], C -> [S2, B]",
         {p0, Subunit(1), Subunit(2), Subunit(3), Connector(4, "software_io"), Connector(5, "software_io")},
         {{0, 1}, {1, 2}, {1, 3}, {2, 3}, {2, 4}, {3, 5}, {3, 2}},
         1,
         1},
        // The loop A -> B -> C -> A closes two parts below A: B lies on it
        // too, and met again from D it walks on to A, whose S1 comes last.
        {"X -> [A, D], A -> [B, S1], B -> C, C -> [S2, A], D -> B",
         {p0, Subunit(1), Subunit(2), Subunit(3), Subunit(4), Subunit(5), Connector(6, "software_io"),
          Connector(7, "software_io")},
         {{0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 6}, {4, 5}, {5, 7}, {5, 2}, {3, 4}},
         1,
         1},
        // The loop A -> B -> A closes at A itself: met again below B, A no
        // longer reaches B's S2, and S1 comes last.
        {"X -> [A, B], A -> [S1, B], B -> [S2, A]",
         {p0, Subunit(1), Subunit(2), Subunit(3), Connector(4, "software_io"), Connector(5, "software_io")},
         {{0, 1}, {1, 2}, {1, 3}, {2, 4}, {2, 3}, {3, 5}, {3, 2}},
         0,
         1},
    };
    for (const Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        json device = {{"id", "D0"}, {"parts", json::array()}, {"links", json::array()}};
        for (const json& part : shape.parts)
            device["parts"].push_back(part);
        for (auto [a, b] : shape.links)
            device["links"].push_back(Link(a, b));
        LoadJson(Machine(json::array({device})));
        const WalkOutcome outcome = Walk();
        EXPECT_EQ(shape.result, outcome.result);
        EXPECT_EQ(1u, outcome.nSoftwareIoDevice);
        EXPECT_EQ(shape.connector, outcome.nSoftwareIoConnector);
        EXPECT_EQ(ReferenceWalk().Run(kEndpointW), outcome);
    }
}

// Every part reached is classified once (GetPartType is the first call of its
// classification, and the walk makes it nowhere else), however many paths lead
// to it; the outcome is the reference's.
TEST_F(DeviceCollectionWalk, ClassifiesEachPartOfADiamondChainOnce)
{
    for (int depth : {1, 4, 12, 30}) {
        SCOPED_TRACE(depth);
        json device;
        const int parts = DiamondDevice(device, depth);
        LoadJson(Machine(json::array({device})));
        ::VcClearLogs();
        const WalkOutcome outcome = Fill();
        // The endpoint's own connector, and every part of the device.
        EXPECT_EQ(static_cast<UINT32>(parts + 1), ::VcCountCalls("IPart", "GetPartType"));
        EXPECT_EQ((std::vector<std::wstring>{kEndpointW, L"D0"}), outcome.devices);
        EXPECT_EQ(1u, outcome.nSoftwareIoDevice);
        EXPECT_EQ(1u, outcome.nSoftwareIoConnector) << "connectors of D0: p0, then the Software_IO one";
        EXPECT_FALSE(outcome.fSoftwareIoFinal);
        if (depth <= 12) {
            EXPECT_EQ(ReferenceWalk().Run(kEndpointW), Walk());
        }
    }
}

// A diamond chain whose last join leads back to its first split, so that the
// chain is one big loop: a walk without memory would walk its 2^24 paths.
// The walk ends all the same, having walked parts again kMaxRewalks times at
// most, and says once that it stopped doing so.
TEST_F(DeviceCollectionWalk, AWalkOnLoopsStopsWalkingPartsAgainAfterItsBound)
{
    json device;
    const int parts = DiamondDevice(device, 24);
    device["links"].push_back(Link(parts - 2, 1)); // the last join, to the first split's left part
    LoadJson(Machine(json::array({device})));
    std::atomic<int> spent{0};
    orv::test::TraceObserver observer([&](const orv::test::WrittenTrace& m) {
        if (m.Is(orv::trace::kStreamUnit, 33) && m.Int(0) == static_cast<INT32>(COrvMMDeviceCollection::kMaxRewalks))
            ++spent;
    });
    ::VcClearLogs();
    const WalkOutcome outcome = Fill();
    // Every part once, then the parts walked again.
    const UINT32 classified = ::VcCountCalls("IPart", "GetPartType");
    EXPECT_LE(classified, static_cast<UINT32>(parts + 1) + COrvMMDeviceCollection::kMaxRewalks);
    EXPECT_GE(classified, COrvMMDeviceCollection::kMaxRewalks) << "the chain did not need the bound";
    EXPECT_EQ(1, spent.load());
    EXPECT_EQ((std::vector<std::wstring>{kEndpointW, L"D0"}), outcome.devices);
    ::VcClearLogs();
}

// A connector index needs more than 16 bits: 65,536 connectors come before
// the first Software_IO connector behind the subunit, and the second one
// follows it. Both are of kind 1 (no audio engine), so the walk goes on to
// the second, whose index it reports; an index that ran into the kind would
// have read the first as final and ended the walk there with index 0.
TEST_F(DeviceCollectionWalk, AConnectorIndexBeyondSixteenBitsStaysAnIndex)
{
    constexpr int kBefore = 65536;
    json device = {{"id", "D0"}, {"parts", json::array()}, {"links", json::array()}};
    // Local IDs set outright: the pins of so many connectors would repeat.
    auto connector = [](int i, const char* type) {
        json part = Connector(i, type);
        part["localId"] = 0x00400000 + i;
        return part;
    };
    device["parts"].push_back(connector(0, "physical_internal"));
    for (int i = 1; i < kBefore; ++i)
        device["parts"].push_back(connector(i, "physical_external"));
    json subunit = Subunit(kBefore + 2);
    device["parts"].push_back(subunit);
    device["parts"].push_back(connector(kBefore, "software_io"));
    device["parts"].push_back(connector(kBefore + 1, "software_io"));
    device["links"].push_back(Link(0, kBefore + 2));
    device["links"].push_back(Link(kBefore + 2, kBefore));
    device["links"].push_back(Link(kBefore + 2, kBefore + 1));
    LoadJson(Machine(json::array({device})));
    const WalkOutcome outcome = Walk();
    EXPECT_EQ(1u, outcome.result);
    EXPECT_EQ(1u, outcome.nSoftwareIoDevice);
    EXPECT_EQ(static_cast<UINT32>(kBefore + 1), outcome.nSoftwareIoConnector);
    EXPECT_FALSE(outcome.fSoftwareIoFinal);
}

// Far deeper than the thread's stack would hold a recursive walk: 100,000
// subunits in a row before the Software_IO connector.
TEST_F(DeviceCollectionWalk, WalksAChainOfAHundredThousandParts)
{
    constexpr int kSubunits = 100000;
    json device = {{"id", "D0"}, {"parts", json::array({Connector(0, "physical_internal")})}, {"links", json::array()}};
    for (int i = 1; i <= kSubunits; ++i) {
        // Node ids have 16 bits: the local ids of so many subunits are set outright.
        json subunit = Subunit(i);
        subunit["localId"] = 0x40000000 + i;
        device["parts"].push_back(subunit);
        device["links"].push_back(Link(i - 1, i));
    }
    device["parts"].push_back(Connector(kSubunits + 1, "software_io"));
    device["links"].push_back(Link(kSubunits, kSubunits + 1));
    LoadJson(Machine(json::array({device})));
    ::VcClearLogs();
    const WalkOutcome outcome = Fill();
    EXPECT_EQ((std::vector<std::wstring>{kEndpointW, L"D0"}), outcome.devices);
    EXPECT_EQ(1u, outcome.nSoftwareIoDevice);
    EXPECT_EQ(1u, outcome.nSoftwareIoConnector);
    ::VcClearLogs();
}

// A part whose neighbour list claims 2^32 - 1 parts while it holds three: the
// walk ends the list where GetPart answers that the index is past its end, and
// finds what it finds on the honest list.
TEST_F(DeviceCollectionWalk, ANeighbourListThatClaimsMoreThanItHoldsChangesNothing)
{
    auto machine = [](bool lying) {
        json device = {{"id", "D0"},
                       {"parts", json::array({Connector(0, "physical_internal"), Subunit(1), Connector(2, "software_io"),
                                              Connector(3, "physical_external"), Connector(4, "software_io")})},
                       {"links", json::array({Link(0, 1), Link(1, 2), Link(1, 3), Link(1, 4)})}};
        if (lying)
            device["parts"][1]["listCount"] = 0xFFFFFFFFu;
        return Machine(json::array({device}));
    };
    LoadJson(machine(false));
    ::VcClearLogs();
    const WalkOutcome honest = Fill();
    ASSERT_EQ(3u, honest.nSoftwareIoConnector) << "the last Software_IO connector of the three parts";
    const UINT32 honestCalls = ::VcCountCalls("IPartsList", "GetPart");
    LoadJson(machine(true));
    ::VcClearLogs();
    EXPECT_EQ(honest, Fill());
    // One call more than on the honest list: the one past its end.
    EXPECT_EQ(honestCalls + 1, ::VcCountCalls("IPartsList", "GetPart"));
}

// The connector index scan of a topology whose count claims 2^32 - 1
// connectors, when the connector's own entry cannot be read: the scan ends at
// the first index past the real end and gives index 0, as when no entry matches.
TEST_F(DeviceCollectionWalk, AConnectorCountThatClaimsMoreThanTheTopologyHoldsEndsTheIndexScan)
{
    json device = {{"id", "D0"},
                   {"parts", json::array({Connector(0, "physical_internal"), Subunit(1), Connector(2, "software_io")})},
                   {"links", json::array({Link(0, 1), Link(1, 2)})},
                   {"connectorCount", 0xFFFFFFFFu}};
    LoadJson(Machine(json::array({device})));
    ::VcClearLogs();
    // GetConnector: the fill's own on the endpoint, then the scan's entries 0
    // and 1 (the Software_IO connector's own, made to fail).
    ASSERT_HR(S_OK, ::VcInjectFault("IDeviceTopology", "GetConnector", 3, E_OUTOFMEMORY));
    const WalkOutcome outcome = Fill();
    EXPECT_EQ(1u, outcome.nSoftwareIoDevice);
    EXPECT_EQ(0u, outcome.nSoftwareIoConnector);
    // The scan's entries 0 to 2, index 2 being past the end.
    EXPECT_EQ(4u, ::VcCountCalls("IDeviceTopology", "GetConnector"));
}

// A failed GetPart skips that neighbour only: the ones after it are walked.
TEST_F(DeviceCollectionWalk, AFailedGetPartSkipsOnlyThatNeighbour)
{
    json device = {{"id", "D0"},
                   {"parts", json::array({Connector(0, "physical_internal"), Subunit(1), Connector(2, "software_io"),
                                          Connector(3, "software_io")})},
                   {"links", json::array({Link(0, 1), Link(1, 2), Link(1, 3)})}};
    LoadJson(Machine(json::array({device})));
    // GetPart: p1 from p0's list, p2 from p1's, the part before p2 (its
    // classification looks for an audio engine there), then p3 from p1's.
    ASSERT_HR(S_OK, ::VcInjectFault("IPartsList", "GetPart", 4, E_OUTOFMEMORY));
    WalkOutcome outcome = Fill();
    EXPECT_EQ(1u, outcome.nSoftwareIoConnector) << "p2, the neighbour before the failed one";
    ::VcClearFaults();
    ASSERT_HR(S_OK, ::VcInjectFault("IPartsList", "GetPart", 2, E_OUTOFMEMORY));
    outcome = Fill();
    EXPECT_EQ(2u, outcome.nSoftwareIoConnector) << "p3, the neighbour after the failed one";
}

} // namespace
