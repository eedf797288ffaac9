// The keyword detection path through COM on the virtual codec: which endpoint
// the object binds to, the exact requests of the refresh and of arming, the
// clients' events on detections and endpoint changes, and the parameter push.
#include <windows.h>
#include <mmdeviceapi.h>
#include <functiondiscoverykeys_devpkey.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "platform/keyword_adapter.h"
#include "platform/ks_audio.h"
#include "support/test_support.h"
#include "vcodec/vcodec_components.h"
#include "event_set.h"
#include "ks_operations.h"
#include "set_event_recorder.h"
#include "vcodec_fixture.h"

using Microsoft::WRL::ComPtr;
using orv::test::ArmingOperations;
using orv::test::DetectorOp;
using orv::test::KsOperation;
using orv::test::KsOperations;
using orv::test::KsRequest;
using orv::test::KsRequests;

namespace {

using Detection = orv::test::ApiTest;
using orv::test::SetEventRecorder;

// The product as COM loaded it, whose SetEvent calls a recorder sees.
HMODULE ProductModule()
{
    return ::GetModuleHandleW(L"OrvWovApi.dll");
}

// The binding probe: the time stamp of the pin not yet known.
bool IsProbe(const KsRequest& r)
{
    return KsOperation(r) == "GetTimestamp(pin -1)";
}

// --- Binding ------------------------------------------------------------------------

TEST_F(Detection, BindsTheKeywordMicrophoneWithAProbeForPinMinusOne)
{
    vcodec::MachineBuilder m;
    m.AddRenderEndpoint();
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    ASSERT_HR(S_OK, Create());
    EXPECT_EQ(Supported(), 1);

    const auto requests = KsRequests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_TRUE(IsProbe(requests[0])) << "the first request is not the binding probe";
    EXPECT_EQ(requests[0].valueIn.size(), 8u);
    for (const auto& r : requests)
        EXPECT_EQ(r.device, mic.WaveId()) << "a request went past the filter device of the keyword endpoint";
}

TEST_F(Detection, NeverBindsAnEndpointThatIsNotAMicrophone)
{
    struct Case
    {
        const char* name;
        void (*build)(vcodec::MachineBuilder&);
    };
    const Case cases[] = {
        {"headset with a detector pin", [](vcodec::MachineBuilder& m) { m.AddHeadset("hs", true); }},
        {"line-level input with a detector pin",
         [](vcodec::MachineBuilder& m) {
             vcodec::MicOptions options;
             options.formFactor = "linelevel";
             m.AddKeywordMicrophone("line", options);
         }},
        {"microphone without a detector pin", [](vcodec::MachineBuilder& m) { m.AddMicrophone("plain"); }},
        {"render endpoints only", [](vcodec::MachineBuilder& m) { m.AddRenderEndpoint(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vcodec::MachineBuilder m;
        c.build(m);
        ASSERT_HR(S_OK, Load(m));
        ASSERT_HR(S_OK, Create());
        EXPECT_EQ(Supported(), 0);
        for (const auto& r : KsRequests())
            EXPECT_FALSE(IsProbe(r)) << "an endpoint that does not qualify was probed";
        EXPECT_HR(E_FAIL, m_api->ArmKeywordSpotter());
        m_api.Reset();
    }
}

// A device path that leaves the topology filter and comes back to it through
// another connector is followed to the keyword detector, and arming reaches it.
TEST_F(Detection, FollowsAPathThatComesBackToADevice)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    orv::test::ReenterTopologyFilter(m, mic);
    ASSERT_HR(S_OK, Load(m));
    ASSERT_HR(S_OK, Create());
    EXPECT_EQ(1, Supported());
    unsigned short* id = nullptr;
    ASSERT_HR(S_OK, m_api->GetEndpointID(&id));
    EXPECT_EQ(mic.EndpointId(), reinterpret_cast<wchar_t*>(id));
    ::CoTaskMemFree(id);
    VcClearLogs();
    EXPECT_HR(S_OK, m_api->ArmKeywordSpotter());
    VcDetectorState state{};
    ASSERT_HR(S_OK, VcGetDetectorState(mic.WaveId().c_str(), &state));
    EXPECT_TRUE(state.fArmed);
    EXPECT_FALSE(To(mic.WaveId()).empty());
}

TEST_F(Detection, TheFirstMicrophoneInEnumerationOrderWins)
{
    vcodec::MachineBuilder m;
    auto first = m.AddKeywordMicrophone("first");
    auto second = m.AddKeywordMicrophone("second");
    ASSERT_HR(S_OK, Load(m));
    ASSERT_HR(S_OK, Create());
    EXPECT_EQ(Supported(), 1);
    EXPECT_TRUE(To(second.WaveId()).empty()) << "the second microphone was looked at";
    EXPECT_FALSE(To(first.WaveId()).empty());
}

TEST_F(Detection, AFailedProbeMovesOnToTheNextMicrophone)
{
    vcodec::MachineBuilder m;
    auto plain = m.AddMicrophone("plain");
    auto failing = m.AddKeywordMicrophone("failing");
    m.Device(failing.wave)["detector"]["probeFails"] = true;
    auto good = m.AddKeywordMicrophone("good");
    ASSERT_HR(S_OK, Load(m));
    ASSERT_HR(S_OK, Create());
    EXPECT_EQ(Supported(), 1);

    const auto requests = KsRequests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(requests[0].device, failing.WaveId());
    EXPECT_TRUE(IsProbe(requests[0]));
    EXPECT_TRUE(FAILED(requests[0].hr));
    EXPECT_EQ(requests[1].device, good.WaveId());
    EXPECT_TRUE(IsProbe(requests[1]));
    for (size_t i = 2; i < requests.size(); ++i)
        EXPECT_EQ(requests[i].device, good.WaveId());
    EXPECT_TRUE(To(plain.WaveId()).empty());
}

TEST_F(Detection, TheRefreshReadsThePatternTypeAndHandsOverTheKeywordEvent)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    ASSERT_HR(S_OK, Create());

    const auto requests = KsRequests();
    // Supported patterns of the maker's sound-detector set (kind 2) into 24
    // bytes; the keyword event.
    EXPECT_EQ(KsOperations(requests), (std::vector<std::string>{"GetTimestamp(pin -1)", "GetSupportedPatterns(24)",
                                                                "RegisterDetectionEvent()"}));
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].valueIn, std::vector<BYTE>(24, 0)) << "the buffer was not zero-filled";
    // The keyword event is a handle of this process.
    ASSERT_EQ(requests[2].valueIn.size(), 8u);
    HANDLE event = nullptr;
    std::memcpy(&event, requests[2].valueIn.data(), sizeof(event));
    DWORD flags = 0;
    EXPECT_TRUE(::GetHandleInformation(event, &flags)) << "the keyword event is no handle of this process";

