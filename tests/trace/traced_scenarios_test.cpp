// The main scenarios of a client, with the module's trace provider enabled at
// level 4 and every flag, as a client who enables it in the field runs them:
// create, support, arm, detect, open, packets, close, settings, training,
// recording, endpoint changes, failures and release. The object comes from the
// product library in this process, so that the trace unit's seam is reached;
// the trace check of every white-box test program holds each message written
// against its statement's layout, and the cases here check what the messages
// carry: handles, device IDs, results and the stream's frame counts. After
// each case, every routine of the API unit that a thread entered was left by
// a statement that ends it, innermost first (the traced routines come from
// the source, as the layouts do).
#include "support/api_peer.h" // first: the API object's headers bring Media Foundation's

#include <windows.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <cmath>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "api/import_patch.h"
#include "capture_library.h"
#include "module/class_factory.h"
#include "stream/stream_machine.h"
#include "support/trace_check.h"
#include "trace/trace.h"
#include "trace_messages.h"
#include "vcodec/vcodec_components.h"

using Microsoft::WRL::ComPtr;
using orv::test::kStreamEndpoint;
using orv::test::StreamMachine;
using orv::test::WrittenTrace;

namespace {

namespace trace = orv::trace;
namespace api = orv::test::trace_msg::api;
namespace stream = orv::test::trace_msg::stream;

constexpr DWORD kWaitMs = 10000;

// Every message written while it lives.
using TraceLog = orv::test::TraceCapture;

UINT64 Value(HANDLE h)
{
    return reinterpret_cast<UINT64>(h);
}

// The traced routines of the API unit: each entry with a statement that ends
// its routine.
struct RoutineEnd
{
    USHORT entry;
    USHORT end;
    const char* routine;
};
const RoutineEnd kRoutineEnds[] = {
#define ORV_TRACE_ROUTINE(unit, entry, end, routine) {entry, end, routine},
#include "trace_routines.inc"
#undef ORV_TRACE_ROUTINE
};

// Each routine entered on a thread is left on that thread by a statement that
// ends it, innermost first, and none is still entered at the end.
void ExpectEveryRoutineLeft(const std::vector<WrittenTrace>& messages)
{
    std::map<USHORT, std::set<USHORT>> endsOf;
    std::map<USHORT, std::string> names;
    std::set<USHORT> ends;
    for (const RoutineEnd& r : kRoutineEnds) {
        endsOf[r.entry].insert(r.end);
        names[r.entry] = r.routine;
        ends.insert(r.end);
    }
    std::map<DWORD, std::vector<USHORT>> entered; // per thread, innermost last
    for (const WrittenTrace& m : messages) {
        if (!IsEqualGUID(m.unit, trace::kApiUnit))
            continue;
        std::vector<USHORT>& open = entered[m.thread];
        if (endsOf.count(m.number)) {
            open.push_back(m.number);
        } else if (ends.count(m.number)) {
            if (open.empty() || !endsOf[open.back()].count(m.number))
                ADD_FAILURE() << "message " << m.number << " ends a routine that thread " << m.thread
                              << " is not in" << (open.empty() ? "" : ", inside " + names[open.back()]);
            else
                open.pop_back();
        }
    }
    for (const auto& [thread, open] : entered)
        for (USHORT entry : open)
            ADD_FAILURE() << names[entry] << " (message " << entry << ") was entered on thread " << thread
                          << " and never left";
}

// Makes the object lock's wait answer at once that it timed out.
HANDLE g_timingOutLock = nullptr;
orv::test::ImportPatch* g_waitPatch = nullptr;
DWORD WINAPI TimingOutWait(HANDLE h, DWORD ms)
{
    if (h == g_timingOutLock)
        return WAIT_TIMEOUT;
    return g_waitPatch->Original<decltype(&TimingOutWait)>()(h, ms);
}

class TracedScenario : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        VirtualCodecFixture::SetUp();
        ASSERT_TRUE(orv::test::TraceCheckActive()) << "the provider is not enabled through the trace check";
        m_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override
    {
        Release();
        ExpectEveryRoutineLeft(m_log.Records());
        ::CloseHandle(m_event);
        VirtualCodecFixture::TearDown();
    }
    void Create(const StreamMachine& machine = {})
    {
        Load(machine);
        ASSERT_HR(S_OK, orv::module::CreateOrvWovApiInstance(nullptr, IID_IOrvWovApi,
                                                             reinterpret_cast<void**>(m_api.GetAddressOf())));
        ASSERT_HR(S_OK, m_api.As(&m_settings));
        ASSERT_HR(S_OK, m_api.As(&m_settings2));
        ASSERT_HR(S_OK, m_api.As(&m_training));
    }
    void Release()
    {
        m_training.Reset();
        m_settings2.Reset();
        m_settings.Reset();
        m_api.Reset();
    }
    void ArmAndHear()
    {
        long supported = 0;
        ASSERT_HR(S_OK, m_api->IsKwsSupported(&supported));
        ASSERT_EQ(supported, 1);
        ASSERT_HR(S_OK, m_api->RegisterKeywordDetectedEvent(m_event));
        ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
        BOOL signalled = FALSE;
        ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
        ASSERT_TRUE(signalled);
        ASSERT_EQ(::WaitForSingleObject(m_event, kWaitMs), WAIT_OBJECT_0) << "no detection reached the client";
    }

public:
    IOrvWovSettings* Settings() { return m_settings.Get(); }
    IOrvWovSettings2* Settings2() { return m_settings2.Get(); }
    IOrvWovTraining* Training() { return m_training.Get(); }
    int m_error = 0;
    long m_value = 0;

protected:
    TraceLog m_log;
    HANDLE m_event = nullptr;
    ComPtr<IOrvWovApi> m_api;
    ComPtr<IOrvWovSettings> m_settings;
    ComPtr<IOrvWovSettings2> m_settings2;
    ComPtr<IOrvWovTraining> m_training;
};

