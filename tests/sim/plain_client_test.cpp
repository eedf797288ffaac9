// A plain client of the Windows interfaces on the virtual codec: it finds the
// microphone whose filter has the keyword-detector pin, drives the detector
// through kernel-streaming properties, waits for a detection and captures the
// stream after it. Only the machine set-up and the "hearing" use the control
// API.
#include "sim_fixture.h"

#include <audioclient.h>
#include <devicetopology.h>
#include <ks.h>

#include "platform/ks_audio.h"

#include <cstring>
#include <optional>

namespace vcodec::test {
namespace {

struct Found
{
    std::wstring endpoint;
    ComPtr<IMMDevice> filter;
    UINT pin = 0;
};

std::wstring Take(LPWSTR s)
{
    std::wstring out = s ? s : L"";
    ::CoTaskMemFree(s);
    return out;
}

// The filter device at the end of the endpoint's path and its detector pin.
std::optional<Found> WalkToDetector(IMMDeviceEnumerator* enumerator, const std::wstring& endpointId)
{
    ComPtr<IMMDevice> device;
    ComPtr<IDeviceTopology> topology;
    ComPtr<IConnector> current;
    DataFlow flow;
    if (FAILED(enumerator->GetDevice(endpointId.c_str(), &device)) ||
        FAILED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, &topology)) ||
        FAILED(topology->GetConnector(0, &current)) || FAILED(current->GetDataFlow(&flow)))
        return std::nullopt;
    for (;;) {
        BOOL connected = FALSE;
        current->IsConnected(&connected);
        if (!connected)
            break;
        LPWSTR id = nullptr;
        ComPtr<IConnector> peer;
        ComPtr<IPart> peerPart;
        if (FAILED(current->GetDeviceIdConnectedTo(&id)) || FAILED(enumerator->GetDevice(id, &device)) ||
            FAILED(current->GetConnectedTo(&peer)) || FAILED(peer.As(&peerPart))) {
            ::CoTaskMemFree(id);
            return std::nullopt;
        }
        ::CoTaskMemFree(id);
        current = NextSoftwareConnector(peerPart.Get(), flow);
        if (!current)
            return std::nullopt;
    }
    topology.Reset();
    if (FAILED(device->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, &topology)))
        return std::nullopt;
    UINT count = 0;
    topology->GetConnectorCount(&count);
    std::optional<Found> found;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IConnector> connector;
        ComPtr<IPart> part;
        ConnectorType type;
        DataFlow connectorFlow;
        GUID subtype;
        UINT local;
        if (FAILED(topology->GetConnector(i, &connector)) || FAILED(connector->GetType(&type)) ||
            FAILED(connector->GetDataFlow(&connectorFlow)) || FAILED(connector.As(&part)) ||
            FAILED(part->GetSubType(&subtype)) || FAILED(part->GetLocalId(&local)))
            return std::nullopt;
        if (type == Software_IO && connectorFlow == Out && flow == Out &&
            IsEqualGUID(subtype, KSNODETYPE_OrvKeywordDetector))
            found = Found{endpointId, device, local & 0xFFFF};
    }
    return found;
}

HRESULT Property(IKsControl* ks, const GUID& set, ULONG id, ULONG flags, ULONG pin, bool pinRequest, void* value,
                 ULONG cbValue, ULONG* returned = nullptr)
{
    KSP_PIN request{};
    request.Property.Set = set;
    request.Property.Id = id;
    request.Property.Flags = flags;
    request.PinId = pin;
    ULONG ignored = 0;
    return ks->KsProperty(&request.Property, pinRequest ? sizeof(KSP_PIN) : sizeof(KSPROPERTY), value, cbValue,
                          returned ? returned : &ignored);
}

