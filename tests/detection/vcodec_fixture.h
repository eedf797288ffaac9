// Helpers of the detection tests that run on the virtual codec: the KS request
// log as values, the request bytes the detector must send, and the fixture of
// the tests that create the API object through COM.
#pragma once

#include <windows.h>
#include <ks.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <wrl/client.h>

#include "OrvWovApi.h"
#include "platform/ks_audio.h"
#include "support/test_support.h"
#include "support/virtual_codec_test.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"

namespace orv::test {

struct KsRequest
{
    std::wstring device;
    std::vector<BYTE> property;
    std::vector<BYTE> valueIn;
    std::vector<BYTE> valueOut;
    HRESULT hr;
    GUID set;
    ULONG id;
    ULONG flags;
};

inline std::vector<KsRequest> KsRequests()
{
    std::vector<KsRequest> requests;
    const UINT32 count = VcKsRequestCount();
    for (UINT32 i = 0; i < count; ++i) {
        VcKsRequest r{};
        if (FAILED(VcGetKsRequest(i, &r)))
            break;
        KsRequest copy;
        copy.device = r.pwszDeviceId ? r.pwszDeviceId : L"";
        copy.property.assign(r.pProperty, r.pProperty + r.cbProperty);
        if (r.pValueIn)
            copy.valueIn.assign(r.pValueIn, r.pValueIn + r.cbValue);
        if (r.pValueOut)
            copy.valueOut.assign(r.pValueOut, r.pValueOut + r.cbValue);
        copy.hr = r.hr;
        copy.set = r.Set;
        copy.id = r.Id;
        copy.flags = r.Flags;
        requests.push_back(std::move(copy));
    }
    return requests;
}

// The bytes of a KSPROPERTY request, and of a KSP_PIN request.
inline std::vector<BYTE> PropertyBytes(const GUID& set, ULONG id, ULONG flags)
{
    std::vector<BYTE> bytes(24, 0);
    std::memcpy(bytes.data(), &set, 16);
    std::memcpy(bytes.data() + 16, &id, 4);
    std::memcpy(bytes.data() + 20, &flags, 4);
    return bytes;
}
inline std::vector<BYTE> PinPropertyBytes(const GUID& set, ULONG id, ULONG flags, ULONG pin)
{
    std::vector<BYTE> bytes = PropertyBytes(set, id, flags);
    bytes.resize(32, 0);
    std::memcpy(bytes.data() + 24, &pin, 4);
    return bytes;
}
template <typename T>
std::vector<BYTE> Bytes(const T& value)
{
    std::vector<BYTE> bytes(sizeof(T));
    std::memcpy(bytes.data(), &value, sizeof(T));
    return bytes;
}
inline std::vector<BYTE> Words(std::initializer_list<UINT32> words)
{
    std::vector<BYTE> bytes;
    for (UINT32 w : words) {
        const BYTE* p = reinterpret_cast<const BYTE*>(&w);
        bytes.insert(bytes.end(), p, p + 4);
    }
    return bytes;
}

// The keyword microphone, with its topology filter's path going out to a
// second filter and back in through another connector before the bridge:
// jack -> volume -> out = external.in -> dsp -> external.out = in -> mute ->
// bridge. The device path is endpoint, topology, external, topology, wave.
inline std::string ReenterTopologyFilter(vcodec::MachineBuilder& m, const vcodec::Shape& mic)
{
    using B = vcodec::MachineBuilder;
    const std::string external = "{2}.\\\\?\\VCODEC#external#DSP";
    auto& topology = m.Device(mic.topology);
    topology["parts"].push_back(B::Connector("out", 5, "software_fixed", "out", "", "To External"));
    topology["parts"].push_back(B::Connector("in", 6, "software_fixed", "in", "", "From External"));
    topology["links"] = B::Links({{"jack", "volume"}, {"volume", "out"}, {"in", "mute"}, {"mute", "bridge"}});
    m.AddDevice({{"id", external},
                 {"parts",
                  {B::Connector("in", 0, "software_fixed", "in", "", "In"), B::Subunit("dsp", 0, "sum"),
                   B::Connector("out", 1, "software_fixed", "out", "", "Out")}},
                 {"links", B::Links({{"in", "dsp"}, {"dsp", "out"}})}});
    m.Connect(mic.topology, "out", external, "in");
    m.Connect(external, "out", mic.topology, "in");
    return external;
}

// The virtual-codec fixture, under the name the detection tests know it by.
class VcodecTest : public VirtualCodecTest
{};

// An API object created through COM on the test's machine.
class ApiTest : public VirtualCodecTest
{
protected:
    void TearDown() override
    {
        VcClearFaults(); // a blocked request would hold the release up
        m_api.Reset();
        VirtualCodecTest::TearDown();
    }

    HRESULT Create()
    {
        m_api.Reset();
        return CreateApi(m_api.GetAddressOf());
    }
    long Supported()
    {
        long f = 0x5A5A;
        EXPECT_HR(S_OK, m_api->IsKwsSupported(&f));
        return f;
    }
    // Requests to one device (all of them when device is empty).
    static std::vector<KsRequest> To(const std::wstring& device)
    {
        std::vector<KsRequest> out;
        for (auto& r : KsRequests())
            if (device.empty() || r.device == device)
                out.push_back(r);
        return out;
    }

    Microsoft::WRL::ComPtr<IOrvWovApi> m_api;
};

} // namespace orv::test