// Create, support, arm, a detection, the endpoint ID and release.
TEST_F(TracedScenario, CreateArmDetectAndRelease)
{
    Create();
    EXPECT_EQ(S_OK, m_log.One(trace::kApiUnit, api::kFirstKeywordEndpointRefresh).Int(0)) << "the first refresh";
    EXPECT_EQ(S_OK, m_log.One(trace::kApiUnit, api::kFinalConstructExit).Int(0)) << "FinalConstruct's result";
    HANDLE status = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_HR(S_OK, m_api->RegisterDeviecStatusChangeEvent(status));
    ASSERT_NO_FATAL_FAILURE(ArmAndHear());

    const auto registered = m_log.Api(api::kHandleRegistered);
    ASSERT_EQ(registered.size(), 2u);
    EXPECT_EQ(registered[0].Value64(0), Value(status));
    EXPECT_EQ(registered[1].Value64(0), Value(m_event));
    const WrittenTrace supported = m_log.One(trace::kApiUnit, api::kIsKwsSupportedExitSupported);
    EXPECT_HR(S_OK, supported.Int(0));
    EXPECT_EQ(supported.Int(1), 1);
    const WrittenTrace cortana = m_log.One(trace::kApiUnit, api::kCortanaDetectorParameters_SendArmingParams);
    EXPECT_EQ(static_cast<UINT32>(cortana.Int(1)), VC_KWS_CORTANA_PARAM_B);
    EXPECT_EQ(static_cast<UINT32>(cortana.Int(2)), VC_KWS_CORTANA_PARAM_C);
    EXPECT_EQ(S_OK, m_log.One(trace::kApiUnit, api::kArmKeywordSpotterExit).Int(0)) << "ArmKeywordSpotter's result";
    const WrittenTrace detected = m_log.One(trace::kApiUnit, api::kKeywordDetected);
    EXPECT_NE(detected.thread, ::GetCurrentThreadId()) << "a detection is the worker's";

    unsigned short* id = nullptr;
    ASSERT_HR(S_OK, m_api->GetEndpointID(&id));
    ::CoTaskMemFree(id);
    EXPECT_HR(S_OK, m_log.One(trace::kApiUnit, api::kGetEndpointIDExit).Int(0));
    m_api->UnregisterKeywordDetectedEvent(m_event);
    m_api->UnregisterKeywordDetectedEvent(m_event);
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kHandleUnregistered).Value64(0), Value(m_event));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kHandleWasNotRegistered).Value64(0), Value(m_event))
        << "the second one was not registered";

    Release();
    for (USHORT n :
         {api::kFinalReleaseEntry, api::kStopWorkerThreadEntry, api::kStopWorkerThreadExit, api::kFinalReleaseExit,
          api::kCOrvWovApiDestructorCOrvWovApiEntry, api::kCOrvWovApiDestructorCOrvWovApiExit})
        EXPECT_EQ(m_log.Api(n).size(), 1u) << "release message " << n;
    ::CloseHandle(status);
}

