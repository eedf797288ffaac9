// The KS filter behind a device, driven through IKsControl::KsProperty as a
// plain client would, with the driver's side observed through the control
// API.
#include "sim_fixture.h"

#include <devicetopology.h>
#include <ks.h>

#include "platform/ks_audio.h"

#include <cstring>
#include <vector>

namespace vcodec::test {
namespace {

const HRESULT kSetNotFound = HRESULT_FROM_WIN32(ERROR_SET_NOT_FOUND);
const HRESULT kMoreData = HRESULT_FROM_WIN32(ERROR_MORE_DATA);
const HRESULT kInsufficient = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);
const HRESULT kWrongDirection = HRESULT_FROM_WIN32(ERROR_INVALID_FUNCTION);
const GUID kAdapter = {0x16621791, 0x7c0c, 0x46d1, {0xba, 0xab, 0x4f, 0x33, 0x96, 0x61, 0x8b, 0xad}};

KSPROPERTY Prop(const GUID& set, ULONG id, ULONG flags) { return KSPROPERTY{{{set, id, flags}}}; }

KSP_PIN Pin(ULONG id, ULONG flags, ULONG pin)
{
    KSP_PIN p{};
    p.Property = Prop(KSPROPSETID_OrvWovDetector, id, flags);
    p.PinId = pin;
    return p;
}

class KsFilter : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        MicOptions options;
        options.audioEngine = true;
        m_mic = m_machine.AddKeywordMicrophone("mic", options);
        ASSERT_NO_FATAL_FAILURE(Load(m_machine));
        m_ks = Ks(m_mic.WaveId());
        ASSERT_TRUE(m_ks);
    }
    void TearDown() override
    {
        m_ks.Reset();
        SimTest::TearDown();
    }

    ComPtr<IKsControl> Ks(const std::wstring& deviceId)
    {
        ComPtr<IKsControl> ks;
        EXPECT_HR(S_OK, GetDevice(deviceId)->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, &ks));
        return ks;
    }

    template <typename Request>
    HRESULT Send(Request request, void* value, ULONG cbValue, ULONG* returned = nullptr)
    {
        ULONG ignored = 0;
        return m_ks->KsProperty(reinterpret_cast<KSPROPERTY*>(&request), sizeof(request), value, cbValue,
                                returned ? returned : &ignored);
    }

    HRESULT Set32(const GUID& set, ULONG id, UINT32 value)
    {
        return Send(Prop(set, id, KSPROPERTY_TYPE_SET), &value, sizeof(value));
    }

    VcDetectorState State()
    {
        VcDetectorState state{};
        EXPECT_HR(S_OK, VcGetDetectorState(m_mic.WaveId().c_str(), &state));
        return state;
    }

    MachineBuilder m_machine;
    Shape m_mic;
    ComPtr<IKsControl> m_ks;
};

TEST_F(KsFilter, SupportedPatternsListTheAdapterClsidFirst)
{
    for (const GUID& set : {KSNODETYPE_OrvKeywordDetector, KSPROPSETID_SoundDetector}) {
        BYTE buffer[24];
        std::memset(buffer, 0xcc, sizeof(buffer));
        ULONG returned = 0;
        ASSERT_HR(S_OK, Send(Prop(set, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, KSPROPERTY_TYPE_GET), buffer,
                             sizeof(buffer), &returned));
        EXPECT_EQ(24u, returned);
        KSMULTIPLE_ITEM header;
        std::memcpy(&header, buffer, sizeof(header));
        EXPECT_EQ(24u, header.Size);
        EXPECT_EQ(1u, header.Count);
        GUID first;
        std::memcpy(&first, buffer + 8, sizeof(first));
        EXPECT_TRUE(IsEqualGUID(kAdapter, first));
    }
}

