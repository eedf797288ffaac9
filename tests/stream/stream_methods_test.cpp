// The stream methods of IOrvWovApi through COM, on the virtual codec: the
// format block, the frame counts, the packet path, the object lock around
// open and close, GetEndpointID, and the release of an object with its stream
// open.
#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>

#include <nlohmann/json.hpp>
#include <wrl/client.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "OrvWovApi.h"
#include "support/malloc_spy.h"
#include "stream_machine.h"

using Microsoft::WRL::ComPtr;
using orv::test::kStreamEndpoint;
using orv::test::StreamMachine;

namespace {

constexpr HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

class StreamMethodsTest : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        VirtualCodecFixture::SetUp();
        m_hEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(nullptr, m_hEvent);
    }
    void TearDown() override
    {
        m_api.Reset();
        ::CoTaskMemFree(m_pFormat);
        ::CloseHandle(m_hEvent);
        VirtualCodecFixture::TearDown();
    }
    // Loads the machine and creates the API object on it.
    void Create(const StreamMachine& m)
    {
        Load(m);
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(m_api.GetAddressOf())));
    }
    HRESULT Open()
    {
        ::CoTaskMemFree(m_pFormat);
        m_pFormat = nullptr;
        m_nMaxFrames = 0xdeadbeef;
        return m_api->OpenBufferedSpeechStream(m_hEvent, &m_pFormat, &m_nMaxFrames);
    }
    VcAudioClientState ClientState()
    {
        VcAudioClientState state{};
        EXPECT_HR(S_OK, ::VcGetAudioClientState(kStreamEndpoint, &state));
        return state;
    }

    HANDLE m_hEvent = nullptr;
    ComPtr<IOrvWovApi> m_api;
    OrvWaveFormatEx* m_pFormat = nullptr;
    unsigned int m_nMaxFrames = 0;
};

} // namespace

TEST_F(StreamMethodsTest, OpenHandsOutTheFortyByteClientFormat)
{
    Create(StreamMachine{.rate = 48000, .bufferFrames = 24000});
    ASSERT_HR(S_OK, Open());
    ASSERT_NE(nullptr, m_pFormat);
    const auto* f = reinterpret_cast<const WAVEFORMATEXTENSIBLE*>(m_pFormat);
    EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, f->Format.wFormatTag);
    EXPECT_EQ(1, f->Format.nChannels);
    EXPECT_EQ(16000u, f->Format.nSamplesPerSec);
    EXPECT_EQ(64000u, f->Format.nAvgBytesPerSec);
    EXPECT_EQ(4, f->Format.nBlockAlign);
    EXPECT_EQ(32, f->Format.wBitsPerSample);
    EXPECT_EQ(22, f->Format.cbSize);
    EXPECT_EQ(32, f->Samples.wValidBitsPerSample);
    EXPECT_EQ(0u, f->dwChannelMask);
    const GUID kFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    EXPECT_EQ(kFloat, f->SubFormat);
    ComPtr<IMalloc> malloc;
    ASSERT_HR(S_OK, ::CoGetMalloc(1, malloc.GetAddressOf()));
    EXPECT_EQ(40u, malloc->GetSize(m_pFormat));

    EXPECT_EQ(8000u, m_nMaxFrames);
    ASSERT_GT(::VcApoRecordCount(), 0u);
    VcApoRecord r{};
    ASSERT_HR(S_OK, ::VcGetApoRecord(::VcApoRecordCount() - 1, &r));
    EXPECT_EQ(8000u, r.Input.u32MaxFrameCount);
    EXPECT_EQ(8000u, r.Output.u32MaxFrameCount);
    EXPECT_EQ(88u, r.cbInitData);
    EXPECT_EQ(56u, r.cbInitRecord);
    EXPECT_NE(0u, r.pEndpointProperties);
    EXPECT_NE(0u, r.pSystemEffectsProperties);
    EXPECT_NE(0u, r.pDeviceCollection);
    EXPECT_EQ(1u, r.nSoftwareIoDevice);
    EXPECT_EQ(2u, r.nSoftwareIoConnector);
    EXPECT_HR(S_OK, r.hrIsEqual);
    EXPECT_EQ(0xEu, r.IsEqualFlags);
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