// Open, packets and close: the frame counts of the stream's messages are the
// packet's, in mix-format frames and converted to the client rate.
TEST_F(TracedScenario, StreamFrameCounts)
{
    Create(StreamMachine{.rate = 48000, .bufferFrames = 24000, .packetFrames = 480});
    ASSERT_NO_FATAL_FAILURE(ArmAndHear());
    HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0;
    ASSERT_HR(S_OK, m_api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames));
    ::CoTaskMemFree(format);
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kOpenBufferedSpeechStreamEntry).Value64(0), Value(dataReady));
    const WrittenTrace opened = m_log.One(trace::kStreamUnit, stream::kOpenBufferFramesAtMostClientFrames);
    EXPECT_EQ(opened.Int(0), 24000);
    EXPECT_EQ(opened.Int(1), 8000);

    unsigned char* data = nullptr;
    unsigned int frames = 0;
    EXPECT_HR(AUDCLNT_S_BUFFER_EMPTY, m_api->GetBuffer(&data, &frames));
    ASSERT_HR(S_OK, VcAdvanceClock(1));
    ASSERT_EQ(::WaitForSingleObject(dataReady, kWaitMs), WAIT_OBJECT_0);
    unsigned int next = 0;
    ASSERT_HR(S_OK, m_api->GetNextPacketSize(&next));
    ASSERT_HR(S_OK, m_api->GetBuffer(&data, &frames));
    ASSERT_HR(S_OK, m_api->ReleaseBuffer(frames));
    ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());

    const WrittenTrace nextPacket = m_log.One(trace::kStreamUnit, stream::kGetNextPacketSizeFramesClientFrames);
    EXPECT_EQ(nextPacket.Int(0), 480);
    EXPECT_EQ(nextPacket.Int(1), 160);
    const auto captured = m_log.Stream(stream::kGetBufferFramesCapturedClientFrames);
    ASSERT_EQ(captured.size(), 2u);
    EXPECT_EQ(captured[0].Int(0), 0) << "the empty buffer";
    EXPECT_EQ(captured[0].Int(1), 0);
    EXPECT_EQ(captured[1].Int(0), 480);
    EXPECT_EQ(captured[1].Int(1), 160);
    EXPECT_TRUE(m_log.Stream(stream::kGetBufferClampedToFrames).empty()) << "nothing was clamped";
    EXPECT_EQ(m_log.One(trace::kStreamUnit, stream::kReleaseBufferFrames).Int(0), 480);
    EXPECT_EQ(m_log.Stream(stream::kClose).size(), 1u) << "Close";
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kStreamMethodExit_CloseBufferedSpeechStream).Int(1), S_OK)
        << "CloseBufferedSpeechStream's result";
    ::CloseHandle(dataReady);
}

// A packet larger than the buffer the client was told of is clamped, and the
// clamp is traced with the maximum; the release is still the whole packet.
TEST_F(TracedScenario, StreamClampIsTracedWithTheMaximum)
{
    Create(StreamMachine{.rate = 48000, .bufferFrames = 3000, .packetFrames = 4800});
    HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0;
    ASSERT_HR(S_OK, m_api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames));
    ::CoTaskMemFree(format);
    ASSERT_EQ(maxFrames, 1000u);
    ASSERT_HR(S_OK, VcAdvanceClock(1));
    unsigned char* data = nullptr;
    unsigned int frames = 0;
    ASSERT_HR(S_OK, m_api->GetBuffer(&data, &frames));
    ASSERT_HR(S_OK, m_api->ReleaseBuffer(frames));
    ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());
    const WrittenTrace captured = m_log.One(trace::kStreamUnit, stream::kGetBufferFramesCapturedClientFrames);
    EXPECT_EQ(captured.Int(0), 4800);
    EXPECT_EQ(captured.Int(1), 1600);
    EXPECT_EQ(m_log.One(trace::kStreamUnit, stream::kGetBufferClampedToFrames).Int(0), 1000);
    EXPECT_EQ(m_log.One(trace::kStreamUnit, stream::kReleaseBufferFrames).Int(0), 4800);
    ::CloseHandle(dataReady);
}