TEST_F(KsFilter, DescriptionChoosesTheSoundDetectorSetGuids)
{
    struct Case
    {
        nlohmann::json sets;
        HRESULT makers, standard;
    } cases[] = {
        {{"orv"}, S_OK, kSetNotFound},
        {{"standard"}, kSetNotFound, S_OK},
        {{"orv", "standard"}, S_OK, S_OK},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sets.dump());
        m_machine.Device(m_mic.wave)["detector"]["soundDetectorSets"] = c.sets;
        m_ks.Reset();
        ASSERT_NO_FATAL_FAILURE(Load(m_machine));
        m_ks = Ks(m_mic.WaveId());
        BOOL armed = FALSE;
        EXPECT_HR(c.makers, Send(Prop(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED,
                                      KSPROPERTY_TYPE_GET), &armed, sizeof(armed)));
        EXPECT_HR(c.standard, Send(Prop(KSPROPSETID_SoundDetector, KSPROPERTY_SOUNDDETECTOR_ARMED,
                                        KSPROPERTY_TYPE_GET), &armed, sizeof(armed)));
    }
    m_machine.Device(m_mic.wave)["detector"]["soundDetectorSets"] = {"other"};
    EXPECT_HR(E_INVALIDARG, m_machine.Load());
}

TEST_F(KsFilter, SupportedPatternsTellTheSizeTheyNeed)
{
    m_machine.Device(m_mic.wave)["detector"]["patternTypes"] = {VC_ADAPTER_CLSID_STRING,
                                                                "{11111111-2222-3333-4444-555555555555}"};
    ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    m_ks = Ks(m_mic.WaveId());
    const auto request = Prop(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS,
                              KSPROPERTY_TYPE_GET);
    ULONG returned = 0;
    EXPECT_HR(kMoreData, Send(request, nullptr, 0, &returned));
    EXPECT_EQ(40u, returned);
    BYTE small[24] = {};
    returned = 0;
    EXPECT_HR(kInsufficient, Send(request, small, sizeof(small), &returned));
    EXPECT_EQ(40u, returned);
    BYTE big[40] = {};
    EXPECT_HR(S_OK, Send(request, big, sizeof(big), &returned));
    EXPECT_EQ(2u, reinterpret_cast<KSMULTIPLE_ITEM*>(big)->Count);
}

TEST_F(KsFilter, PatternAndArmedStateLiveInTheDriver)
{
    // A 100-byte pattern in its 136-byte buffer.
    std::vector<BYTE> buffer(136, 0);
    const ULONG header[2] = {136, 1};
    std::memcpy(buffer.data(), header, sizeof(header));
    for (int i = 0; i < 100; ++i)
        buffer[8 + i] = static_cast<BYTE>(i + 1);
    ASSERT_HR(S_OK, Send(Prop(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_PATTERNS, KSPROPERTY_TYPE_SET),
                         buffer.data(), static_cast<ULONG>(buffer.size())));
    ASSERT_HR(S_OK, Set32(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, TRUE));

    auto state = State();
    EXPECT_TRUE(state.fArmed);
    EXPECT_EQ(136u, state.cbPattern);
    EXPECT_EQ(1u, state.nPatternLoads);
    std::vector<BYTE> loaded(136);
    UINT32 size = 0;
    ASSERT_HR(S_OK, VcGetDetectorPattern(m_mic.WaveId().c_str(), loaded.data(), 136, &size));
    EXPECT_EQ(buffer, loaded);
    EXPECT_HR(kInsufficient, VcGetDetectorPattern(m_mic.WaveId().c_str(), loaded.data(), 135, &size));
    EXPECT_EQ(136u, size);

    BOOL armed = FALSE;
    ULONG returned = 0;
    ASSERT_HR(S_OK, Send(Prop(KSPROPSETID_SoundDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, KSPROPERTY_TYPE_GET), &armed,
                         sizeof(armed), &returned));
    EXPECT_TRUE(armed);
    EXPECT_EQ(4u, returned);
    ASSERT_HR(S_OK, Set32(KSPROPSETID_SoundDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, FALSE));
    EXPECT_FALSE(State().fArmed);
}

TEST_F(KsFilter, PatternWithABadHeaderIsRefused)
{
    const auto request = Prop(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_PATTERNS, KSPROPERTY_TYPE_SET);
    ULONG tooBig[4] = {64, 1, 0, 0};
    EXPECT_HR(E_INVALIDARG, Send(request, tooBig, sizeof(tooBig)));
    ULONG shortHeader = 4;
    EXPECT_HR(kInsufficient, Send(request, &shortHeader, sizeof(shortHeader)));
    EXPECT_EQ(0u, State().nPatternLoads);
}

