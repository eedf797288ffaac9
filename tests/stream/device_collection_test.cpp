// COrvMMDeviceCollection and COrvPropertyStore against objects of the virtual
// codec: the devices met on the topology walk, the Software_IO connector found,
// the audio-engine descriptor request, and the forwarding of the store.
#include <windows.h>
#include <ks.h>
#include <ksmedia.h>

#include <wrl/client.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/ks_audio.h"
#include "stream/device_collection.h"
#include "stream/property_store.h"
#include "stream_machine.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr wchar_t kEndpoint[] = L"{0.0.1.00000000}.{walk-endpoint}";
constexpr char kEndpointJson[] = "{0.0.1.00000000}.{walk-endpoint}";

// A machine of one capture endpoint connected to part "entry" of device "A",
// with the devices and connections of a row.
std::string WalkMachine(const std::string& devices, const std::string& connections)
{
    return std::string(R"({ "endpoints": [ { "id": ")") + kEndpointJson +
           R"(", "flow": "capture", "connectedTo": { "device": "A", "part": "entry" } } ], "devices": [ )" +
           devices + R"( ], "connections": [ )" + connections + " ] }";
}

class DeviceCollectionTest : public orv::test::VirtualCodecFixture
{
protected:
    ComPtr<COrvMMDeviceCollection> Filled(const std::string& machine)
    {
        EXPECT_EQ(S_OK, ::VcLoadMachine(machine.c_str())) << ::VcLastError();
        ComPtr<COrvMMDeviceCollection> collection(new (std::nothrow) COrvMMDeviceCollection());
        collection->Fill(kEndpoint);
        return collection;
    }
    static std::vector<std::wstring> Ids(COrvMMDeviceCollection* collection)
    {
        std::vector<std::wstring> ids;
        UINT count = 0;
        EXPECT_HR(S_OK, collection->GetCount(&count));
        for (UINT i = 0; i < count; ++i)
        {
            ComPtr<IMMDevice> device;
            EXPECT_HR(S_OK, collection->Item(i, device.GetAddressOf()));
            LPWSTR id = nullptr;
            EXPECT_HR(S_OK, device->GetId(&id));
            ids.emplace_back(id ? id : L"");
            ::CoTaskMemFree(id);
        }
        return ids;
    }
};

const char kFilterNoSwio[] = R"({ "id": "A", "parts": [
    { "key": "entry", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "adc", "kind": "subunit", "node": 1 },
    { "key": "jack", "kind": "connector", "pin": 1, "type": "physical_external", "flow": "in" } ],
  "links": [ ["entry", "adc"], ["adc", "jack"] ] })";

// Software_IO pin 3 behind the engine node 5; offloadPin picks kind 1 or 2.
std::string FilterWithSwio(int offloadPin, const char* extraEngines = "")
{
    return std::string(R"({ "id": "A", "parts": [
    { "key": "entry", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "engine", "kind": "subunit", "node": 5 },
    { "key": "other", "kind": "connector", "pin": 7, "type": "physical_external", "flow": "in" },
    { "key": "swio", "kind": "connector", "pin": 3, "type": "software_io", "flow": "in" } ],
  "links": [ ["entry", "engine"], ["engine", "swio"] ],
  "audioEngines": [ { "node": 5, "hostPin": 1, "offloadPin": )") +
           std::to_string(offloadPin) + R"(, "loopbackPin": 4 } )" + extraEngines + "] }";
}

} // namespace