// The first active microphone whose filter has a detector pin that answers
// the time-stamp probe.
std::optional<Found> FindKeywordEndpoint(IMMDeviceEnumerator* enumerator)
{
    ComPtr<IMMDeviceCollection> endpoints;
    UINT count = 0;
    if (FAILED(enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &endpoints)) ||
        FAILED(endpoints->GetCount(&count)))
        return std::nullopt;
    for (UINT i = 0; i < count; ++i) {
        ComPtr<IMMDevice> endpoint;
        ComPtr<IPropertyStore> store;
        LPWSTR id = nullptr;
        if (FAILED(endpoints->Item(i, &endpoint)) || FAILED(endpoint->GetId(&id)))
            continue;
        const std::wstring endpointId = Take(id);
        PROPVARIANT formFactor;
        ::PropVariantInit(&formFactor);
        const PROPERTYKEY key = {{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
        if (FAILED(endpoint->OpenPropertyStore(STGM_READ, &store)) || FAILED(store->GetValue(key, &formFactor)))
            continue;
        const ULONG factor = formFactor.ulVal;
        ::PropVariantClear(&formFactor);
        if (factor != 4)
            continue;
        auto found = WalkToDetector(enumerator, endpointId);
        if (!found)
            continue;
        ComPtr<IKsControl> ks;
        LONGLONG stamp = 0;
        if (SUCCEEDED(found->filter->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, &ks)) &&
            SUCCEEDED(Property(ks.Get(), KSPROPSETID_OrvWovDetector, 4, KSPROPERTY_TYPE_GET, 0xFFFFFFFF, true, &stamp,
                               8)))
            return found;
    }
    return std::nullopt;
}

class PlainClient : public SimTest
{
};