    VcDetectorState state{};
    ASSERT_HR(S_OK, VcGetDetectorState(mic.WaveId().c_str(), &state));
    EXPECT_EQ(state.nEventRegistrations, 1u);
    EXPECT_FALSE(state.fArmed) << "a refresh must never arm";
    m_api.Reset();
    ASSERT_HR(S_OK, VcGetDetectorState(mic.WaveId().c_str(), &state));
    EXPECT_EQ(state.nEventUnregistrations, 1u) << "release did not take the event back";
}

// --- Arming -------------------------------------------------------------------------

class Arming : public Detection
{
protected:
    void SetUp() override
    {
        Detection::SetUp();
        vcodec::MachineBuilder m;
        m_mic = m.AddKeywordMicrophone("mic");
        ASSERT_HR(S_OK, Load(m));
        VcAdapterState state{};
        ASSERT_HR(S_OK, VcGetAdapterState(&state));
        // Distinct values: wake-up Cortana off gives 0, auto-logon on gives 1
        // as the second auto-logon value (the first one is 2).
        state.fWakeupCortana = FALSE;
        state.fAutoLogon = TRUE;
        state.fDefaultKeyword = TRUE;
        ASSERT_HR(S_OK, VcSetAdapterState(&state));
        ASSERT_HR(S_OK, Create());
        VcClearLogs();
    }
    vcodec::Shape m_mic;
};

// What the virtual adapter gives arming in the state above: Cortana off, its
// pair of parameters, auto-logon on, and a pattern of 100 bytes.
const orv::test::ArmingValues kVirtualAdapterArming = {0, {VC_KWS_CORTANA_PARAM_B, VC_KWS_CORTANA_PARAM_C}, 1, 136};