// Packets through the API object: conversion, the empty code and the
// whole-packet release.
TEST_F(StreamMethodsTest, PacketsThroughTheApiObject)
{
    struct Row
    {
        const char* name;
        StreamMachine machine;
        UINT32 expectedMax, expectedNext, expectedFrames;
    };
    const Row rows[] = {
        {"48 kHz, 10 ms", {.rate = 48000, .bufferFrames = 24000, .packetFrames = 480}, 8000, 160, 160},
        {"44.1 kHz, 441 frames", {.rate = 44100, .bufferFrames = 22050, .packetFrames = 441}, 8000, 160, 160},
        {"16 kHz mono, the client's own rate", {.rate = 16000, .channels = 1, .bufferFrames = 8000, .packetFrames = 160}, 8000, 160, 160},
        {"8 kHz, below the client's rate", {.rate = 8000, .channels = 1, .bufferFrames = 4000, .packetFrames = 80}, 8000, 160, 160},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Create(row.machine);
        ASSERT_HR(S_OK, Open());
        EXPECT_EQ(row.expectedMax, m_nMaxFrames);

        unsigned char* data = reinterpret_cast<unsigned char*>(0x1234);
        unsigned int frames = 0xdeadbeef;
        EXPECT_HR(AUDCLNT_S_BUFFER_EMPTY, m_api->GetBuffer(&data, &frames));
        EXPECT_EQ(0u, frames);
        EXPECT_NE(nullptr, data);
        EXPECT_NE(reinterpret_cast<unsigned char*>(0x1234), data);
        EXPECT_HR(S_OK, m_api->ReleaseBuffer(0));

        ASSERT_HR(S_OK, ::VcAdvanceClock(1));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_hEvent, 0));
        unsigned int next = 0xdeadbeef;
        EXPECT_HR(S_OK, m_api->GetNextPacketSize(&next));
        EXPECT_EQ(row.expectedNext, next);
        EXPECT_HR(S_OK, m_api->GetBuffer(&data, &frames));
        EXPECT_EQ(row.expectedFrames, frames);
        EXPECT_HR(S_OK, m_api->ReleaseBuffer(1));
        const VcAudioClientState state = ClientState();
        EXPECT_EQ(1u, state.nPacketsReleased);
        EXPECT_EQ(0u, state.nQueuedPackets) << "the whole packet went back";

        EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
        m_api.Reset();
        EXPECT_EQ(m_liveBefore, ::VcLiveObjects());
    }
}