TEST_F(DeviceCollectionTest, NoSoftwareIoConnectorGivesIndicesZero)
{
    auto collection = Filled(WalkMachine(kFilterNoSwio, ""));
    EXPECT_EQ((std::vector<std::wstring>{kEndpoint, L"A"}), Ids(collection.Get()));
    EXPECT_EQ(0u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(0u, collection->m_nSoftwareIoConnector);
    EXPECT_EQ(FALSE, collection->m_fSoftwareIoFinal);
}

TEST_F(DeviceCollectionTest, SoftwareIoConnectorNamedByTheAudioEngineIsFinal)
{
    ::VcClearLogs();
    auto collection = Filled(WalkMachine(FilterWithSwio(3), ""));
    EXPECT_EQ((std::vector<std::wstring>{kEndpoint, L"A"}), Ids(collection.Get()));
    EXPECT_EQ(1u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(2u, collection->m_nSoftwareIoConnector) << "connectors of A: entry, other, swio";
    EXPECT_EQ(TRUE, collection->m_fSoftwareIoFinal);

    // The descriptor request: a KSP_NODE GET on the engine node, 12 bytes back.
    bool found = false;
    for (UINT32 i = 0; i < ::VcKsRequestCount(); ++i)
    {
        VcKsRequest request{};
        ASSERT_HR(S_OK, ::VcGetKsRequest(i, &request));
        if (request.Set != KSPROPSETID_AudioEngine)
            continue;
        found = true;
        EXPECT_STREQ(L"A", request.pwszDeviceId);
        EXPECT_EQ(32u, request.cbProperty);
        EXPECT_EQ(12u, request.cbValue);
        EXPECT_EQ(6u, request.Id);
        EXPECT_EQ(0x10000001u, request.Flags);
        EXPECT_EQ(5u, request.PinOrNodeId);
        KSP_NODE sent{};
        std::memcpy(&sent, request.pProperty, sizeof(sent));
        EXPECT_EQ(0u, sent.Reserved);
        EXPECT_HR(S_OK, request.hr);
    }
    EXPECT_TRUE(found) << "no audio-engine descriptor request";
}

TEST_F(DeviceCollectionTest, SoftwareIoConnectorThatIsNotTheOffloadPinIsNotFinal)
{
    auto collection = Filled(WalkMachine(FilterWithSwio(9), ""));
    EXPECT_EQ(1u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(2u, collection->m_nSoftwareIoConnector);
    EXPECT_EQ(FALSE, collection->m_fSoftwareIoFinal);
}

TEST_F(DeviceCollectionTest, FailedDescriptorRequestLeavesKindOne)
{
    ASSERT_EQ(S_OK, ::VcLoadMachine(WalkMachine(FilterWithSwio(3), "").c_str())) << ::VcLastError();
    ASSERT_HR(S_OK, ::VcInjectFault("IKsControl", "KsProperty", 0, E_NOTIMPL));
    ComPtr<COrvMMDeviceCollection> collection(new (std::nothrow) COrvMMDeviceCollection());
    collection->Fill(kEndpoint);
    EXPECT_EQ(1u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(2u, collection->m_nSoftwareIoConnector);
    EXPECT_EQ(FALSE, collection->m_fSoftwareIoFinal);
}

// Two kind-1 connectors on sibling branches: the last one met wins.
TEST_F(DeviceCollectionTest, LaterSoftwareIoConnectorOfKindOneReplacesAnEarlierOne)
{
    const char filter[] = R"({ "id": "A", "parts": [
    { "key": "entry", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "split", "kind": "subunit", "node": 1 },
    { "key": "swio1", "kind": "connector", "pin": 3, "type": "software_io", "flow": "in" },
    { "key": "swio2", "kind": "connector", "pin": 4, "type": "software_io", "flow": "in" } ],
  "links": [ ["entry", "split"], ["split", "swio1"], ["split", "swio2"] ] })";
    auto collection = Filled(WalkMachine(filter, ""));
    EXPECT_EQ(1u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(2u, collection->m_nSoftwareIoConnector);
    EXPECT_EQ(FALSE, collection->m_fSoftwareIoFinal);
}

// A kind-2 connector ends the walk: a later sibling does not replace it.
TEST_F(DeviceCollectionTest, FinalConnectorStopsTheWalk)
{
    const char filter[] = R"({ "id": "A", "parts": [
    { "key": "entry", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "engine", "kind": "subunit", "node": 5 },
    { "key": "swio1", "kind": "connector", "pin": 3, "type": "software_io", "flow": "in" },
    { "key": "swio2", "kind": "connector", "pin": 4, "type": "software_io", "flow": "in" } ],
  "links": [ ["entry", "engine"], ["engine", "swio1"], ["engine", "swio2"] ],
  "audioEngines": [ { "node": 5, "hostPin": 1, "offloadPin": 3, "loopbackPin": 4 } ] })";
    auto collection = Filled(WalkMachine(filter, ""));
    EXPECT_EQ(1u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(1u, collection->m_nSoftwareIoConnector);
    EXPECT_EQ(TRUE, collection->m_fSoftwareIoFinal);
}