TEST_F(Arming, SendsDisarmParametersPatternAndArmInThisOrderAndThisForm)
{
    VcDetectorState refreshed{};
    ASSERT_HR(S_OK, VcGetDetectorState(m_mic.WaveId().c_str(), &refreshed));
    ASSERT_NE(nullptr, refreshed.hEvent) << "the refresh handed the driver no event";
    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
    const auto requests = KsRequests();
    EXPECT_EQ(KsOperations(requests), ArmingOperations(kVirtualAdapterArming));
    ASSERT_EQ(requests.size(), 7u);
    for (const auto& r : requests) {
        EXPECT_EQ(r.device, m_mic.WaveId());
        EXPECT_HR(S_OK, r.hr);
    }

    // The pattern of 100 bytes in a 136-byte buffer: Size and Count, the
    // pattern unchanged, 28 zero bytes.
    const std::vector<BYTE>& buffer = requests[4].valueIn;
    ASSERT_EQ(buffer.size(), 136u);
    UINT32 header[2] = {};
    std::memcpy(header, buffer.data(), sizeof(header));
    EXPECT_EQ(header[0], 136u);
    EXPECT_EQ(header[1], 1u);
    UINT32 patternSize = 0;
    std::memcpy(&patternSize, buffer.data() + 8, 4);
    EXPECT_EQ(patternSize, 100u);
    GUID patternType;
    std::memcpy(&patternType, buffer.data() + 12, sizeof(GUID));
    EXPECT_TRUE(patternType == CLSID_VirtualKeywordAdapter);
    VcKwsPatternBody body;
    std::memcpy(&body, buffer.data() + 8 + sizeof(SOUNDDETECTOR_PATTERNHEADER), sizeof(body));
    EXPECT_EQ(body.Magic, VC_KWS_PATTERN_MAGIC);
    EXPECT_EQ(body.KeywordId, 1u);
    EXPECT_EQ(body.LangId, 0x0409u);
    EXPECT_EQ(std::vector<BYTE>(buffer.begin() + 108, buffer.end()), std::vector<BYTE>(28, 0));

    VcDetectorState state{};
    ASSERT_HR(S_OK, VcGetDetectorState(m_mic.WaveId().c_str(), &state));
    EXPECT_TRUE(state.fArmed);
    EXPECT_EQ(state.cbPattern, 136u);
    // The arming handed the driver the object's keyword event again.
    EXPECT_EQ(state.hEvent, refreshed.hEvent);
    EXPECT_EQ(state.nEventRegistrations, refreshed.nEventRegistrations + 1);
}

TEST_F(Arming, NothingToArmDisarmsAndSucceeds)
{
    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
    VcAdapterState state{};
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    state.fDefaultKeyword = FALSE;
    state.fUserKeyword = FALSE;
    ASSERT_HR(S_OK, VcSetAdapterState(&state));
    VcClearLogs();

    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
    EXPECT_EQ(KsOperations(), std::vector<std::string>{DetectorOp("SetArmed", 0)});
    VcDetectorState detector{};
    ASSERT_HR(S_OK, VcGetDetectorState(m_mic.WaveId().c_str(), &detector));
    EXPECT_FALSE(detector.fArmed);
}

TEST_F(Arming, AFailingRequestEndsArmingWithItsResult)
{
    const HRESULT kFailure = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
    const std::vector<std::string> arming = ArmingOperations(kVirtualAdapterArming);
    for (UINT32 nth = 1; nth <= arming.size(); ++nth) {
        SCOPED_TRACE(arming[nth - 1] + " failing");
        VcClearLogs();
        ASSERT_HR(S_OK, VcInjectFault("IKsControl", "KsProperty", nth, kFailure));
        EXPECT_HR(kFailure, m_api->ArmKeywordSpotter());
        VcClearFaults();
        // The failed request itself never reaches the driver's log.
        EXPECT_EQ(VcCountCalls("IKsControl", "KsProperty"), nth) << "arming went on after a failure";
        EXPECT_EQ(KsOperations(), std::vector<std::string>(arming.begin(), arming.begin() + nth - 1));
    }
    // The detector can be armed again afterwards.
    EXPECT_HR(S_OK, m_api->ArmKeywordSpotter());
}

TEST_F(Arming, AdapterFailuresEndArmingWithTheirResult)
{
    struct Case
    {
        const char* iface;
        const char* method;
        size_t requestsSent;
    };
    const Case cases[] = {
        {"IKeywordDetectorOemAdapter", "BuildArmingPatternData", 1},
        {"IOrvKwsAdapterSettings", "GetCortanaDetectorParams", 1},
        {"IOrvKwsAdapterSettings", "GetAutoLogonDetectorParams", 3},
        {"IOrvKwsAdapterSettings", "Initialize", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.iface) + "::" + c.method);
        VcClearLogs();
        ASSERT_HR(S_OK, VcInjectFault(c.iface, c.method, 1, E_ACCESSDENIED));
        EXPECT_HR(E_ACCESSDENIED, m_api->ArmKeywordSpotter());
        VcClearFaults();
        const std::vector<std::string> arming = ArmingOperations(kVirtualAdapterArming);
        EXPECT_EQ(KsOperations(), std::vector<std::string>(arming.begin(), arming.begin() + c.requestsSent));
    }
}