// A capture packet larger than the audio client's buffer: 4800 frames at
// 48 kHz are 1600 client frames, while the 2400-frame buffer allows 800. Each
// GetBuffer hands out 800 frames of the APO's output, each ReleaseBuffer gives
// the whole packet back, and the next packet brings the speech that follows.
TEST_F(StreamMethodsTest, LargePacketIsClampedAndReleasedWhole)
{
    Create(StreamMachine{.rate = 48000, .bufferFrames = 2400, .packetFrames = 4800});
    ASSERT_HR(S_OK, Open());
    ASSERT_EQ(800u, m_nMaxFrames);
    std::vector<float> speech(2400);
    for (size_t i = 0; i < speech.size(); ++i)
        speech[i] = static_cast<float>(i + 1) / 4096.0f;
    ASSERT_HR(S_OK, ::VcFillBufferedSpeech(kStreamEndpoint, speech.data(), static_cast<UINT32>(speech.size())));

    for (UINT32 packet = 0; packet < 2; ++packet)
    {
        SCOPED_TRACE(packet);
        ASSERT_HR(S_OK, ::VcAdvanceClock(1));
        unsigned int next = 0xdeadbeef;
        EXPECT_HR(S_OK, m_api->GetNextPacketSize(&next));
        EXPECT_EQ(1600u, next) << "the size of the whole packet, in client frames";

        unsigned char* data = nullptr;
        unsigned int frames = 0xdeadbeef;
        ASSERT_HR(S_OK, m_api->GetBuffer(&data, &frames));
        ASSERT_EQ(800u, frames) << "clamped to the largest count";
        ASSERT_NE(nullptr, data);
        const float* samples = reinterpret_cast<const float*>(data);
        EXPECT_TRUE(std::equal(samples, samples + 800, speech.begin() + packet * 800))
            << "the speech goes on where the last packet ended";

        // The virtual capture client refuses any partial release, so S_OK
        // means that all 4800 frames went back.
        EXPECT_HR(S_OK, m_api->ReleaseBuffer(frames));
        const VcAudioClientState state = ClientState();
        EXPECT_EQ(packet + 1, state.nPacketsReleased);
        EXPECT_EQ(0u, state.nQueuedPackets);
        EXPECT_EQ(0u, state.nOverruns);
        EXPECT_HR(S_OK, m_api->GetNextPacketSize(&next));
        EXPECT_EQ(0u, next) << "nothing of the packet is left behind";
        EXPECT_HR(AUDCLNT_S_BUFFER_EMPTY, m_api->GetBuffer(&data, &frames));
        EXPECT_EQ(0u, frames);
        EXPECT_HR(S_OK, m_api->ReleaseBuffer(0));
    }
    VcApoRecord r{};
    ASSERT_HR(S_OK, ::VcGetApoRecord(::VcApoRecordCount() - 1, &r));
    EXPECT_EQ(800u, r.Output.u32MaxFrameCount);
    EXPECT_EQ(1600u, r.nFramesWritten) << "two packets of 800 frames, and none for the empty ones";
    EXPECT_EQ(1600u, r.nSpeechFrames);
    EXPECT_EQ(800u, ::VcBufferedSpeechFrames(kStreamEndpoint));
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

// The endpoint reports a mix format without a sample rate: Open refuses it
// before it hands anything out, leaves the stream closed and holds nothing of
// the virtual codec, and a later open on the described format works.
TEST_F(StreamMethodsTest, OpenRefusesAMixFormatWithoutSampleRate)
{
    Create(StreamMachine{.rate = 48000, .bufferFrames = 24000});
    const LONG liveBeforeOpen = ::VcLiveObjects();
    WAVEFORMATEXTENSIBLE mix{};
    mix.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 0, 0, 8, 32, 22};
    mix.Samples.wValidBitsPerSample = 32;
    mix.SubFormat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    ASSERT_HR(S_OK, ::VcSetMixFormat(kStreamEndpoint, &mix.Format));

    OrvWaveFormatEx* format = reinterpret_cast<OrvWaveFormatEx*>(0x1234);
    unsigned int maxFrames = 0xdeadbeef;
    EXPECT_HR(AUDCLNT_E_UNSUPPORTED_FORMAT, m_api->OpenBufferedSpeechStream(m_hEvent, &format, &maxFrames));
    EXPECT_EQ(reinterpret_cast<OrvWaveFormatEx*>(0x1234), format) << "no format block was handed out";
    EXPECT_EQ(0xdeadbeefu, maxFrames);
    EXPECT_EQ(1u, ::VcCountCalls("IAudioClient", "GetMixFormat"));
    EXPECT_EQ(0u, ::VcCountCalls("IAudioClient", "Initialize")) << "the audio client was not run on it";

    // Closed: the packet methods find nothing to use.
    unsigned char* data = reinterpret_cast<unsigned char*>(0x1234);
    unsigned int frames = 0xdeadbeef;
    EXPECT_HR(E_FAIL, m_api->GetBuffer(&data, &frames));
    EXPECT_EQ(reinterpret_cast<unsigned char*>(0x1234), data);
    EXPECT_EQ(0xdeadbeefu, frames);
    unsigned int next = 0xdeadbeef;
    EXPECT_HR(E_FAIL, m_api->GetNextPacketSize(&next));
    EXPECT_EQ(0xdeadbeefu, next);
    EXPECT_HR(E_FAIL, m_api->ReleaseBuffer(0));
    EXPECT_EQ(liveBeforeOpen, ::VcLiveObjects()) << "the failed open keeps nothing of the virtual codec";
    VcApoRecord r{};
    ASSERT_HR(S_OK, ::VcGetApoRecord(::VcApoRecordCount() - 1, &r));
    EXPECT_FALSE(r.fAlive);
    EXPECT_EQ(0u, r.nLockCalls);

    ASSERT_HR(S_OK, ::VcSetMixFormat(kStreamEndpoint, nullptr));
    ASSERT_HR(S_OK, Open());
    EXPECT_EQ(8000u, m_nMaxFrames);
    EXPECT_TRUE(ClientState().fStarted);
    EXPECT_HR(AUDCLNT_S_BUFFER_EMPTY, m_api->GetBuffer(&data, &frames));
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
    EXPECT_EQ(liveBeforeOpen, ::VcLiveObjects());
}

