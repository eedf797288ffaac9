// What a client that keeps the buffered speech stream open meets, through COM
// on the virtual codec: arming again while it reads, a detection while it
// reads, reading while another thread's arming holds the object lock, and a
// client so slow that the audio engine drops packets.
#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>

#include <wrl/client.h>

#include <cmath>
#include <string>
#include <thread>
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

constexpr DWORD kWaitMs = 10000;

// Speech whose every sample differs, each utterance its own.
std::vector<float> Utterance(UINT32 frames, float tag)
{
    std::vector<float> speech(frames);
    for (size_t i = 0; i < speech.size(); ++i)
        speech[i] = tag + 1e-6f * static_cast<float>(i) + 0.25f * std::sin(0.01f * static_cast<float>(i));
    return speech;
}

class WhileStreaming : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        VirtualCodecFixture::SetUp();
        m_dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        Load(m_machine);
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(m_api.GetAddressOf())));
        ASSERT_HR(S_OK, m_api->RegisterKeywordDetectedEvent(m_keyword[0]));
    }
    void TearDown() override
    {
        ::VcClearFaults();
        m_api.Reset();
        ::CloseHandle(m_dataReady);
        VirtualCodecFixture::TearDown();
    }

    // Arms, the codec hears `speech`, the client is woken and opens.
    void ArmHearAndOpen(const std::vector<float>& speech)
    {
        ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
        ASSERT_NO_FATAL_FAILURE(Hear(speech));
        OrvWaveFormatEx* format = nullptr;
        ASSERT_HR(S_OK, m_api->OpenBufferedSpeechStream(m_dataReady, &format, &m_maxFrames));
        ::CoTaskMemFree(format);
    }
    void Hear(const std::vector<float>& speech)
    {
        BOOL signalled = FALSE;
        ASSERT_HR(S_OK, ::VcHearKeyword(nullptr, speech.data(), static_cast<UINT32>(speech.size()), &signalled));
        ASSERT_TRUE(signalled) << "the detector was not armed";
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_keyword[0], kWaitMs)) << "the client was not woken";
    }
    // Reads the packets the clock delivers, `packets` of them, into m_read.
    void Read(UINT32 packets)
    {
        for (UINT32 i = 0; i < packets; ++i) {
            ASSERT_HR(S_OK, ::VcAdvanceClock(1));
            ASSERT_NO_FATAL_FAILURE(ReadQueued(1));
        }
    }
    // Reads `packets` packets that are already queued.
    void ReadQueued(UINT32 packets)
    {
        for (UINT32 i = 0; i < packets; ++i) {
            unsigned char* data = nullptr;
            unsigned int frames = 0;
            ASSERT_HR(S_OK, m_api->GetBuffer(&data, &frames));
            ASSERT_EQ(160u, frames);
            const auto* samples = reinterpret_cast<const float*>(data);
            m_read.insert(m_read.end(), samples, samples + frames);
            ASSERT_HR(S_OK, m_api->ReleaseBuffer(frames));
        }
    }
    // Whether what was read from `from` on is `speech` from its start.
    static bool Continues(const std::vector<float>& read, size_t from, const std::vector<float>& speech)
    {
        return read.size() >= from && read.size() - from <= speech.size() &&
               std::equal(read.begin() + from, read.end(), speech.begin());
    }
    VcAudioClientState ClientState()
    {
        VcAudioClientState state{};
        EXPECT_HR(S_OK, ::VcGetAudioClientState(kStreamEndpoint, &state));
        return state;
    }

    StreamMachine m_machine{.rate = 48000, .bufferFrames = 24000, .packetFrames = 480};
    ComPtr<IOrvWovApi> m_api;
    EventSet m_keyword{1};
    HANDLE m_dataReady = nullptr;
    unsigned int m_maxFrames = 0;
    std::vector<float> m_read;
};

// Arming again while the stream is open sends the whole arming sequence, and
// the stream reads on where it was, undisturbed.
TEST_F(WhileStreaming, ArmingAgainLeavesTheOpenStreamReadingOn)
{
    const std::vector<float> first = Utterance(16000, 0.1f);
    ASSERT_NO_FATAL_FAILURE(ArmHearAndOpen(first));
    ASSERT_NO_FATAL_FAILURE(Read(5));

    ::VcClearLogs();
    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
    EXPECT_EQ(7u, ::VcKsRequestCount()) << "not the whole arming sequence";
    VcDetectorState detector{};
    ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &detector));
    EXPECT_TRUE(detector.fArmed);
    EXPECT_TRUE(ClientState().fStarted);
    EXPECT_EQ(0u, ::VcCountCalls("IAudioClient", "*")) << "arming touched the stream's audio client";

    ASSERT_NO_FATAL_FAILURE(Read(5));
    EXPECT_TRUE(Continues(m_read, 0, first)) << "the speech did not go on where it was";
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