// --- Detections ---------------------------------------------------------------------

using Events = orv::test::EventSet;

TEST_F(Arming, ADetectionSetsEveryRegisteredEventAndUnregisteredOnesStayQuiet)
{
    Events events(3);
    // Registered in the order 2, 0, 1, so that handle order and list order differ.
    for (size_t i : {2, 0, 1})
        ASSERT_HR(S_OK, m_api->RegisterKeywordDetectedEvent(events[i]));
    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
    SetEventRecorder recorder(ProductModule());
    ASSERT_TRUE(recorder.Active());
    BOOL signalled = FALSE;
    ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
    ASSERT_TRUE(signalled);
    EXPECT_TRUE(events.AllSignalled());
    // Each set once, in registration order (a second set of an auto-reset
    // event before the wait would not show in its state).
    EXPECT_EQ(recorder.Calls(events.All()), (std::vector<HANDLE>{events[2], events[0], events[1]}));

    // Unregistered events stay quiet; a sentinel shows the detection was served.
    Events sentinel(1);
    ASSERT_HR(S_OK, m_api->RegisterKeywordDetectedEvent(sentinel[0]));
    for (HANDLE h : events.All())
        ASSERT_HR(S_OK, m_api->UnregisterKeywordDetectedEvent(h));
    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
    ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
    ASSERT_TRUE(signalled);
    EXPECT_TRUE(sentinel.AllSignalled());
    EXPECT_TRUE(events.NoneSignalled());
}

TEST_F(Arming, NothingReArmsByItself)
{
    Events events(1);
    ASSERT_HR(S_OK, m_api->RegisterKeywordDetectedEvent(events[0]));
    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
    BOOL signalled = FALSE;
    ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
    ASSERT_TRUE(events.AllSignalled());
    ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
    EXPECT_FALSE(signalled) << "the detector was armed again without a call";
}

// --- Endpoint changes ---------------------------------------------------------------

class EndpointChanges : public Detection
{
protected:
    void SetUp() override
    {
        Detection::SetUp();
        m_other = m_machine.AddMicrophone("other");
        m_mic = m_machine.AddKeywordMicrophone("mic");
        ASSERT_HR(S_OK, Load(m_machine));
        ASSERT_HR(S_OK, Create());
        ASSERT_EQ(Supported(), 1);
        for (HANDLE h : m_status.All())
            ASSERT_HR(S_OK, m_api->RegisterDeviecStatusChangeEvent(h));
    }
    // The removed endpoint again, on the devices that stayed.
    HRESULT ReAddKeywordEndpoint()
    {
        vcodec::MachineBuilder again;
        again.AddEndpoint(m_machine.Endpoint(m_mic.endpoint));
        const HRESULT hr = again.AddToMachine();
        if (FAILED(hr))
            ADD_FAILURE() << VcLastError();
        return hr;
    }

    vcodec::MachineBuilder m_machine;
    vcodec::Shape m_other, m_mic;
    Events m_status{2};
};

TEST_F(EndpointChanges, LossOfTheKeywordEndpointSignalsAndForgetsIt)
{
    struct Case
    {
        const char* name;
        DWORD state; // 0: removal
    };
    const Case cases[] = {{"removed", 0},
                          {"disabled", DEVICE_STATE_DISABLED},
                          {"not present", DEVICE_STATE_NOTPRESENT},
                          {"unplugged", DEVICE_STATE_UNPLUGGED}};
    SetEventRecorder recorder(ProductModule());
    ASSERT_TRUE(recorder.Active());
    const std::vector<HANDLE> onceEach = m_status.All();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Supported(), 1);
        recorder.Clear();
        if (c.state)
            ASSERT_HR(S_OK, VcSetEndpointState(m_mic.EndpointId().c_str(), c.state));
        else
            ASSERT_HR(S_OK, VcRemoveEndpoint(m_mic.EndpointId().c_str()));
        EXPECT_TRUE(m_status.AllSignalled(0)) << "the status events were not both set";
        EXPECT_EQ(recorder.Calls(m_status.All()), onceEach) << "not each once, in registration order";
        // The detector is forgotten: arming has nothing to work on.
        EXPECT_HR(E_FAIL, m_api->ArmKeywordSpotter());
        // Back again: any endpoint that becomes active makes the object look.
        recorder.Clear();
        if (c.state)
            ASSERT_HR(S_OK, VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_ACTIVE));
        else
            ASSERT_HR(S_OK, ReAddKeywordEndpoint());
        EXPECT_TRUE(m_status.AllSignalled(0)) << "re-discovery did not signal";
        EXPECT_EQ(recorder.Calls(m_status.All()), onceEach) << "re-discovery: not each once, in registration order";
    }
}