// The connection buffers are sized by the audio client's buffer: a size that
// no real buffer has (0xFFFFFFFF frames would make two 5.7 GB buffers) is
// refused before anything is allocated, while every real size up to ten
// seconds of the mix format keeps working. The refused open hands out
// nothing, keeps nothing of the virtual codec and leaves the stream closed.
TEST_F(StreamMethodsTest, OpenRefusesABufferThatNoAudioEngineHas)
{
    struct Row
    {
        const char* name;
        StreamMachine machine;
        HRESULT expected;
        UINT32 expectedMax;
    };
    const Row rows[] = {
        {"500 ms at 48 kHz", {.rate = 48000, .bufferFrames = 24000}, S_OK, 8000},
        {"10 s at 48 kHz, the longest accepted", {.rate = 48000, .bufferFrames = 480000}, S_OK, 160000},
        {"one frame more", {.rate = 48000, .bufferFrames = 480001}, AUDCLNT_E_BUFFER_SIZE_ERROR, 0},
        {"100 s at 48 kHz", {.rate = 48000, .bufferFrames = 4800000}, AUDCLNT_E_BUFFER_SIZE_ERROR, 0},
        {"0xFFFFFFFF frames at 48 kHz", {.rate = 48000, .bufferFrames = 0xFFFFFFFFu}, AUDCLNT_E_BUFFER_SIZE_ERROR, 0},
        {"10 s at 8 kHz", {.rate = 8000, .channels = 1, .bufferFrames = 80000, .packetFrames = 80}, S_OK, 160000},
        {"0xFFFFFFFF frames at 8 kHz", {.rate = 8000, .channels = 1, .bufferFrames = 0xFFFFFFFFu, .packetFrames = 80},
         AUDCLNT_E_BUFFER_SIZE_ERROR, 0},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        Create(row.machine);
        const LONG liveBeforeOpen = ::VcLiveObjects();
        OrvWaveFormatEx* format = nullptr;
        unsigned int maxFrames = 0xdeadbeef;
        EXPECT_HR(row.expected, m_api->OpenBufferedSpeechStream(m_hEvent, &format, &maxFrames));
        if (SUCCEEDED(row.expected))
        {
            EXPECT_EQ(row.expectedMax, maxFrames);
            VcApoRecord r{};
            ASSERT_HR(S_OK, ::VcGetApoRecord(::VcApoRecordCount() - 1, &r));
            EXPECT_EQ(row.expectedMax, r.Output.u32MaxFrameCount);
            ::CoTaskMemFree(format);
        }
        else
        {
            EXPECT_EQ(nullptr, format) << "a format block was left for the client";
            EXPECT_EQ(0xdeadbeefu, maxFrames);
            EXPECT_EQ(0u, ::VcCountCalls("IAudioCaptureClient", "*"));
            EXPECT_EQ(liveBeforeOpen, ::VcLiveObjects()) << "the refused open keeps nothing of the virtual codec";
            unsigned char* data = nullptr;
            unsigned int frames = 0;
            EXPECT_HR(E_FAIL, m_api->GetBuffer(&data, &frames));
        }
        EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
        m_api.Reset();
        EXPECT_EQ(m_liveBefore, ::VcLiveObjects());
    }
}