// Every settings method, the administrator check and training: what the
// messages carry is what the client got and gave.
TEST_F(TracedScenario, SettingsTrainingAndTheAdministratorCheck)
{
    Create();
    int error = 0;
    long value = -1;
    ASSERT_HR(S_OK, m_settings->SetDefaultKeywordEnable(1, &error));
    ASSERT_HR(S_OK, m_settings->GetDefaultKeywordEnable(&value));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kValue_GetDefaultKeywordEnable).Int(0), value);
    ASSERT_HR(S_OK, m_settings->SetWakeupCortana(1, &error));
    ASSERT_HR(S_OK, m_settings->GetWakeupCortana(&value));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kValue_GetWakeupCortana).Int(0), value);
    ASSERT_HR(S_OK, m_settings->SetAutoLogon(1, &error));
    ASSERT_HR(S_OK, m_settings->GetAutoLogon(&value));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kValue_GetAutoLogon).Int(0), value);
    // Without a user model the adapter refuses the user keyword.
    const HRESULT refused = m_settings->SetUserKeywordEnable(1, &error);
    EXPECT_TRUE(FAILED(refused));
    EXPECT_EQ(refused, m_log.One(trace::kApiUnit, api::kAdapterOperationFailed_SetUserKeywordEnable).Int(0))
        << "the adapter's failure";
    ASSERT_HR(S_OK, m_settings->GetUserKeywordEnable(&value));
    unsigned defaultCount = 0, userCount = 0;
    ASSERT_HR(S_OK, m_settings2->GetKeywordEnableSettings(&defaultCount, &userCount));
    const WrittenTrace counts = m_log.One(trace::kApiUnit, api::kEnabledKeywordsDefaultUser_GetKeywordEnableSettings);
    EXPECT_EQ(static_cast<unsigned>(counts.Int(0)), defaultCount);
    EXPECT_EQ(static_cast<unsigned>(counts.Int(1)), userCount);
    ASSERT_HR(S_OK, m_settings2->ResetKeywordEnableSettings());
    ASSERT_HR(S_OK, m_settings2->SwitchDefaultKeyword(0));
    long admin = -1;
    ASSERT_HR(S_OK, m_settings2->CheckCurrentProcessAccessToken(&admin));
    EXPECT_FALSE(m_log.Api(api::kTokenUserSIDSIDType).empty()) << "the token's user";
    EXPECT_FALSE(m_log.Api(api::kGroupSIDAttributes).empty()) << "the token's groups";

    eKwsProvider provider = eKwsProvider_Unknown;
    ASSERT_HR(S_OK, m_training->GetCapabilities(&provider));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kEngineProvider).Int(0), provider);
    std::vector<std::vector<BYTE>> recordings;
    for (int i = 0; i < 3; ++i) {
        std::vector<float> samples(16000);
        for (size_t k = 0; k < samples.size(); ++k)
            samples[k] = 0.5f * std::sin(0.05f * static_cast<float>(k + i));
        const auto* bytes = reinterpret_cast<const BYTE*>(samples.data());
        recordings.emplace_back(bytes, bytes + samples.size() * sizeof(float));
    }
    int result = 0;
    ASSERT_HR(S_OK, m_training->VerifyUserKeyword(recordings[0].data(), static_cast<long>(recordings[0].size()),
                                                  &result));
    const WrittenTrace verified = m_log.One(trace::kApiUnit, api::kRecordingBytes_VerifyUserKeyword);
    EXPECT_EQ(verified.Value64(0), reinterpret_cast<UINT64>(recordings[0].data()));
    EXPECT_EQ(verified.Int(1), static_cast<INT32>(recordings[0].size()));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kTrainingResult_VerifyRecording).Int(0), result);
    std::vector<unsigned char*> pointers;
    std::vector<long> sizes;
    for (auto& r : recordings) {
        pointers.push_back(r.data());
        sizes.push_back(static_cast<long>(r.size()));
    }
    ASSERT_HR(S_OK, m_training->GenerateUserKeywordModel(3, pointers.data(), sizes.data(), &result));
    const auto given = m_log.Api(api::kRecordingBytes_CheckRecordings);
    ASSERT_EQ(given.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(given[i].Int(0), i);
        EXPECT_EQ(given[i].Value64(1), reinterpret_cast<UINT64>(pointers[i]));
        EXPECT_EQ(given[i].Int(2), sizes[i]);
    }
    EXPECT_EQ(m_log.Api(api::kMediaBufferMaxCurrent_BuildUserModel).size(), 3u) << "one media buffer per recording";
    long trained = 0;
    ASSERT_HR(S_OK, m_training->IsTrainedUser(&trained));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kTrainedUser).Int(0), trained);
    ASSERT_HR(S_OK, m_training->DeleteUserKeywordModel());
}