// A detection while the stream is open wakes the client once, as any
// detection does; the stream stays open and delivers what the speech APO
// gives, which on the virtual codec is the new keyword's speech from its
// start, as its driver buffers each keyword anew.
TEST_F(WhileStreaming, ADetectionWakesTheClientAndTheStreamGoesOn)
{
    const std::vector<float> first = Utterance(16000, 0.1f);
    ASSERT_NO_FATAL_FAILURE(ArmHearAndOpen(first));
    ASSERT_NO_FATAL_FAILURE(Read(5));
    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());

    SetEventRecorder recorder(::GetModuleHandleW(L"OrvWovApi.dll"));
    ASSERT_TRUE(recorder.Active());
    const std::vector<float> second = Utterance(16000, -0.1f);
    ASSERT_NO_FATAL_FAILURE(Hear(second));
    EXPECT_EQ(recorder.Calls(m_keyword.All()), m_keyword.All()) << "the client was not woken once";

    const size_t before = m_read.size();
    ASSERT_NO_FATAL_FAILURE(Read(5));
    EXPECT_TRUE(ClientState().fStarted);
    EXPECT_TRUE(Continues(m_read, before, second)) << "the stream did not deliver the new keyword's speech";
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

// The packet methods take no lock: while another thread's arming holds the
// object lock (blocked in its first request to the driver), the client reads
// on, and a detection of the earlier arming still wakes it, since the worker
// takes no object lock either.
TEST_F(WhileStreaming, ReadingAndWakingGoOnWhileArmingHoldsTheObjectLock)
{
    const std::vector<float> first = Utterance(16000, 0.1f);
    ASSERT_NO_FATAL_FAILURE(ArmHearAndOpen(first));
    ASSERT_NO_FATAL_FAILURE(Read(2));
    ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());

    ASSERT_HR(S_OK, ::VcBlockCalls("IKsControl", "KsProperty"));
    HRESULT hrArm = E_UNEXPECTED;
    std::thread arming([&] {
        orv::test::ComScope com;
        hrArm = m_api->ArmKeywordSpotter();
    });
    const HRESULT hrBlocked = ::VcWaitUntilBlocked("IKsControl", "KsProperty", kWaitMs);
    EXPECT_HR(S_OK, hrBlocked);
    if (SUCCEEDED(hrBlocked)) {
        ASSERT_NO_FATAL_FAILURE(Read(3));
        unsigned int next = 0xdeadbeef;
        EXPECT_HR(S_OK, m_api->GetNextPacketSize(&next));
        EXPECT_EQ(0u, next);
        // The detector is still armed from the arming before.
        const std::vector<float> second = Utterance(16000, -0.1f);
        BOOL signalled = FALSE;
        EXPECT_HR(S_OK, ::VcHearKeyword(nullptr, second.data(), static_cast<UINT32>(second.size()), &signalled));
        EXPECT_TRUE(signalled);
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_keyword[0], kWaitMs)) << "the worker waited for the lock";
    }
    ::VcUnblockCalls("IKsControl", "KsProperty");
    arming.join();
    EXPECT_HR(S_OK, hrArm);
    EXPECT_TRUE(Continues(m_read, 0, first));
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

// A client that stops reading for longer than the audio client's buffer: the
// engine drops what does not fit. When the client reads again, every packet
// left is handed out and given back as usual, each at most maxFrames long,
// and the speech after the keyword goes on without a gap or a repeat: the
// object hands out one packet's worth of the speech APO's output per
// GetBuffer, so what the engine dropped was only live capture.
TEST_F(WhileStreaming, ASlowClientThatLetsPacketsOverrunLosesNoSpeech)
{
    const std::vector<float> speech = Utterance(48000, 0.1f); // three seconds
    ASSERT_NO_FATAL_FAILURE(ArmHearAndOpen(speech));
    EXPECT_EQ(8000u, m_maxFrames);
    ASSERT_NO_FATAL_FAILURE(Read(3));

    // 80 packets while nobody reads: the 50 the buffer holds, 30 dropped.
    ASSERT_HR(S_OK, ::VcAdvanceClock(80));
    VcAudioClientState state = ClientState();
    ASSERT_EQ(50u, state.nQueuedPackets);
    ASSERT_EQ(30u, state.nOverruns);

    unsigned int next = 0;
    EXPECT_HR(S_OK, m_api->GetNextPacketSize(&next));
    EXPECT_EQ(160u, next);
    ASSERT_NO_FATAL_FAILURE(ReadQueued(50));
    unsigned char* data = nullptr;
    unsigned int frames = 0xdeadbeef;
    EXPECT_HR(AUDCLNT_S_BUFFER_EMPTY, m_api->GetBuffer(&data, &frames));
    EXPECT_EQ(0u, frames);
    EXPECT_HR(S_OK, m_api->ReleaseBuffer(0));
    state = ClientState();
    EXPECT_EQ(0u, state.nQueuedPackets);
    EXPECT_EQ(53u, state.nPacketsReleased);

    // Reading at the engine's pace again.
    ASSERT_NO_FATAL_FAILURE(Read(10));
    EXPECT_EQ(30u, ClientState().nOverruns) << "packets were dropped while the client kept up";
    ASSERT_EQ(63u * 160u, m_read.size());
    EXPECT_TRUE(Continues(m_read, 0, speech)) << "the speech after the keyword has a gap or a repeat";
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

} // namespace
