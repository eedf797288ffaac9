// The keyword microphone goes away while a client reads the buffered speech
// stream, through COM on the virtual codec: the stream is neither closed nor
// told, its packet methods pass the audio client's AUDCLNT_E_DEVICE_INVALIDATED
// on (also once the microphone is back: an audio client does not recover),
// the client's status event is set once, the close still succeeds and lets go
// of everything the open had taken, and once the microphone is back and the
// status event has been set again, a new open reads packets.
#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>

#include <nlohmann/json.hpp>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "detection/event_set.h"
#include "detection/set_event_recorder.h"
#include "stream/stream_machine.h"

using Microsoft::WRL::ComPtr;
using orv::test::EventSet;
using orv::test::kStreamEndpoint;
using orv::test::SetEventRecorder;
using orv::test::StreamMachine;

namespace {

const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// How the microphone goes away, and how it comes back.
struct Departure
{
    const char* name;
    DWORD state; // 0: removed, and added again
};

const Departure kDepartures[] = {
    {"removed", 0},
    {"disabled", DEVICE_STATE_DISABLED},
    {"unplugged", DEVICE_STATE_UNPLUGGED},
    {"not present", DEVICE_STATE_NOTPRESENT},
};

class EndpointLossWhileStreaming : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        VirtualCodecFixture::SetUp();
        m_dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override
    {
        m_api.Reset();
        ::CloseHandle(m_dataReady);
        VirtualCodecFixture::TearDown();
    }
    void Create()
    {
        Load(m_machine);
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(m_api.ReleaseAndGetAddressOf())));
        ASSERT_HR(S_OK, m_api->RegisterDeviecStatusChangeEvent(m_status[0]));
    }
    HRESULT Open()
    {
        OrvWaveFormatEx* format = nullptr;
        unsigned int maxFrames = 0;
        const HRESULT hr = m_api->OpenBufferedSpeechStream(m_dataReady, &format, &maxFrames);
        ::CoTaskMemFree(format);
        return hr;
    }
    // One packet through GetBuffer and ReleaseBuffer, with the number of
    // frames it had.
    void ReadPacket(unsigned int* pFrames)
    {
        ASSERT_HR(S_OK, ::VcAdvanceClock(1));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_dataReady, 10000));
        unsigned char* data = nullptr;
        ASSERT_HR(S_OK, m_api->GetBuffer(&data, pFrames));
        ASSERT_HR(S_OK, m_api->ReleaseBuffer(*pFrames));
    }
    HRESULT GoAway(const Departure& d)
    {
        return d.state ? ::VcSetEndpointState(kStreamEndpoint, d.state) : ::VcRemoveEndpoint(kStreamEndpoint);
    }
    HRESULT ComeBack(const Departure& d)
    {
        if (d.state)
            return ::VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_ACTIVE);
        const nlohmann::json described = nlohmann::json::parse(orv::test::StreamMachineJson(m_machine));
        const nlohmann::json endpoint = {{"endpoints", described["endpoints"]}};
        return ::VcAddEndpoints(endpoint.dump().c_str());
    }
    long Supported()
    {
        long f = 0x5A5A;
        EXPECT_HR(S_OK, m_api->IsKwsSupported(&f));
        return f;
    }

    StreamMachine m_machine{.rate = 48000, .bufferFrames = 24000, .packetFrames = 480};
    ComPtr<IOrvWovApi> m_api;
    HANDLE m_dataReady = nullptr;
    EventSet m_status{1};
};