TEST_F(PlainClient, FindsTheKeywordMicrophoneOnEachShippedShape)
{
    struct Case
    {
        const char* what;
        void (*build)(MachineBuilder&);
        std::string expected; // endpoint tag, or "" for none
    } cases[] = {
        {"laptop", [](MachineBuilder& m) { m.AddRenderEndpoint(); m.AddKeywordMicrophone("mic"); }, "mic"},
        {"no keyword hardware", [](MachineBuilder& m) { m.AddMicrophone("plain"); m.AddRenderEndpoint(); }, ""},
        {"two detectors: the first wins",
         [](MachineBuilder& m) { m.AddKeywordMicrophone("one"); m.AddKeywordMicrophone("two"); }, "one"},
        {"the first probe fails",
         [](MachineBuilder& m) {
             auto one = m.AddKeywordMicrophone("one");
             m.Device(one.wave)["detector"]["probeFails"] = true;
             m.AddKeywordMicrophone("two");
         },
         "two"},
        {"headset with a detector pin is no microphone",
         [](MachineBuilder& m) { m.AddHeadset("headset", true); m.AddKeywordMicrophone("mic"); }, "mic"},
        {"disabled keyword microphone",
         [](MachineBuilder& m) {
             MicOptions off;
             off.state = "disabled";
             m.AddKeywordMicrophone("mic", off);
         },
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MachineBuilder m;
        c.build(m);
        ASSERT_NO_FATAL_FAILURE(Load(m));
        auto found = FindKeywordEndpoint(Enumerator().Get());
        if (c.expected.empty()) {
            EXPECT_FALSE(found.has_value());
        } else {
            ASSERT_TRUE(found.has_value());
            EXPECT_EQ(Shape::Wide(MachineBuilder::EndpointIdFor(c.expected)), found->endpoint);
            EXPECT_EQ(2u, found->pin);
        }
    }
}

TEST_F(PlainClient, ArmsWaitsForTheKeywordAndCapturesTheStream)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    m.Endpoint(mic.endpoint)["packetFrames"] = 480;
    ASSERT_NO_FATAL_FAILURE(Load(m));
    ASSERT_HR(S_OK, VcSetClockMode(VcClockStepped));
    auto found = FindKeywordEndpoint(Enumerator().Get());
    ASSERT_TRUE(found.has_value());
    ComPtr<IKsControl> ks;
    ASSERT_HR(S_OK, found->filter->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, &ks));

    BYTE patterns[24] = {};
    ASSERT_HR(S_OK, Property(ks.Get(), KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS,
                             KSPROPERTY_TYPE_GET, 0, false, patterns, sizeof(patterns)));
    GUID adapter;
    std::memcpy(&adapter, patterns + 8, sizeof(adapter));
    GUID expected;
    ASSERT_HR(S_OK, ::CLSIDFromString(L"" VC_ADAPTER_CLSID_STRING, &expected));
    EXPECT_TRUE(IsEqualGUID(expected, adapter));

    HANDLE keyword = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_HR(S_OK, Property(ks.Get(), KSPROPSETID_OrvWovDetector, 5, KSPROPERTY_TYPE_SET, found->pin, true, &keyword,
                             sizeof(keyword)));
    UINT32 cortana = 1, pair[2] = {2, 3}, logon = 4;
    ASSERT_HR(S_OK, Property(ks.Get(), KSPROPSETID_OrvWovDetector, 9, KSPROPERTY_TYPE_SET, 0, false, &cortana, 4));
    ASSERT_HR(S_OK, Property(ks.Get(), KSPROPSETID_OrvWovDetector, 10, KSPROPERTY_TYPE_SET, 0, false, pair, 8));
    ASSERT_HR(S_OK, Property(ks.Get(), KSPROPSETID_OrvWovDetector, 8, KSPROPERTY_TYPE_SET, 0, false, &logon, 4));
    BYTE pattern[72] = {};
    const ULONG header[2] = {72, 1};
    std::memcpy(pattern, header, sizeof(header));
    ASSERT_HR(S_OK, Property(ks.Get(), KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_PATTERNS,
                             KSPROPERTY_TYPE_SET, 0, false, pattern, sizeof(pattern)));
    BOOL arm = TRUE;
    ASSERT_HR(S_OK, Property(ks.Get(), KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED,
                             KSPROPERTY_TYPE_SET, 0, false, &arm, sizeof(arm)));

    // The order the driver saw: parameters, then the pattern, then arming.
    const UINT32 n = VcKsRequestCount();
    ASSERT_GE(n, 4u);
    ULONG lastIds[4];
    for (UINT32 i = 0; i < 4; ++i) {
        VcKsRequest r{};
        ASSERT_HR(S_OK, VcGetKsRequest(n - 4 + i, &r));
        lastIds[i] = r.Id;
    }
    EXPECT_EQ(10u, lastIds[0]);
    EXPECT_EQ(8u, lastIds[1]);
    EXPECT_EQ(2u, lastIds[2]);
    EXPECT_EQ(3u, lastIds[3]);

    BOOL signalled = FALSE;
    ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
    ASSERT_TRUE(signalled);
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(keyword, 10000));
    BOOL armed = TRUE;
    ASSERT_HR(S_OK, Property(ks.Get(), KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED,
                             KSPROPERTY_TYPE_GET, 0, false, &armed, sizeof(armed)));
    EXPECT_FALSE(armed);

    ComPtr<IAudioClient> client;
    ASSERT_HR(S_OK, GetDevice(found->endpoint)->Activate(__uuidof(IAudioClient), CLSCTX_INPROC_SERVER, nullptr, &client));
    WAVEFORMATEX* mix = nullptr;
    ASSERT_HR(S_OK, client->GetMixFormat(&mix));
    ASSERT_HR(S_OK, client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 5000000, 0, mix,
                                       nullptr));
    ::CoTaskMemFree(mix);
    HANDLE ready = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_HR(S_OK, client->SetEventHandle(ready));
    ComPtr<IAudioCaptureClient> capture;
    ASSERT_HR(S_OK, client->GetService(IID_PPV_ARGS(&capture)));
    ASSERT_HR(S_OK, client->Start());
    for (int packet = 0; packet < 3; ++packet) {
        ASSERT_HR(S_OK, VcAdvanceClock(1));
        ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(ready, 10000));
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0;
        ASSERT_HR(S_OK, capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
        EXPECT_EQ(480u, frames);
        ASSERT_HR(S_OK, capture->ReleaseBuffer(frames));
    }
    ASSERT_HR(S_OK, client->Stop());
    ASSERT_HR(S_OK, Property(ks.Get(), KSPROPSETID_OrvWovDetector, 6, KSPROPERTY_TYPE_SET, found->pin, true, &keyword,
                             sizeof(keyword)));
    capture.Reset();
    client.Reset();
    ks.Reset();
    found.reset();
    ::CloseHandle(ready);
    ::CloseHandle(keyword);
}

} // namespace
} // namespace vcodec::test