// The walk crosses from A to B through a connection; B is reached twice (two
// connections) and listed once, at its first position.
TEST_F(DeviceCollectionTest, DeviceReachedTwiceIsListedOnce)
{
    const std::string devices = R"({ "id": "A", "parts": [
    { "key": "entry", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "split", "kind": "subunit", "node": 1 },
    { "key": "out1", "kind": "connector", "pin": 1, "type": "physical_internal", "flow": "in" },
    { "key": "out2", "kind": "connector", "pin": 2, "type": "physical_internal", "flow": "in" } ],
  "links": [ ["entry", "split"], ["split", "out1"], ["split", "out2"] ] },
  { "id": "B", "parts": [
    { "key": "in1", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "in2", "kind": "connector", "pin": 1, "type": "physical_internal", "flow": "out" },
    { "key": "swio", "kind": "connector", "pin": 5, "type": "software_io", "flow": "in" } ],
  "links": [ ["in2", "swio"] ] })";
    const std::string connections = R"(
    { "from": { "device": "A", "part": "out1" }, "to": { "device": "B", "part": "in1" } },
    { "from": { "device": "A", "part": "out2" }, "to": { "device": "B", "part": "in2" } })";
    auto collection = Filled(WalkMachine(devices, connections));
    EXPECT_EQ((std::vector<std::wstring>{kEndpoint, L"A", L"B"}), Ids(collection.Get()));
    EXPECT_EQ(2u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(2u, collection->m_nSoftwareIoConnector);
}

// Device IDs are told apart exactly: a device whose ID differs from one
// already listed only in letter case is another device, listed on its own.
TEST_F(DeviceCollectionTest, AnIdThatDiffersOnlyInCaseIsAnotherDevice)
{
    const std::string devices = R"({ "id": "dev", "parts": [
    { "key": "entry", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "out", "kind": "connector", "pin": 1, "type": "physical_internal", "flow": "in" } ],
  "links": [ ["entry", "out"] ] },
  { "id": "DEV", "parts": [
    { "key": "in", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "swio", "kind": "connector", "pin": 5, "type": "software_io", "flow": "in" } ],
  "links": [ ["in", "swio"] ] })";
    const std::string connections = R"(
    { "from": { "device": "dev", "part": "out" }, "to": { "device": "DEV", "part": "in" } })";
    std::string machine = WalkMachine(devices, connections);
    const std::string entry = R"("device": "A", "part": "entry")";
    machine.replace(machine.find(entry), entry.size(), R"("device": "dev", "part": "entry")");
    auto collection = Filled(machine);
    EXPECT_EQ((std::vector<std::wstring>{kEndpoint, L"dev", L"DEV"}), Ids(collection.Get()));
    EXPECT_EQ(2u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(1u, collection->m_nSoftwareIoConnector);
}

// Links that lead back to a part on the current path end that branch.
TEST_F(DeviceCollectionTest, LoopEndsTheBranch)
{
    const char filter[] = R"({ "id": "A", "parts": [
    { "key": "entry", "kind": "connector", "pin": 0, "type": "physical_internal", "flow": "out" },
    { "key": "n1", "kind": "subunit", "node": 1 },
    { "key": "n2", "kind": "subunit", "node": 2 },
    { "key": "swio", "kind": "connector", "pin": 3, "type": "software_io", "flow": "in" } ],
  "links": [ ["entry", "n1"], ["n1", "n2"], ["n2", "n1"], ["n2", "swio"] ] })";
    auto collection = Filled(WalkMachine(filter, ""));
    EXPECT_EQ((std::vector<std::wstring>{kEndpoint, L"A"}), Ids(collection.Get()));
    EXPECT_EQ(1u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(1u, collection->m_nSoftwareIoConnector);
}