TEST_F(KsFilter, TimestampIsOnThePerformanceCounterForAnyPin)
{
    LARGE_INTEGER before, after;
    ::QueryPerformanceCounter(&before);
    LONGLONG stamp = 0;
    ULONG returned = 0;
    ASSERT_HR(S_OK, Send(Pin(KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET, 0xFFFFFFFF), &stamp, 8, &returned));
    ::QueryPerformanceCounter(&after);
    EXPECT_EQ(8u, returned);
    EXPECT_GE(stamp, before.QuadPart);
    EXPECT_LE(stamp, after.QuadPart);
}

TEST_F(KsFilter, TimestampLagAndProbeFailureFromTheDescription)
{
    auto& detector = m_machine.Device(m_mic.wave)["detector"];
    detector["timestampLagMs"] = 5000;
    ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    m_ks = Ks(m_mic.WaveId());
    LARGE_INTEGER before, after, frequency;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&before);
    LONGLONG stamp = 0;
    ASSERT_HR(S_OK, Send(Pin(KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET, 2), &stamp, 8));
    ::QueryPerformanceCounter(&after);
    const LONGLONG lag = 5 * frequency.QuadPart;
    EXPECT_GE(stamp, before.QuadPart - lag);
    EXPECT_LE(stamp, after.QuadPart - lag);

    detector["probeFails"] = true;
    detector["probeResult"] = static_cast<LONG>(0x8007001F);
    ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    m_ks = Ks(m_mic.WaveId());
    EXPECT_HR(static_cast<HRESULT>(0x8007001F), Send(Pin(KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET, 2), &stamp, 8));
}

TEST_F(KsFilter, HeardKeywordSignalsOnlyWhileArmedAndDisarms)
{
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_HR(S_OK, Send(Pin(KSPROPERTY_ORVWOV_REGISTER_EVENT, KSPROPERTY_TYPE_SET, 2), &event, sizeof(event)));
    EXPECT_EQ(event, State().hEvent);

    BOOL signalled = TRUE;
    ASSERT_HR(S_OK, VcHearKeyword(m_mic.EndpointId().c_str(), nullptr, 0, &signalled));
    EXPECT_FALSE(signalled) << "not armed";
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(event, 0));
    EXPECT_EQ(0u, VcBufferedSpeechFrames(m_mic.EndpointId().c_str()));

    ASSERT_HR(S_OK, Set32(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, TRUE));
    ASSERT_HR(S_OK, VcHearKeyword(m_mic.EndpointId().c_str(), nullptr, 0, &signalled));
    EXPECT_TRUE(signalled);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(event, 0));
    EXPECT_FALSE(State().fArmed) << "the detector disarms itself";
    EXPECT_EQ(1u, State().nDetections);
    EXPECT_EQ(16000u, VcBufferedSpeechFrames(m_mic.EndpointId().c_str())) << "the default 1 s of speech";

    ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
    EXPECT_FALSE(signalled) << "nothing re-arms by itself";
    ::CloseHandle(event);
}

TEST_F(KsFilter, DetectorKeepsItsOwnReferenceToTheEvent)
{
    HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE clientCopy = nullptr;
    ASSERT_TRUE(::DuplicateHandle(::GetCurrentProcess(), event, ::GetCurrentProcess(), &clientCopy, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS));
    ASSERT_HR(S_OK, Send(Pin(KSPROPERTY_ORVWOV_REGISTER_EVENT, KSPROPERTY_TYPE_SET, 2), &clientCopy,
                         sizeof(clientCopy)));
    ::CloseHandle(clientCopy);
    ASSERT_HR(S_OK, Set32(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, TRUE));
    BOOL signalled = FALSE;
    ASSERT_HR(S_OK, VcHearKeyword(m_mic.WaveId().c_str(), nullptr, 0, &signalled));
    EXPECT_TRUE(signalled);
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(event, 0));
    ::CloseHandle(event);
}