// A recording through the capture library, placed in the system folder for
// the case: the endpoint it records from and the bytes it gave.
TEST_F(TracedScenario, Recording)
{
    orv::test::CaptureLibraryPlacement placed;
    placed.Library(orv::test::CaptureLibrary::Complete, orv::test::SystemFolder());
    ORV_SKIP_IF_REFUSED(placed);
    Create();
    ASSERT_HR(S_OK, m_training->StartRecordingKeyword());
    unsigned char* recording = nullptr;
    long cb = 0;
    ASSERT_HR(S_OK, m_training->StopRecordingKeyword(&recording, &cb));
    ::CoTaskMemFree(recording);
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kRecordingFrom).String(0), kStreamEndpoint);
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kCapturedBytes).Value64(0), static_cast<UINT64>(cb));
    EXPECT_HR(S_OK, m_log.One(trace::kApiUnit, api::kStopRecordingKeywordResult).Int(0));
    Release();
}

// Endpoint notifications carry the device ID and state; a notification
// without an ID writes the string "NULL".
TEST_F(TracedScenario, EndpointChanges)
{
    Create();
    ASSERT_HR(S_OK, VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_DISABLED));
    const WrittenTrace changed = m_log.One(trace::kApiUnit, api::kDeviceState);
    EXPECT_EQ(changed.String(0), kStreamEndpoint);
    EXPECT_EQ(static_cast<DWORD>(changed.Int(1)), static_cast<DWORD>(DEVICE_STATE_DISABLED));
    ASSERT_HR(S_OK, VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_ACTIVE));
    ASSERT_EQ(S_OK, m_log.Api(api::kRefreshKwsEndpointExit_2).empty()
                        ? E_FAIL
                        : m_log.Api(api::kRefreshKwsEndpointExit_2).back().Int(0))
        << "the refresh after activation";
    ASSERT_HR(S_OK, VcRemoveEndpoint(kStreamEndpoint));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kDeviceRemoved).String(0), kStreamEndpoint);
    ComPtr<IMMNotificationClient> client;
    ASSERT_HR(S_OK, m_api.As(&client));
    EXPECT_HR(S_OK, client->OnDeviceAdded(nullptr));
    EXPECT_EQ(m_log.One(trace::kApiUnit, api::kDeviceAdded).String(0), L"NULL");
    EXPECT_HR(S_OK, client->OnDefaultDeviceChanged(eCapture, eConsole, nullptr));
    EXPECT_HR(S_OK, client->OnPropertyValueChanged(nullptr, PROPERTYKEY{}));
}