// A client frees the format block of an open and keeps the variable; the next
// open gets the same address from the allocator and then fails after handing
// the block out. The client must get null and no block, as after any failed
// open: the stream frees the block it wrote, whatever the variable held on
// entry.
TEST_F(StreamMethodsTest, AFailedOpenTakesBackItsBlockAtTheAddressOfAnEarlierOne)
{
    Create(StreamMachine{});
    ASSERT_HR(S_OK, Open()); // the first open of the process makes allocations of its own
    ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());
    alignas(16) static BYTE reused[64];
    {
        orv::test::MallocSpy spy;
        ASSERT_HR(S_OK, spy.RegisterResult());
        // Which allocation of an open hands out the format block.
        spy.Record(true);
        ASSERT_HR(S_OK, Open());
        spy.Record(false);
        const auto& calls = spy.Calls();
        const auto found = std::find_if(calls.rbegin(), calls.rend(),
                                        [&](const orv::test::MallocSpy::Call& c) { return c.block == m_pFormat; });
        ASSERT_NE(calls.rend(), found);
        const LONG step = static_cast<LONG>(calls.rend() - found);
        ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());
        ::CoTaskMemFree(m_pFormat);
        m_pFormat = nullptr;

        // An open whose block is at `reused`, freed by the client, the variable kept.
        spy.Relocate(spy.Count() + step, reused);
        ASSERT_HR(S_OK, m_api->OpenBufferedSpeechStream(m_hEvent, &m_pFormat, &m_nMaxFrames));
        ASSERT_EQ(static_cast<void*>(reused), m_pFormat);
        ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());
        ::CoTaskMemFree(m_pFormat);
        ASSERT_FALSE(spy.RelocatedBlockLive());

        // The next open gets the same address and fails after step 9.
        spy.Relocate(spy.Count() + step, reused);
        ASSERT_HR(S_OK, ::VcInjectFault("IAudioClient", "Initialize", 1, AUDCLNT_E_ENDPOINT_CREATE_FAILED));
        EXPECT_HR(AUDCLNT_E_ENDPOINT_CREATE_FAILED,
                  m_api->OpenBufferedSpeechStream(m_hEvent, &m_pFormat, &m_nMaxFrames));
        EXPECT_EQ(nullptr, m_pFormat);
        EXPECT_FALSE(spy.RelocatedBlockLive()) << "the failed open left its format block allocated";
        if (spy.RelocatedBlockLive())
            ::CoTaskMemFree(reused); // before the spy goes
        m_pFormat = nullptr;
    }
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