TEST_F(KsFilter, UnregisteringTakesOnlyTheRegisteredEvent)
{
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE other = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_HR(S_OK, Send(Pin(KSPROPERTY_ORVWOV_REGISTER_EVENT, KSPROPERTY_TYPE_SET, 2), &event, sizeof(event)));
    EXPECT_HR(E_INVALIDARG, Send(Pin(KSPROPERTY_ORVWOV_UNREGISTER_EVENT, KSPROPERTY_TYPE_SET, 2), &other, 8));
    ASSERT_HR(S_OK, Send(Pin(KSPROPERTY_ORVWOV_UNREGISTER_EVENT, KSPROPERTY_TYPE_SET, 2), &event, 8));
    auto state = State();
    EXPECT_EQ(nullptr, state.hEvent);
    EXPECT_EQ(1u, state.nEventRegistrations);
    EXPECT_EQ(1u, state.nEventUnregistrations);

    ASSERT_HR(S_OK, Set32(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, TRUE));
    BOOL signalled = TRUE;
    ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
    EXPECT_FALSE(signalled);
    EXPECT_FALSE(State().fArmed) << "a detection without an event still disarms";
    HANDLE none = nullptr;
    EXPECT_HR(E_INVALIDARG, Send(Pin(KSPROPERTY_ORVWOV_REGISTER_EVENT, KSPROPERTY_TYPE_SET, 2), &none, 8));
    ::CloseHandle(event);
    ::CloseHandle(other);
}

TEST_F(KsFilter, ParametersAndControlBlockReachTheDriver)
{
    ASSERT_HR(S_OK, Set32(KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_AUTOLOGON, 7));
    ASSERT_HR(S_OK, Set32(KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_CORTANA, 9));
    UINT32 pair[2] = {11, 12};
    ASSERT_HR(S_OK, Send(Prop(KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_CORTANA_PAIR, KSPROPERTY_TYPE_SET), pair,
                         sizeof(pair)));
    UINT32 block[3] = {0xC0DE, 101, 0};
    ASSERT_HR(S_OK, Send(Pin(KSPROPERTY_ORVWOV_CONTROL_BLOCK, KSPROPERTY_TYPE_SET, 2), block, sizeof(block)));
    auto state = State();
    EXPECT_EQ(7u, state.AutoLogon);
    EXPECT_EQ(9u, state.Cortana);
    EXPECT_EQ(11u, state.CortanaPair[0]);
    EXPECT_EQ(12u, state.CortanaPair[1]);
    EXPECT_EQ(0xC0DEu, state.ControlBlock[0]);
    EXPECT_EQ(101u, state.ControlBlock[1]);

    for (ULONG id : {KSPROPERTY_ORVWOV_AUTOLOGON, KSPROPERTY_ORVWOV_CORTANA}) {
        UINT32 value = 0xdeadbeef;
        ULONG returned = 0;
        ASSERT_HR(S_OK, Send(Prop(KSPROPSETID_OrvWovDetector, id, KSPROPERTY_TYPE_GET), &value, 4, &returned));
        EXPECT_EQ(id == KSPROPERTY_ORVWOV_AUTOLOGON ? 7u : 9u, value);
        EXPECT_EQ(4u, returned);
    }
}