TEST_F(EndpointChanges, OtherEndpointsAndOtherNotificationsChangeNothing)
{
    ASSERT_HR(S_OK, VcSetEndpointState(m_other.EndpointId().c_str(), DEVICE_STATE_DISABLED));
    ASSERT_HR(S_OK, VcSetEndpointState(m_other.EndpointId().c_str(), DEVICE_STATE_ACTIVE));
    ASSERT_HR(S_OK, VcRemoveEndpoint(m_other.EndpointId().c_str()));
    ASSERT_HR(S_OK, VcFireDefaultDeviceChanged(eCapture, eConsole, m_mic.EndpointId().c_str()));
    ASSERT_HR(S_OK, VcFirePropertyValueChanged(m_mic.EndpointId().c_str(), &PKEY_AudioEndpoint_FormFactor));
    // Active again while present: nothing to find.
    ASSERT_HR(S_OK, VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_ACTIVE));
    EXPECT_TRUE(m_status.NoneSignalled());
    EXPECT_EQ(Supported(), 1);
}

TEST_F(EndpointChanges, ActivationWithoutAKeywordEndpointSignalsNothing)
{
    ASSERT_HR(S_OK, VcRemoveEndpoint(m_mic.EndpointId().c_str()));
    ASSERT_TRUE(m_status.AllSignalled(0));
    ASSERT_HR(S_OK, VcSetEndpointState(m_other.EndpointId().c_str(), DEVICE_STATE_DISABLED));
    ASSERT_HR(S_OK, VcSetEndpointState(m_other.EndpointId().c_str(), DEVICE_STATE_ACTIVE));
    EXPECT_TRUE(m_status.NoneSignalled());
    EXPECT_EQ(Supported(), 0);
}

TEST_F(Detection, ActivationOfAnyEndpointFindsAKeywordEndpointMissedBefore)
{
    vcodec::MachineBuilder m;
    auto other = m.AddMicrophone("other");
    m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    // The first refresh fails at the binding probe: no keyword endpoint known.
    ASSERT_HR(S_OK, VcInjectFault("IKsControl", "KsProperty", 1, HRESULT_FROM_WIN32(ERROR_GEN_FAILURE)));
    ASSERT_HR(S_OK, Create());
    VcClearFaults();
    Events status(1);
    ASSERT_HR(S_OK, m_api->RegisterDeviecStatusChangeEvent(status[0]));

    ASSERT_HR(S_OK, VcSetEndpointState(other.EndpointId().c_str(), DEVICE_STATE_DISABLED));
    EXPECT_TRUE(status.NoneSignalled());
    ASSERT_HR(S_OK, VcSetEndpointState(other.EndpointId().c_str(), DEVICE_STATE_ACTIVE));
    EXPECT_TRUE(status.AllSignalled(0)) << "the activation did not find the keyword endpoint";
    VcClearLogs();
    EXPECT_EQ(Supported(), 1);
    EXPECT_EQ(VcKsRequestCount(), 0u) << "the endpoint was looked up again";
}

TEST_F(EndpointChanges, AnIdThatDiffersOnlyInCaseIsAnotherDevice)
{
    std::string upper = m_mic.endpoint;
    for (char& ch : upper)
        ch = static_cast<char>(::toupper(static_cast<unsigned char>(ch)));
    ASSERT_NE(upper, m_mic.endpoint);
    vcodec::MachineBuilder twin;
    twin.AddEndpoint({{"id", upper}, {"flow", "render"}, {"formFactor", "speakers"}});
    ASSERT_HR(S_OK, twin.AddToMachine());
    ASSERT_HR(S_OK, VcRemoveEndpoint(std::wstring(upper.begin(), upper.end()).c_str()));
    EXPECT_TRUE(m_status.NoneSignalled());
    EXPECT_EQ(Supported(), 1);
}

} // namespace