// Failures write their error messages with the results the client got.
TEST_F(TracedScenario, Failures)
{
    Create(StreamMachine{.withDetector = false});
    long supported = -1;
    ASSERT_HR(S_OK, m_api->IsKwsSupported(&supported));
    EXPECT_EQ(supported, 0);
    EXPECT_HR(E_INVALIDARG, m_api->IsKwsSupported(nullptr));
    EXPECT_EQ(m_log.Api(api::kIsKwsSupportedNullPointer).size(), 1u);
    EXPECT_HR(E_FAIL, m_api->ArmKeywordSpotter());
    EXPECT_EQ(m_log.Api(api::kArmKeywordDetectorNoKeywordDetector).size(), 1u) << "no detector";
    int error = 0;
    const HRESULT noAdapter = m_settings->SetWakeupCortana(1, &error);
    EXPECT_TRUE(FAILED(noAdapter));
    EXPECT_HR(noAdapter, m_log.One(trace::kApiUnit, api::kCreatingTheKeywordAdapterFailed).Int(0));
    unsigned short* id = nullptr;
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), m_api->GetEndpointID(&id));
    EXPECT_HR(E_FAIL, m_api->GetBuffer(nullptr, nullptr));
    EXPECT_HR(E_INVALIDARG, m_settings2->CheckCurrentProcessAccessToken(nullptr));
    // Early failures still leave their routine with its result.
    EXPECT_EQ(E_INVALIDARG, m_log.Api(api::kIsKwsSupportedExitSupported).back().Int(0)) << "IsKwsSupported(NULL)";
    EXPECT_EQ(E_INVALIDARG, m_log.One(trace::kApiUnit, api::kCheckCurrentProcessAccessTokenResultNoPointer).Int(0))
        << "the administrator check without a pointer";

    // A stream step that fails names itself and its result.
    Release();
    Create();
    const HRESULT injected = static_cast<HRESULT>(0x8889DEAD);
    ASSERT_HR(S_OK, VcInjectFault("IAudioClient", "Initialize", 0, injected));
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0;
    HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    EXPECT_HR(injected, m_api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames));
    VcClearFaults();
    const WrittenTrace step = m_log.One(trace::kStreamUnit, stream::kOpenStepFailed);
    EXPECT_EQ(step.Int(0), 11) << "the audio client's initialisation";
    EXPECT_HR(injected, step.Int(1));
    // What the failed open acquired goes under a statement of its own: the
    // client called no Close.
    EXPECT_EQ(m_log.Stream(stream::kOpenFailedReleasingWhatItAcquired).size(), 1u) << "the failed open's release";
    EXPECT_TRUE(m_log.Stream(stream::kClose).empty()) << "a Close that the client never called";
    ::CloseHandle(dataReady);
}

// Every method that takes the object lock, while it cannot be had (its wait
// answers at once that it timed out): each fails with E_FAIL and leaves with
// that result, but for the two recording methods, which end such a call
// without their exit statement.
TEST_F(TracedScenario, TheObjectLockNotObtained)
{
    Create();
    ComPtr<IMMNotificationClient> client;
    ASSERT_HR(S_OK, m_api.As(&client));
    long supported = -1;
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0;
    unsigned short* id = nullptr;
    unsigned char* recording = nullptr;
    long cb = 0;
    int error = 0;
    {
        orv::test::ImportPatch patch("WaitForSingleObject", reinterpret_cast<void*>(TimingOutWait));
        ASSERT_TRUE(patch.Applied());
        g_waitPatch = &patch;
        g_timingOutLock = orv::test::ApiPeer::ObjectMutex(*static_cast<COrvWovApi*>(m_api.Get())).get();
        EXPECT_HR(E_FAIL, m_api->IsKwsSupported(&supported));
        EXPECT_HR(E_FAIL, m_api->ArmKeywordSpotter());
        EXPECT_HR(E_FAIL, m_api->OpenBufferedSpeechStream(m_event, &format, &maxFrames));
        EXPECT_HR(E_FAIL, m_api->CloseBufferedSpeechStream());
        EXPECT_HR(E_FAIL, m_api->GetEndpointID(&id));
        EXPECT_HR(E_FAIL, m_training->StartRecordingKeyword());
        EXPECT_HR(E_FAIL, m_training->StopRecordingKeyword(&recording, &cb));
        EXPECT_HR(E_FAIL, m_settings->SetWakeupCortana(1, &error));
        EXPECT_HR(S_OK, client->OnDeviceAdded(kStreamEndpoint));
        g_timingOutLock = nullptr;
        g_waitPatch = nullptr;
    }
    EXPECT_EQ(supported, -1) << "the answer was written";
    const WrittenTrace isSupported = m_log.One(trace::kApiUnit, api::kIsKwsSupportedExitSupported);
    EXPECT_HR(E_FAIL, isSupported.Int(0));
    EXPECT_EQ(E_FAIL, m_log.One(trace::kApiUnit, api::kArmKeywordDetectorExit).Int(0)) << "the disarm's half of arming";
    EXPECT_HR(E_FAIL, m_log.One(trace::kApiUnit, api::kArmKeywordSpotterExit).Int(0));
    EXPECT_HR(E_FAIL, m_log.One(trace::kApiUnit, api::kStreamMethodExit_OpenBufferedSpeechStream).Int(1));
    EXPECT_HR(E_FAIL, m_log.One(trace::kApiUnit, api::kStreamMethodExit_CloseBufferedSpeechStream).Int(1));
    EXPECT_HR(E_FAIL, m_log.One(trace::kApiUnit, api::kGetEndpointIDExit).Int(0));
    EXPECT_EQ(m_log.Api(api::kStartRecordingKeywordObjectLockNotObtainedNoExitStatement).size(), 1u);
    EXPECT_TRUE(m_log.Api(api::kStartRecordingKeywordResult).empty()) << "the recording's start wrote its exit";
    EXPECT_EQ(m_log.Api(api::kStopRecordingKeywordObjectLockNotObtainedNoExitStatement).size(), 1u);
    EXPECT_TRUE(m_log.Api(api::kStopRecordingKeywordResult).empty()) << "the recording's stop wrote its exit";
    EXPECT_EQ(m_log.Api(api::kOnDeviceAddedExitObjectLockNotObtained).size(), 1u)
        << "the notification's exit without the lock";
}