TEST_F(StreamMethodsTest, SecondOpenFails)
{
    Create(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0xdeadbeef;
    EXPECT_HR(E_FAIL, m_api->OpenBufferedSpeechStream(m_hEvent, &format, &maxFrames));
    EXPECT_EQ(nullptr, format);
    EXPECT_EQ(0xdeadbeefu, maxFrames);
    EXPECT_TRUE(ClientState().fStarted);
}

TEST_F(StreamMethodsTest, OpenBeforeAnyKeywordEndpointIsInvalid)
{
    Create(StreamMachine{.withDetector = false});
    EXPECT_HR(E_INVALIDARG, Open());
    EXPECT_EQ(nullptr, m_pFormat);
    unsigned char* data = nullptr;
    unsigned int frames = 0;
    // The stream stayed closed.
    EXPECT_HR(E_FAIL, m_api->GetBuffer(&data, &frames));
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
    EXPECT_EQ(0u, ::VcApoRecordCount());
}

TEST_F(StreamMethodsTest, CloseOfANeverOpenedStreamSucceeds)
{
    Create(StreamMachine{});
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

// Another thread holds the object lock (its open is blocked inside the audio
// client) for longer than the lock's 3000 ms: open, close and GetEndpointID
// give E_FAIL, and the stream is untouched.
TEST_F(StreamMethodsTest, ObjectLockTimeOutGivesFail)
{
    Create(StreamMachine{});
    ASSERT_HR(S_OK, ::VcBlockCalls("IAudioClient", "Start"));
    HRESULT hrBlockedOpen = E_UNEXPECTED;
    std::thread holder([&] {
        orv::test::ComScope com;
        hrBlockedOpen = Open();
    });
    const HRESULT hrBlocked = ::VcWaitUntilBlocked("IAudioClient", "Start", 10000);
    if (FAILED(hrBlocked))
    {
        ::VcUnblockCalls("IAudioClient", "Start");
        holder.join();
        FAIL() << "the open never reached IAudioClient::Start: " << orv::test::Hex(hrBlocked) << ", open "
               << orv::test::Hex(hrBlockedOpen);
    }

    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0xdeadbeef;
    EXPECT_HR(E_FAIL, m_api->OpenBufferedSpeechStream(m_hEvent, &format, &maxFrames));
    EXPECT_EQ(nullptr, format);
    EXPECT_HR(E_FAIL, m_api->CloseBufferedSpeechStream());
    unsigned short* id = reinterpret_cast<unsigned short*>(0x1234);
    EXPECT_HR(E_FAIL, m_api->GetEndpointID(&id));
    EXPECT_EQ(reinterpret_cast<unsigned short*>(0x1234), id);

    ASSERT_HR(S_OK, ::VcUnblockCalls("IAudioClient", "Start"));
    holder.join();
    // The open that held the lock was not disturbed.
    EXPECT_HR(S_OK, hrBlockedOpen);
    EXPECT_TRUE(ClientState().fStarted);
    EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
}

TEST_F(StreamMethodsTest, GetEndpointIdGivesANewCopyEachCall)
{
    Create(StreamMachine{});
    unsigned short* first = nullptr;
    unsigned short* second = nullptr;
    ASSERT_HR(S_OK, m_api->GetEndpointID(&first));
    ASSERT_HR(S_OK, m_api->GetEndpointID(&second));
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_STREQ(kStreamEndpoint, reinterpret_cast<wchar_t*>(first));
    EXPECT_STREQ(kStreamEndpoint, reinterpret_cast<wchar_t*>(second));
    ::CoTaskMemFree(first);
    ::CoTaskMemFree(second);
    EXPECT_HR(E_INVALIDARG, m_api->GetEndpointID(nullptr));
}

TEST_F(StreamMethodsTest, GetEndpointIdWithoutDetector)
{
    Create(StreamMachine{.withDetector = false});
    unsigned short* id = reinterpret_cast<unsigned short*>(0x1234);
    EXPECT_HR(kNotFound, m_api->GetEndpointID(&id));
    EXPECT_EQ(reinterpret_cast<unsigned short*>(0x1234), id) << "a failure wrote the out-pointer";
}

// The client goes away without closing: releasing the object closes the
// stream, and nothing of the virtual codec stays referenced.
TEST_F(StreamMethodsTest, ReleasingTheObjectClosesAnOpenStream)
{
    Create(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    ASSERT_HR(S_OK, ::VcAdvanceClock(1));
    unsigned char* data = nullptr;
    unsigned int frames = 0;
    ASSERT_HR(S_OK, m_api->GetBuffer(&data, &frames));
    m_api.Reset();
    EXPECT_FALSE(ClientState().fStarted);
    VcApoRecord r{};
    ASSERT_HR(S_OK, ::VcGetApoRecord(::VcApoRecordCount() - 1, &r));
    EXPECT_EQ(1u, r.nUnlockCalls);
    EXPECT_FALSE(r.fAlive);
    EXPECT_EQ(m_liveBefore, ::VcLiveObjects());
}

namespace {

// The calls of the stream's platform objects logged since the last clear, as
// "Interface::Method".
std::vector<std::string> StreamObjectCalls()
{
    const std::vector<std::string> ofInterest = {"IAudioClient", "IAudioCaptureClient", "IAudioProcessingObject",
                                                 "IAudioProcessingObjectConfiguration", "IPropertyStore"};
    std::vector<std::string> calls;
    for (UINT32 i = 0; i < ::VcCallCount(); ++i)
    {
        VcCall call{};
        EXPECT_HR(S_OK, ::VcGetCall(i, &call));
        if (std::find(ofInterest.begin(), ofInterest.end(), call.pszInterface) != ofInterest.end())
            calls.push_back(std::string(call.pszInterface) + "::" + call.pszMethod);
    }
    return calls;
}

} // namespace

// Close stops the audio client while it still holds it, then lets go of the
// audio client and its capture service, unlocks the APO and releases its
// three interfaces, and last the endpoint's property store (which the APO
// held as well, and gave back when it went).
TEST_F(StreamMethodsTest, CloseStopsTheClientThenReleasesInOrder)
{
    Create(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    ::VcClearLogs();
    ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());
    const std::vector<std::string> expected = {
        "IAudioClient::Stop",
        "IAudioClient::Release",
        "IAudioCaptureClient::Release",
        "IAudioProcessingObjectConfiguration::UnlockForProcess",
        "IAudioProcessingObject::Release",
        "IAudioProcessingObject::Release",
        "IAudioProcessingObject::Release",
        "IPropertyStore::Release",
        "IPropertyStore::Release",
    };
    EXPECT_EQ(expected, StreamObjectCalls());
}

// Each allocation of Open that can be named fails alone: the open answers
// E_OUTOFMEMORY, not just some failure, and hands out no format block. The
// allocations are found by the blocks of a successful open: the effects
// property store and the device collection that the APO was given, the format
// block, and the two connection buffers that APOProcess saw.
TEST_F(StreamMethodsTest, EachNamedAllocationOfOpenFailsWithOutOfMemory)
{
    Create(StreamMachine{});
    // What COM and the platform set up once per process is done before.
    ASSERT_HR(S_OK, Open());
    ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());

    orv::test::MallocSpy spy;
    ASSERT_HR(S_OK, spy.RegisterResult());
    spy.Record(true);
    ASSERT_HR(S_OK, Open());
    const std::vector<orv::test::MallocSpy::Call> reference = spy.Calls();
    ASSERT_HR(S_OK, ::VcAdvanceClock(1));
    unsigned char* data = nullptr;
    unsigned int frames = 0;
    ASSERT_HR(S_OK, m_api->GetBuffer(&data, &frames));
    ASSERT_HR(S_OK, m_api->ReleaseBuffer(frames));
    VcApoRecord apo{};
    ASSERT_HR(S_OK, ::VcGetApoRecord(::VcApoRecordCount() - 1, &apo));
    ASSERT_HR(S_OK, m_api->CloseBufferedSpeechStream());

    struct Named
    {
        const char* what;
        const void* block;
    };
    const Named named[] = {
        {"effects property store", reinterpret_cast<const void*>(apo.pSystemEffectsProperties)},
        {"device collection", reinterpret_cast<const void*>(apo.pDeviceCollection)},
        {"format block", m_pFormat},
        {"input connection buffer", reinterpret_cast<const void*>(apo.pLastInputBuffer)},
        {"output connection buffer", reinterpret_cast<const void*>(apo.pLastOutputBuffer)},
    };
    for (const Named& n : named)
    {
        SCOPED_TRACE(n.what);
        // The last allocation at that address: the block lived on to the end
        // of the open, so no later one can have reused it.
        const auto found = std::find_if(reference.rbegin(), reference.rend(),
                                        [&](const orv::test::MallocSpy::Call& c) { return c.block == n.block; });
        ASSERT_NE(reference.rend(), found) << "not allocated from task memory by the open";
        const size_t index = static_cast<size_t>(reference.rend() - found) - 1;

        const size_t start = spy.Calls().size();
        spy.FailNth(static_cast<LONG>(index + 1));
        const HRESULT hr = Open();
        const bool failed = spy.Failed();
        spy.FailNth(0);
        EXPECT_TRUE(failed);
        EXPECT_HR(E_OUTOFMEMORY, hr);
        EXPECT_EQ(nullptr, m_pFormat);
        // The same allocations up to the failed one: it was the one meant.
        ASSERT_GE(spy.Calls().size(), start + index + 1);
        for (size_t i = 0; i <= index; ++i)
            EXPECT_EQ(reference[i].cb, spy.Calls()[start + i].cb) << "allocation " << i;
        EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
    }
    // Everything allocated under the spy goes before the spy does.
    ::CoTaskMemFree(m_pFormat);
    m_pFormat = nullptr;
}

// ---- topologies that the device collection's walk must survive ---------------------

namespace {

using nlohmann::json;

// The stream machine with `parts` and `links` put between the filter's bridge
// pin and its engine node ("in" and "out" name where the shape begins and
// ends), and without the engine's descriptor: both Software_IO connectors are
// then of kind 1, so that no walk stops early, and the last one met (the
// keyword pin, connector 1 of device 1) is the one the APO is told of.
std::string ShapedMachine(const json& parts, const json& links)
{
    json machine = json::parse(orv::test::StreamMachineJson(StreamMachine{}));
    json& filter = machine["devices"][0];
    filter.erase("audioEngines");
    for (const auto& part : parts)
        filter["parts"].push_back(part);
    json kept = json::array({json::array({"bridge", "in"}), json::array({"out", "engine"})});
    for (const auto& link : filter["links"])
        if (link != json::array({"bridge", "engine"}))
            kept.push_back(link);
    for (const auto& link : links)
        kept.push_back(link);
    filter["links"] = kept;
    return machine.dump();
}

json Node(const std::string& key, int index)
{
    // Subunits of the shape get local ids of their own, clear of the filter's.
    return {{"key", key}, {"kind", "subunit"}, {"localId", 0x40000000 + index}};
}

} // namespace

// Opens the stream on the shaped machine: the open succeeds, the APO is told
// the connector of the plain topology, and the open's walk classified each
// part of the machine at most once (GetPartType is the first call of a part's
// classification), so that its platform calls grow with the parts and not
// with the paths through them.
class ShapedTopologyTest : public StreamMethodsTest
{
protected:
    void OpenOn(const std::string& machine)
    {
        ASSERT_EQ(S_OK, ::VcLoadMachine(machine.c_str())) << ::VcLastError();
        ASSERT_HR(S_OK, ::VcSetClockMode(VcClockStepped));
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(m_api.ReleaseAndGetAddressOf())));
        long fSupported = 0;
        ASSERT_HR(S_OK, m_api->IsKwsSupported(&fSupported));
        ASSERT_EQ(1, fSupported);
        ::VcClearApoRecords();
        ::VcClearLogs();
        ASSERT_HR(S_OK, Open());
        // The parts of the machine: every device's, and each endpoint's own connector.
        const json described = json::parse(machine);
        UINT32 parts = static_cast<UINT32>(described["endpoints"].size());
        for (const auto& device : described["devices"])
            parts += static_cast<UINT32>(device["parts"].size());
        EXPECT_LE(::VcCountCalls("IPart", "GetPartType"), parts) << "a part was classified more than once";
        // Each part's neighbour lists read once, and a Software_IO connector's
        // incoming parts once more, for the engine before it.
        EXPECT_LE(::VcCountCalls("IPartsList", "GetPart"), 2 * parts) << "the walk read a list more than once";
        ASSERT_EQ(1u, ::VcApoRecordCount());
        VcApoRecord r{};
        ASSERT_HR(S_OK, ::VcGetApoRecord(0, &r));
        EXPECT_EQ(1u, r.nSoftwareIoDevice);
        EXPECT_EQ(1u, r.nSoftwareIoConnector);
        EXPECT_EQ(2u, r.nDevices);
        EXPECT_HR(S_OK, m_api->CloseBufferedSpeechStream());
        m_api.Reset();
    }
};

