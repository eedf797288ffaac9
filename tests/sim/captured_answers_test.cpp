// The answers a description can record for a machine it was captured from:
// reads that fail stay failing (parts lists, the supported patterns, the
// probe), the engine's period is the endpoint's packet, components the driver
// package lacks are not created, and the capture's origin is kept apart.
#include "sim_fixture.h"

#include <audioclient.h>
#include <devicetopology.h>
#include <ks.h>

#include "platform/components.h"
#include "platform/ks_audio.h"

namespace vcodec::test {
namespace {

class CapturedAnswers : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        m_mic = m_machine.AddKeywordMicrophone("mic");
    }

    ComPtr<IKsControl> Ks(const std::wstring& deviceId)
    {
        ComPtr<IKsControl> ks;
        EXPECT_HR(S_OK, GetDevice(deviceId)->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, &ks));
        return ks;
    }

    // The part of the wave filter with this local ID.
    ComPtr<IPart> WavePart(UINT localId)
    {
        ComPtr<IDeviceTopology> topology;
        EXPECT_HR(S_OK, GetDevice(m_mic.WaveId())->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr,
                                                            &topology));
        ComPtr<IPart> part;
        EXPECT_HR(S_OK, topology->GetPartById(localId, &part));
        return part;
    }

    MachineBuilder m_machine;
    Shape m_mic;
};

nlohmann::json& PartOf(MachineBuilder& m, const std::string& device, const std::string& key)
{
    for (auto& part : m.Device(device)["parts"])
        if (part["key"] == key)
            return part;
    throw std::out_of_range(key);
}

TEST_F(CapturedAnswers, APartsListThatCannotBeReadAnswersItsFailure)
{
    PartOf(m_machine, m_mic.wave, "adc")["outgoingResult"] = "0x8007001F";
    PartOf(m_machine, m_mic.wave, "adc")["incomingResult"] = static_cast<long long>(0x80004005);
    ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    ComPtr<IPart> adc = WavePart(0x20000);
    IPartsList* marker = reinterpret_cast<IPartsList*>(0x1);
    EXPECT_HR(static_cast<HRESULT>(0x8007001F), adc->EnumPartsOutgoing(&marker));
    EXPECT_EQ(nullptr, marker);
    EXPECT_HR(E_FAIL, adc->EnumPartsIncoming(&marker));
    ComPtr<IPartsList> list;
    // The other parts keep their lists.
    ComPtr<IPart> bridge = WavePart(0x10000);
    EXPECT_HR(S_OK, bridge->EnumPartsOutgoing(&list));
}

TEST_F(CapturedAnswers, SupportedPatternsThatFailAnswerTheirFailureUnderBothSets)
{
    m_machine.Device(m_mic.wave)["detector"]["supportedPatternsResult"] = "0x80070032";
    ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    ComPtr<IKsControl> ks = Ks(m_mic.WaveId());
    for (const GUID* set : {&KSNODETYPE_OrvKeywordDetector, &KSPROPSETID_SoundDetector}) {
        KSPROPERTY request{{{*set, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, KSPROPERTY_TYPE_GET}}};
        BYTE value[64] = {};
        ULONG returned = 0xDEADBEEF;
        EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_SUPPORTED),
                  ks->KsProperty(&request, sizeof(request), value, sizeof(value), &returned));
        EXPECT_EQ(0u, returned);
    }
    // The probe is another property and still answers.
    KSP_PIN probe{};
    probe.Property = KSPROPERTY{{{KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET}}};
    probe.PinId = 0xFFFFFFFF;
    LONGLONG stamp = 0;
    ULONG returned = 0;
    EXPECT_HR(S_OK, ks->KsProperty(&probe.Property, sizeof(probe), &stamp, sizeof(stamp), &returned));
}

TEST_F(CapturedAnswers, ProbeResultTakesAnHResultAsHexText)
{
    auto& detector = m_machine.Device(m_mic.wave)["detector"];
    detector["probeFails"] = true;
    detector["probeResult"] = "0x8007001F";
    ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    KSP_PIN probe{};
    probe.Property = KSPROPERTY{{{KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET}}};
    probe.PinId = 0xFFFFFFFF;
    LONGLONG stamp = 0;
    ULONG returned = 0;
    EXPECT_HR(static_cast<HRESULT>(0x8007001F),
              Ks(m_mic.WaveId())->KsProperty(&probe.Property, sizeof(probe), &stamp, sizeof(stamp), &returned));
}