// The object goes while its stream is open: the stream is closed by its
// destruction, which says so, and no Close is traced.
TEST_F(TracedScenario, ReleaseWithTheStreamOpen)
{
    Create();
    HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0;
    ASSERT_HR(S_OK, m_api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames));
    ::CoTaskMemFree(format);
    Release();
    EXPECT_EQ(m_log.Stream(stream::kDestroyedWhileOpenClosingTheStream).size(), 1u)
        << "the destruction of the open stream";
    EXPECT_TRUE(m_log.Stream(stream::kClose).empty()) << "a Close that the client never called";
    EXPECT_TRUE(m_log.Stream(stream::kOpenFailedReleasingWhatItAcquired).empty());
    ::CloseHandle(dataReady);
}

// One method of the settings and training interfaces, the adapter operation
// it forwards to, and the messages of its failures: the adapter not created,
// and the operation failed, each with the method's result.
struct AdapterMethod
{
    const char* name;
    HRESULT (*call)(TracedScenario&);
    const char* iface;
    const char* operation;
    USHORT noAdapter;
    USHORT failed;
};

std::vector<BYTE> g_recording(4000 * sizeof(float), 0x3F);

#define METHOD_CALL(expr) [](TracedScenario & t) -> HRESULT { return t.expr; }
const AdapterMethod kAdapterMethods[] = {
    {"SetDefaultKeywordEnable", METHOD_CALL(Settings()->SetDefaultKeywordEnable(1, &t.m_error)),
     "IOrvKwsAdapterSettings", "SetKeywordEnable", api::kCreateKeywordAdapterFailed_SetDefaultKeywordEnable,
     api::kAdapterOperationFailed_SetDefaultKeywordEnable},
    {"GetDefaultKeywordEnable", METHOD_CALL(Settings()->GetDefaultKeywordEnable(&t.m_value)), "IOrvKwsAdapterSettings",
     "GetKeywordEnable", api::kCreateKeywordAdapterFailed_GetDefaultKeywordEnable,
     api::kAdapterOperationFailed_GetDefaultKeywordEnable},
    {"SetWakeupCortana", METHOD_CALL(Settings()->SetWakeupCortana(1, &t.m_error)), "IOrvKwsAdapterSettings",
     "SetWakeupCortana", api::kCreateKeywordAdapterFailed_SetWakeupCortana,
     api::kAdapterOperationFailed_SetWakeupCortana},
    {"GetWakeupCortana", METHOD_CALL(Settings()->GetWakeupCortana(&t.m_value)), "IOrvKwsAdapterSettings",
     "GetWakeupCortana", api::kCreateKeywordAdapterFailed_GetWakeupCortana,
     api::kAdapterOperationFailed_GetWakeupCortana},
    {"SetUserKeywordEnable", METHOD_CALL(Settings()->SetUserKeywordEnable(0, &t.m_error)), "IOrvKwsAdapterSettings",
     "SetKeywordEnable", api::kCreateKeywordAdapterFailed_SetUserKeywordEnable,
     api::kAdapterOperationFailed_SetUserKeywordEnable},
    {"GetUserKeywordEnable", METHOD_CALL(Settings()->GetUserKeywordEnable(&t.m_value)), "IOrvKwsAdapterSettings",
     "GetKeywordEnable", api::kCreateKeywordAdapterFailed_GetUserKeywordEnable,
     api::kAdapterOperationFailed_GetUserKeywordEnable},
    {"SetAutoLogon", METHOD_CALL(Settings()->SetAutoLogon(1, &t.m_error)), "IOrvKwsAdapterSettings", "SetAutoLogon",
     api::kCreateKeywordAdapterFailed_SetAutoLogon, api::kAdapterOperationFailed_SetAutoLogon},
    {"GetAutoLogon", METHOD_CALL(Settings()->GetAutoLogon(&t.m_value)), "IOrvKwsAdapterSettings", "GetAutoLogon",
     api::kCreateKeywordAdapterFailed_GetAutoLogon, api::kAdapterOperationFailed_GetAutoLogon},
    {"GetKeywordEnableSettings", METHOD_CALL(Settings2()->GetKeywordEnableSettings(nullptr, nullptr)),
     "IOrvKwsAdapterSettings2", "GetKeywordEnableSettings", api::kCreateKeywordAdapterFailed_GetKeywordEnableSettings,
     api::kAdapterOperationFailed_GetKeywordEnableSettings},
    {"ResetKeywordEnableSettings", METHOD_CALL(Settings2()->ResetKeywordEnableSettings()), "IOrvKwsAdapterSettings2",
     "ResetKeywordEnableSettings", api::kCreateKeywordAdapterFailed_ResetKeywordEnableSettings,
     api::kAdapterOperationFailed_ResetKeywordEnableSettings},
    {"SwitchDefaultKeyword", METHOD_CALL(Settings2()->SwitchDefaultKeyword(0)), "IOrvKwsAdapterSettings2",
     "SwitchDefaultKeyword", api::kCreateKeywordAdapterFailed_SwitchDefaultKeyword,
     api::kAdapterOperationFailed_SwitchDefaultKeyword},
    {"VerifyUserKeyword",
     METHOD_CALL(Training()->VerifyUserKeyword(g_recording.data(), static_cast<long>(g_recording.size()), &t.m_error)),
     "IKeywordDetectorOemAdapter", "VerifyUserKeyword", api::kCreateKeywordAdapterFailed_VerifyUserKeyword,
     api::kAdapterVerifyUserKeywordFailed},
    {"DeleteUserKeywordModel", METHOD_CALL(Training()->DeleteUserKeywordModel()), "IOrvKwsAdapterSettings",
     "DeleteUserModel", api::kCreateKeywordAdapterFailed_DeleteUserKeywordModel, api::kDeleteUserModelFailed},
    {"IsTrainedUser", METHOD_CALL(Training()->IsTrainedUser(&t.m_value)), "IOrvKwsAdapterSettings", "IsTrainedUser",
     api::kCreateKeywordAdapterFailed_IsTrainedUser, api::kIsTrainedUserFailed},
};
#undef METHOD_CALL

// Each failure writes its message with the result the client got: without a
// keyword endpoint no adapter can be created; with one, the operation fails.
TEST_F(TracedScenario, AdapterFailuresOfEverySettingsAndTrainingMethod)
{
    Create(StreamMachine{.withDetector = false});
    for (const AdapterMethod& m : kAdapterMethods) {
        SCOPED_TRACE(m.name);
        const HRESULT hr = m.call(*this);
        EXPECT_TRUE(FAILED(hr));
        EXPECT_EQ(hr, m_log.One(trace::kApiUnit, m.noAdapter).Int(0));
    }
    Release();
    Create();
    const HRESULT injected = static_cast<HRESULT>(0x8004DEAD);
    for (const AdapterMethod& m : kAdapterMethods) {
        SCOPED_TRACE(m.name);
        ASSERT_HR(S_OK, VcInjectFault(m.iface, m.operation, 1, injected));
        EXPECT_HR(injected, m.call(*this));
        VcClearFaults();
        EXPECT_EQ(injected, m_log.One(trace::kApiUnit, m.failed).Int(0));
    }
}

} // namespace