TEST_F(DeviceCollectionTest, ItemBoundsAndReferences)
{
    auto collection = Filled(WalkMachine(kFilterNoSwio, ""));
    UINT count = 0;
    ASSERT_HR(S_OK, collection->GetCount(&count));
    ASSERT_EQ(2u, count);
    IMMDevice* device = reinterpret_cast<IMMDevice*>(0x1234);
    EXPECT_HR(E_INVALIDARG, collection->Item(count, &device));
    EXPECT_EQ(reinterpret_cast<IMMDevice*>(0x1234), device);
    EXPECT_HR(E_POINTER, collection->Item(0, nullptr));
    ComPtr<IMMDevice> first, again;
    ASSERT_HR(S_OK, collection->Item(0, first.GetAddressOf()));
    ASSERT_HR(S_OK, collection->Item(0, again.GetAddressOf()));
    EXPECT_EQ(first.Get(), again.Get()) << "the collection hands out its own device";
}

TEST_F(DeviceCollectionTest, FailureBeforeTheWalkLeavesItEmpty)
{
    const char* methods[][2] = {
        {"IMMDeviceEnumerator", "GetDevice"},
        {"IMMEndpoint", "GetDataFlow"},
        {"IMMDevice", "Activate"},
        {"IDeviceTopology", "GetConnector"},
    };
    for (auto& m : methods)
    {
        SCOPED_TRACE(testing::Message() << m[0] << "::" << m[1]);
        ASSERT_EQ(S_OK, ::VcLoadMachine(WalkMachine(FilterWithSwio(3), "").c_str())) << ::VcLastError();
        ASSERT_HR(S_OK, ::VcInjectFault(m[0], m[1], 0, E_ACCESSDENIED));
        ComPtr<COrvMMDeviceCollection> collection(new (std::nothrow) COrvMMDeviceCollection());
        collection->Fill(kEndpoint);
        ::VcClearFaults();
        UINT count = 0xdeadbeef;
        EXPECT_HR(S_OK, collection->GetCount(&count));
        EXPECT_EQ(0u, count);
        EXPECT_EQ(0u, collection->m_nSoftwareIoDevice);
        EXPECT_EQ(0u, collection->m_nSoftwareIoConnector);
    }
}

TEST_F(DeviceCollectionTest, PropertyStoreForwardsToTheEndpointPropertyService)
{
    ASSERT_EQ(S_OK, ::VcLoadMachine(WalkMachine(kFilterNoSwio, "").c_str())) << ::VcLastError();
    ComPtr<COrvPropertyStore> store(new (std::nothrow) COrvPropertyStore());
    ASSERT_NE(nullptr, store->m_pPropertyService.Get());
    ASSERT_HR(S_OK, store->SetEndpointId(kEndpoint));

    const PROPERTYKEY key = {{0x1b2c3d4e, 0x1111, 0x2222, {1, 2, 3, 4, 5, 6, 7, 8}}, 5};
    PROPVARIANT value;
    ::PropVariantInit(&value);
    value.vt = VT_UI4;
    value.ulVal = 0x12345678;
    EXPECT_HR(S_OK, store->SetValue(key, value));

    // Written to store 1 of this endpoint.
    PROPVARIANT seen;
    ::PropVariantInit(&seen);
    ASSERT_HR(S_OK, ::VcReadEndpointProperty(kEndpoint, 1, &key, &seen));
    EXPECT_EQ(VT_UI4, seen.vt);
    EXPECT_EQ(0x12345678u, seen.ulVal);
    ::PropVariantClear(&seen);

    PROPVARIANT read;
    ::PropVariantInit(&read);
    EXPECT_HR(S_OK, store->GetValue(key, &read));
    EXPECT_EQ(VT_UI4, read.vt);
    EXPECT_EQ(0x12345678u, read.ulVal);
    ::PropVariantClear(&read);

    // A string value goes through the private copy intact.
    PROPVARIANT text;
    ::PropVariantInit(&text);
    text.vt = VT_LPWSTR;
    text.pwszVal = const_cast<LPWSTR>(L"speech");
    EXPECT_HR(S_OK, store->SetValue(key, text));
    ASSERT_HR(S_OK, ::VcReadEndpointProperty(kEndpoint, 1, &key, &seen));
    ASSERT_EQ(VT_LPWSTR, seen.vt);
    EXPECT_STREQ(L"speech", seen.pwszVal);
    ::PropVariantClear(&seen);
}