TEST_F(KsFilter, RefusesRequestsAsADriverDoes)
{
    BYTE value[16] = {};
    const GUID unknownSet = {0x01234567, 0x89ab, 0xcdef, {1, 2, 3, 4, 5, 6, 7, 8}};
    struct Case
    {
        const char* what;
        KSP_PIN request;
        ULONG cbRequest;
        ULONG cbValue;
        HRESULT expected;
        ULONG expectedReturned;
    } cases[] = {
        {"unknown set", {Prop(unknownSet, 1, KSPROPERTY_TYPE_GET)}, 24, 4, kSetNotFound, 0},
        {"unknown id", {Prop(KSPROPSETID_OrvWovDetector, 11, KSPROPERTY_TYPE_GET)}, 24, 4,
         HRESULT_FROM_WIN32(ERROR_NOT_FOUND), 0},
        {"match result", {Prop(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_MATCHRESULT, KSPROPERTY_TYPE_GET)},
         24, 16, HRESULT_FROM_WIN32(ERROR_NOT_FOUND), 0},
        {"no direction", {Prop(KSPROPSETID_OrvWovDetector, 8, 0)}, 24, 4, E_INVALIDARG, 0},
        {"basic support", {Prop(KSPROPSETID_OrvWovDetector, 8, KSPROPERTY_TYPE_BASICSUPPORT)}, 24, 4, E_INVALIDARG, 0},
        {"get and set", {Prop(KSPROPSETID_OrvWovDetector, 8, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_SET)}, 24, 4,
         E_INVALIDARG, 0},
        {"get of a set-only property", {Prop(KSPROPSETID_OrvWovDetector, 10, KSPROPERTY_TYPE_GET)}, 24, 8,
         kWrongDirection, 0},
        {"set of the time stamp", Pin(4, KSPROPERTY_TYPE_SET, 2), 32, 8, kWrongDirection, 0},
        {"pin property as KSPROPERTY", Pin(5, KSPROPERTY_TYPE_SET, 2), 24, 8, E_INVALIDARG, 0},
        {"event for another pin", Pin(5, KSPROPERTY_TYPE_SET, 1), 32, 8, E_INVALIDARG, 0},
        {"short value to set", {Prop(KSPROPSETID_OrvWovDetector, 8, KSPROPERTY_TYPE_SET)}, 24, 2, kInsufficient, 4},
        {"short value to get", Pin(4, KSPROPERTY_TYPE_GET, 2), 32, 4, kInsufficient, 8},
        {"size query", Pin(4, KSPROPERTY_TYPE_GET, 2), 32, 0, kMoreData, 8},
        {"short request", {Prop(KSPROPSETID_OrvWovDetector, 8, KSPROPERTY_TYPE_GET)}, 16, 4, E_INVALIDARG, 0},
        {"detector set as a node property",
         {Prop(KSPROPSETID_OrvWovDetector, 8, KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY)}, 24, 4, kSetNotFound, 0},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        ULONG returned = 0xdeadbeef;
        EXPECT_HR(c.expected, m_ks->KsProperty(reinterpret_cast<KSPROPERTY*>(&c.request), c.cbRequest,
                                               c.cbValue ? value : nullptr, c.cbValue, &returned));
        EXPECT_EQ(c.expectedReturned, returned);
    }
    EXPECT_HR(E_INVALIDARG, m_ks->KsProperty(nullptr, 24, value, 4, nullptr));
    auto state = State();
    EXPECT_EQ(0u, state.nEventRegistrations);
    EXPECT_EQ(0u, state.AutoLogon);
}

TEST_F(KsFilter, FilterWithoutDetectorHasNoDetectorSets)
{
    auto topology = Ks(m_mic.TopologyId());
    BOOL armed = TRUE;
    ULONG returned = 0;
    auto request = Prop(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, KSPROPERTY_TYPE_SET);
    EXPECT_HR(kSetNotFound, topology->KsProperty(&request, sizeof(request), &armed, sizeof(armed), &returned));
    auto pin = Pin(KSPROPERTY_ORVWOV_TIMESTAMP, KSPROPERTY_TYPE_GET, 0xFFFFFFFF);
    LONGLONG stamp = 0;
    EXPECT_HR(kSetNotFound, topology->KsProperty(reinterpret_cast<KSPROPERTY*>(&pin), sizeof(pin), &stamp, 8,
                                                 &returned));
}

TEST_F(KsFilter, AudioEngineDescriptorPerNode)
{
    KSP_NODE node{};
    node.Property = Prop(KSPROPSETID_AudioEngine, KSPROPERTY_AUDIOENGINE_DESCRIPTOR,
                         KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY);
    node.NodeId = 0;
    KSAUDIOENGINE_DESCRIPTOR descriptor{};
    ULONG returned = 0;
    ASSERT_HR(S_OK, Send(node, &descriptor, sizeof(descriptor), &returned));
    EXPECT_EQ(12u, returned);
    EXPECT_EQ(1u, descriptor.nOffloadPinId);
    EXPECT_EQ(3u, descriptor.nHostPinId);
    EXPECT_EQ(4u, descriptor.nLoopbackPinId);

    node.NodeId = 7;
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), Send(node, &descriptor, sizeof(descriptor)));
    node.NodeId = 0;
    node.Property.Flags = KSPROPERTY_TYPE_GET;
    EXPECT_HR(kSetNotFound, Send(node, &descriptor, sizeof(descriptor)));
    node.Property.Flags = KSPROPERTY_TYPE_GET | KSPROPERTY_TYPE_TOPOLOGY;
    auto topology = Ks(m_mic.TopologyId());
    EXPECT_HR(kSetNotFound, topology->KsProperty(&node.Property, sizeof(node), &descriptor, sizeof(descriptor),
                                                 &returned));
}