TEST_F(ShapedTopologyTest, PlainTopology)
{
    OpenOn(ShapedMachine(json::array({Node("in", 0), Node("out", 1)}), json::array({json::array({"in", "out"})})));
}

// 24 diamonds in a row: 2^24 paths from the bridge to the engine, for a walk
// that walks each path.
TEST_F(ShapedTopologyTest, ADiamondChainOfDepthTwentyFour)
{
    json parts = json::array({Node("in", 0)});
    json links = json::array();
    std::string join = "in";
    for (int level = 0; level < 24; ++level) {
        const std::string n = std::to_string(level);
        parts.push_back(Node("l" + n, 3 * level + 1));
        parts.push_back(Node("r" + n, 3 * level + 2));
        parts.push_back(Node(level == 23 ? "out" : "j" + n, 3 * level + 3));
        for (const std::string& side : {"l" + n, "r" + n}) {
            links.push_back(json::array({join, side}));
            links.push_back(json::array({side, level == 23 ? "out" : "j" + n}));
        }
        join = "j" + n;
    }
    OpenOn(ShapedMachine(parts, links));
}

// 100,000 subunits in a row: far deeper than a thread's stack would hold a
// recursive walk.
TEST_F(ShapedTopologyTest, AChainOfAHundredThousandParts)
{
    constexpr int kLength = 100000;
    json parts = json::array();
    json links = json::array();
    for (int i = 0; i < kLength; ++i) {
        parts.push_back(Node(i == 0 ? "in" : i == kLength - 1 ? "out" : "c" + std::to_string(i), i));
        if (i > 0)
            links.push_back(json::array({parts[i - 1]["key"], parts[i]["key"]}));
    }
    OpenOn(ShapedMachine(parts, links));
    ::VcClearLogs();
}

// A subunit whose neighbour list claims 2^32 - 1 parts while it holds one,
// which leads nowhere: both walks end that list at its real end and go on with
// the bridge's next part, as on the honest list.
TEST_F(ShapedTopologyTest, ANeighbourListThatClaimsMoreThanItHolds)
{
    json parts = json::array({Node("in", 0), Node("dead-end", 1), Node("out", 2)});
    parts[0]["listCount"] = 0xFFFFFFFFu;
    OpenOn(ShapedMachine(parts, json::array({json::array({"in", "dead-end"}), json::array({"bridge", "out"})})));
}