TEST_F(EndpointLossWhileStreaming, PacketMethodsFailTheCloseReleasesAndANewOpenWorksWhenItIsBack)
{
    for (const Departure& d : kDepartures) {
        SCOPED_TRACE(d.name);
        ASSERT_NO_FATAL_FAILURE(Create());
        ASSERT_EQ(1, Supported());
        // What an open takes of the virtual codec, from a first open and close.
        const LONG liveClosed = ::VcLiveObjects();
        ASSERT_HR(S_OK, Open());
        const LONG acquiredByOpen = ::VcLiveObjects() - liveClosed;
        ASSERT_GT(acquiredByOpen, 0);
        ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());
        ASSERT_EQ(liveClosed, ::VcLiveObjects());

        // Reading, one packet handed out and not yet given back, when the
        // microphone goes away.
        ASSERT_HR(S_OK, Open());
        unsigned int frames = 0;
        ASSERT_NO_FATAL_FAILURE(ReadPacket(&frames));
        EXPECT_EQ(160u, frames);
        ASSERT_HR(S_OK, ::VcAdvanceClock(1));
        unsigned char* data = nullptr;
        ASSERT_HR(S_OK, m_api->GetBuffer(&data, &frames));
        const HMODULE product = ::GetModuleHandleW(L"OrvWovApi.dll");
        ASSERT_NE(nullptr, product);
        SetEventRecorder recorder(product);
        ASSERT_TRUE(recorder.Active());
        ASSERT_HR(S_OK, GoAway(d));
        EXPECT_EQ(recorder.Calls(m_status.All()), m_status.All()) << "the status event was not set once";
        EXPECT_TRUE(m_status.AllSignalled(0));

        // The stream stays open and passes the audio client's answer on.
        EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_api->ReleaseBuffer(frames));
        EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_api->GetBuffer(&data, &frames));
        unsigned int next = 0;
        EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_api->GetNextPacketSize(&next));
        // Another open finds no keyword endpoint, and leaves the open stream
        // as it is.
        EXPECT_HR(E_INVALIDARG, Open());
        // The keyword endpoint is forgotten.
        unsigned short* id = nullptr;
        EXPECT_HR(kNotFound, m_api->GetEndpointID(&id));
        EXPECT_EQ(0, Supported());

        // Back again, the old stream still fails: its audio client is gone for
        // good, and only a new open works.
        recorder.Clear();
        ASSERT_HR(S_OK, ComeBack(d));
        EXPECT_EQ(recorder.Calls(m_status.All()), m_status.All()) << "the return did not set the status event once";
        EXPECT_TRUE(m_status.AllSignalled(0));
        EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_api->GetBuffer(&data, &frames));
        EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_api->ReleaseBuffer(frames));

        // The close succeeds and lets go of all the open had taken.
        const LONG liveOpen = ::VcLiveObjects();
        EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
        EXPECT_EQ(liveOpen - acquiredByOpen, ::VcLiveObjects()) << "the close kept objects of the lost stream";
        VcApoRecord apo{};
        ASSERT_HR(S_OK, ::VcGetApoRecord(::VcApoRecordCount() - 1, &apo));
        EXPECT_FALSE(apo.fAlive);
        EXPECT_EQ(1u, apo.nUnlockCalls);

        // A new open on the microphone that came back.
        EXPECT_EQ(1, Supported());
        ASSERT_HR(S_OK, Open());
        ASSERT_NO_FATAL_FAILURE(ReadPacket(&frames));
        EXPECT_EQ(160u, frames);
        EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
        m_api.Reset();
        EXPECT_EQ(m_liveBefore, ::VcLiveObjects());
        ::VcResetMachine();
        ::VcClearApoRecords();
        m_liveBefore = ::VcLiveObjects();
    }
}

// The microphone is gone and the client closed: an open finds no keyword
// endpoint (E_INVALIDARG), the packet methods find no stream (E_FAIL), and
// nothing is taken until the microphone is back.
TEST_F(EndpointLossWhileStreaming, WhileItIsAwayAnOpenFindsNoEndpoint)
{
    ASSERT_NO_FATAL_FAILURE(Create());
    ASSERT_HR(S_OK, Open());
    ASSERT_HR(S_OK, ::VcRemoveEndpoint(kStreamEndpoint));
    ASSERT_TRUE(m_status.AllSignalled(0));
    ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());
    const LONG live = ::VcLiveObjects();
    ::VcClearApoRecords();
    EXPECT_HR(E_INVALIDARG, Open());
    unsigned char* data = nullptr;
    unsigned int frames = 0;
    EXPECT_HR(E_FAIL, m_api->GetBuffer(&data, &frames));
    EXPECT_HR(E_FAIL, m_api->ReleaseBuffer(0));
    unsigned int next = 0;
    EXPECT_HR(E_FAIL, m_api->GetNextPacketSize(&next));
    EXPECT_EQ(live, ::VcLiveObjects());
    EXPECT_EQ(0u, ::VcApoRecordCount()) << "the refused open created the speech APO";
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

} // namespace