TEST_F(KsFilter, LogHoldsEveryRequestWithItsBytes)
{
    VcClearLogs();
    UINT32 value = 0x11223344;
    ASSERT_HR(S_OK, Set32(KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_CORTANA, value));
    UINT32 got = 0xdeadbeef;
    ULONG returned = 0;
    auto get = Prop(KSPROPSETID_OrvWovDetector, KSPROPERTY_ORVWOV_CORTANA, KSPROPERTY_TYPE_GET);
    ASSERT_HR(S_OK, Send(get, &got, 4, &returned));
    EXPECT_HR(kSetNotFound, Send(Prop(KSPROPSETID_AudioEngine, 6, KSPROPERTY_TYPE_GET), &got, 4));

    ASSERT_EQ(3u, VcKsRequestCount());
    VcKsRequest r{};
    ASSERT_HR(S_OK, VcGetKsRequest(0, &r));
    EXPECT_EQ(m_mic.WaveId(), r.pwszDeviceId);
    EXPECT_EQ(24u, r.cbProperty);
    EXPECT_TRUE(IsEqualGUID(KSPROPSETID_OrvWovDetector, r.Set));
    EXPECT_EQ(9u, r.Id);
    EXPECT_EQ(static_cast<ULONG>(KSPROPERTY_TYPE_SET), r.Flags);
    ASSERT_EQ(4u, r.cbValue);
    EXPECT_EQ(0, std::memcmp(r.pValueIn, &value, 4));
    EXPECT_HR(S_OK, r.hr);
    EXPECT_EQ(::GetCurrentThreadId(), r.ThreadId);

    ASSERT_HR(S_OK, VcGetKsRequest(1, &r));
    const UINT32 marker = 0xdeadbeef;
    EXPECT_EQ(0, std::memcmp(r.pValueIn, &marker, 4)) << "the value buffer as it came in";
    EXPECT_EQ(0, std::memcmp(r.pValueOut, &value, 4)) << "the value buffer as it went out";
    EXPECT_EQ(4u, r.cbReturned);
    EXPECT_EQ(0, std::memcmp(r.pProperty, &get, sizeof(get)));

    ASSERT_HR(S_OK, VcGetKsRequest(2, &r));
    EXPECT_HR(kSetNotFound, r.hr);
    EXPECT_HR(E_INVALIDARG, VcGetKsRequest(3, &r));
    VcClearLogs();
    EXPECT_EQ(0u, VcKsRequestCount());
}

TEST_F(KsFilter, HearKeywordWithGivenSpeechBuffersExactlyIt)
{
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_HR(S_OK, Send(Pin(KSPROPERTY_ORVWOV_REGISTER_EVENT, KSPROPERTY_TYPE_SET, 2), &event, sizeof(event)));
    ASSERT_HR(S_OK, Set32(KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_ARMED, TRUE));
    const float speech[5] = {0.1f, 0.2f, 0.3f, 0.4f, 0.5f};
    ASSERT_HR(S_OK, VcHearKeyword(m_mic.EndpointId().c_str(), speech, 5, nullptr));
    EXPECT_EQ(5u, VcBufferedSpeechFrames(m_mic.EndpointId().c_str()));
    EXPECT_HR(E_INVALIDARG, VcHearKeyword(nullptr, nullptr, 3, nullptr));
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), VcHearKeyword(m_mic.TopologyId().c_str(), nullptr, 0, nullptr));
    ::CloseHandle(event);
}

} // namespace
} // namespace vcodec::test