TEST_F(CapturedAnswers, FailuresThatAreNotFailuresOrNotHResultsAreRefused)
{
    const struct
    {
        const char* what;
        nlohmann::json value;
    } cases[] = {
        {"a success code", 0},
        {"a success code as text", "0x00000001"},
        {"text that is no number", "broken"},
        {"a number beyond 32 bits", 0x100000000ll},
        {"a list", nlohmann::json::array({1})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        MachineBuilder m;
        auto mic = m.AddKeywordMicrophone("mic");
        m.Device(mic.wave)["detector"]["supportedPatternsResult"] = c.value;
        EXPECT_HR(E_INVALIDARG, m.Load());
        EXPECT_NE(std::string::npos, std::string(VcLastError()).find("supportedPatternsResult"))
            << c.what << ": " << VcLastError();
        MachineBuilder n;
        auto mic2 = n.AddKeywordMicrophone("mic");
        PartOf(n, mic2.wave, "adc")["outgoingResult"] = c.value;
        EXPECT_HR(E_INVALIDARG, n.Load());
        EXPECT_NE(std::string::npos, std::string(VcLastError()).find("outgoingResult"))
            << c.what << ": " << VcLastError();
    }
}

TEST_F(CapturedAnswers, TheEnginePeriodIsTheEndpointsPacket)
{
    const struct
    {
        unsigned rate, packet;
        REFERENCE_TIME period;
    } cases[] = {{48000, 480, 100000}, {48000, 240, 50000}, {16000, 320, 200000}, {44100, 441, 100000}};
    for (const auto& c : cases) {
        MachineBuilder m;
        auto mic = m.AddKeywordMicrophone("mic");
        m.Endpoint(mic.endpoint)["mixFormat"] = {{"rate", c.rate}, {"channels", 1}};
        m.Endpoint(mic.endpoint)["packetFrames"] = c.packet;
        ASSERT_NO_FATAL_FAILURE(Load(m));
        ComPtr<IAudioClient> client;
        ASSERT_HR(S_OK, GetDevice(mic.EndpointId())->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client));
        REFERENCE_TIME period = 0, minimum = 0;
        ASSERT_HR(S_OK, client->GetDevicePeriod(&period, &minimum));
        EXPECT_EQ(c.period, period) << c.rate << " Hz, " << c.packet << " frames";
        EXPECT_LE(minimum, period);
    }
}

TEST_F(CapturedAnswers, ComponentsTheDriverPackageLacksAreNotCreated)
{
    const struct
    {
        const char* section;
        const CLSID* clsid;
    } cases[] = {{"apo", &CLSID_SpeechApo}, {"propertyService", &CLSID_EndpointPropertyService}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        MachineBuilder m;
        m.AddKeywordMicrophone("mic");
        m.Section(c.section) = {{"registered", false}};
        ASSERT_NO_FATAL_FAILURE(Load(m));
        IUnknown* marker = reinterpret_cast<IUnknown*>(0x1);
        EXPECT_HR(REGDB_E_CLASSNOTREG, ::CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                                          reinterpret_cast<void**>(&marker)));
        EXPECT_EQ(nullptr, marker);
        ComPtr<IUnknown> object;
        for (const CLSID* other : {&CLSID_SpeechApo, &CLSID_EndpointPropertyService})
            if (other != c.clsid) {
                EXPECT_HR(S_OK, ::CoCreateInstance(*other, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)));
                object.Reset();
            }
        m.Section(c.section) = {{"registered", true}};
        ASSERT_NO_FATAL_FAILURE(Load(m));
        EXPECT_HR(S_OK, ::CoCreateInstance(*c.clsid, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&object)));
        object.Reset();
        m.Section(c.section) = {{"registered", "no"}};
        EXPECT_HR(E_INVALIDARG, m.Load());
        EXPECT_NE(std::string::npos, std::string(VcLastError()).find(c.section)) << VcLastError();
    }
}

TEST_F(CapturedAnswers, TheOriginOfACaptureIsKeptAndChecked)
{
    m_machine.Section("origin") = {{"tool", "wovctl 1.0"},
                                   {"components", {{"speechApo", {{"file", nullptr}}}}},
                                   {"notes", {"the mix format could not be read"}}};
    ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    for (const nlohmann::json& bad : {nlohmann::json("wovctl"), nlohmann::json{{"tool", 1}},
                                      nlohmann::json{{"notes", "one"}}, nlohmann::json{{"notes", {1}}},
                                      nlohmann::json{{"components", "none"}}, nlohmann::json{{"when", "today"}}}) {
        SCOPED_TRACE(bad.dump());
        m_machine.Section("origin") = bad;
        EXPECT_HR(E_INVALIDARG, m_machine.Load());
        EXPECT_NE(std::string::npos, std::string(VcLastError()).find("origin")) << VcLastError();
    }
}

} // namespace
} // namespace vcodec::test
