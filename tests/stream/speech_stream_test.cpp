// CSpeechStream on an endpoint of the virtual codec: what Open asks of the
// audio client and the speech APO, the packet path, the frame conversion,
// failures of every step, and that a closed or destroyed stream holds nothing.
#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>

#include <wrl/client.h>

#include <cstring>
#include <memory>
#include <vector>

#include "support/malloc_spy.h"
#include "platform/components.h"
#include "stream/speech_stream_impl.h"
#include "stream_machine.h"

using orv::test::kStreamEndpoint;
using orv::test::StreamMachine;

namespace {

// The stream under test, with its data-ready event and the blocks it handed out.
class SpeechStreamTest : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        VirtualCodecFixture::SetUp();
        m_hEvent = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_NE(nullptr, m_hEvent);
        CSpeechStream* stream = nullptr;
        ASSERT_HR(S_OK, CreateSpeechStream(&stream));
        m_stream.reset(static_cast<COrvSpeechStream*>(stream));
    }
    void TearDown() override
    {
        m_stream.reset();
        ::CoTaskMemFree(m_pFormat);
        ::CloseHandle(m_hEvent);
        VirtualCodecFixture::TearDown();
    }
    HRESULT Open()
    {
        ::CoTaskMemFree(m_pFormat);
        m_pFormat = nullptr;
        m_nMaxFrames = 0xdeadbeef;
        return m_stream->Open(kStreamEndpoint, m_hEvent, &m_pFormat, &m_nMaxFrames);
    }
    // Nothing of a failed or closed open is left for GetBuffer to touch.
    void ExpectNothingHeld()
    {
        COrvSpeechStream& s = *m_stream;
        EXPECT_EQ(FALSE, s.m_fOpen);
        EXPECT_EQ(nullptr, s.m_pAudioClient.Get());
        EXPECT_EQ(nullptr, s.m_pCaptureClient.Get());
        EXPECT_EQ(nullptr, s.m_pMixFormat.get());
        EXPECT_EQ(nullptr, s.m_pApo.Get());
        EXPECT_EQ(nullptr, s.m_pApoConfig.Get());
        EXPECT_EQ(nullptr, s.m_pApoRT.Get());
        EXPECT_EQ(nullptr, s.m_pEndpointProperties.Get());
        EXPECT_EQ(nullptr, s.m_pFxProperties.Get());
        EXPECT_EQ(nullptr, s.m_pDeviceCollection.Get());
        EXPECT_EQ(nullptr, s.m_pInputBuffer.get());
        EXPECT_EQ(nullptr, s.m_pOutputBuffer.get());
        BYTE* data = nullptr;
        UINT32 frames = 0;
        EXPECT_HR(E_FAIL, s.GetBuffer(&data, &frames));
        EXPECT_HR(E_FAIL, s.ReleaseBuffer(0));
        EXPECT_HR(E_FAIL, s.GetNextPacketSize(&frames));
    }
    VcApoRecord LastApoRecord()
    {
        VcApoRecord record{};
        const UINT32 n = ::VcApoRecordCount();
        EXPECT_GT(n, 0u);
        if (n)
            EXPECT_HR(S_OK, ::VcGetApoRecord(n - 1, &record));
        return record;
    }
    VcAudioClientState ClientState()
    {
        VcAudioClientState state{};
        EXPECT_HR(S_OK, ::VcGetAudioClientState(kStreamEndpoint, &state));
        return state;
    }

    HANDLE m_hEvent = nullptr;
    std::unique_ptr<COrvSpeechStream> m_stream;
    WAVEFORMATEX* m_pFormat = nullptr;
    UINT32 m_nMaxFrames = 0;
};

SIZE_T TaskMemSize(void* p)
{
    Microsoft::WRL::ComPtr<IMalloc> malloc;
    EXPECT_HR(S_OK, ::CoGetMalloc(1, malloc.GetAddressOf()));
    return malloc->GetSize(p);
}

} // namespace

TEST_F(SpeechStreamTest, OpenAt48kHzGivesEightThousandFramesAndThirtyTwoKilobyteBuffers)
{
    Load(StreamMachine{.rate = 48000, .bufferFrames = 24000});
    ASSERT_HR(S_OK, Open());
    EXPECT_EQ(8000u, m_nMaxFrames);
    EXPECT_EQ(8000u, m_stream->m_nMaxFrames);
    EXPECT_EQ(24000u, m_stream->m_nBufferFrames);
    ASSERT_NE(nullptr, m_stream->m_pInputBuffer.get());
    ASSERT_NE(nullptr, m_stream->m_pOutputBuffer.get());
    EXPECT_EQ(32000u, TaskMemSize(m_stream->m_pInputBuffer.get()));
    EXPECT_EQ(32000u, TaskMemSize(m_stream->m_pOutputBuffer.get()));
    const std::vector<BYTE> zeros(32000, 0);
    EXPECT_EQ(0, std::memcmp(zeros.data(), m_stream->m_pInputBuffer.get(), zeros.size()))
        << "the APO's input buffer starts silent";

    // The format block: the 40 bytes of the client format, in task memory.
    ASSERT_NE(nullptr, m_pFormat);
    EXPECT_EQ(40u, TaskMemSize(m_pFormat));
    const WAVEFORMATEXTENSIBLE expected = orv::stream::ClientFormat();
    EXPECT_EQ(0, std::memcmp(&expected, m_pFormat, 40));
    EXPECT_EQ(16000u, m_pFormat->nSamplesPerSec);
    EXPECT_EQ(1, m_pFormat->nChannels);
    EXPECT_EQ(0u, reinterpret_cast<WAVEFORMATEXTENSIBLE*>(m_pFormat)->dwChannelMask);
}

TEST_F(SpeechStreamTest, OpenDrivesTheAudioClientInSharedEventMode)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    const VcAudioClientState state = ClientState();
    EXPECT_TRUE(state.fInitialized);
    EXPECT_TRUE(state.fStarted);
    EXPECT_TRUE(state.fEventHandleSet);
    EXPECT_EQ(AUDCLNT_SHAREMODE_SHARED, state.ShareMode);
    EXPECT_EQ(static_cast<DWORD>(AUDCLNT_STREAMFLAGS_EVENTCALLBACK), state.StreamFlags);
    EXPECT_EQ(5000000, state.hnsBufferDuration);
    EXPECT_EQ(0, state.hnsPeriodicity);
    ASSERT_TRUE(state.fClientPropertiesSet);
    EXPECT_EQ(16u, state.ClientProperties.cbSize);
    EXPECT_EQ(FALSE, state.ClientProperties.bIsOffload);
    EXPECT_EQ(AudioCategory_Other, state.ClientProperties.eCategory);
    EXPECT_EQ(AUDCLNT_STREAMOPTIONS_RAW, state.ClientProperties.Options);
    EXPECT_EQ(1, m_stream->m_fOpen);
    EXPECT_EQ(0u, m_stream->m_nPacketFrames);
}

TEST_F(SpeechStreamTest, ApoInitializeRecord)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    const VcApoRecord r = LastApoRecord();
    EXPECT_EQ(1u, r.nInitializeCalls);
    EXPECT_HR(S_OK, r.hrInitialize);
    EXPECT_EQ(88u, r.cbInitData);
    EXPECT_EQ(56u, r.cbInitRecord);
    EXPECT_EQ(CLSID_SpeechApo, r.InitClsid);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(m_stream->m_pEndpointProperties.Get()), r.pEndpointProperties);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(static_cast<IPropertyStore*>(m_stream->m_pFxProperties.Get())),
              r.pSystemEffectsProperties);
    EXPECT_EQ(0u, r.pReserved);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(static_cast<IMMDeviceCollection*>(m_stream->m_pDeviceCollection.Get())),
              r.pDeviceCollection);
    // Device 1 (the filter) holds the Software_IO connector, its connector 2
    // (bridge, kwd, swio), which the audio engine names as its offload pin.
    EXPECT_EQ(1u, r.nSoftwareIoDevice);
    EXPECT_EQ(2u, r.nSoftwareIoConnector);
    EXPECT_EQ(1u, m_stream->m_nSoftwareIoDevice);
    EXPECT_EQ(2u, m_stream->m_nSoftwareIoConnector);
    EXPECT_EQ(AUDIO_SIGNALPROCESSINGMODE_DEFAULT, r.AudioProcessingMode);
    EXPECT_EQ(FALSE, r.fDiscoveryOnly);
}

TEST_F(SpeechStreamTest, ApoLockForProcessDescriptors)
{
    Load(StreamMachine{.rate = 48000, .bufferFrames = 24000});
    ASSERT_HR(S_OK, Open());
    const VcApoRecord r = LastApoRecord();
    EXPECT_EQ(1u, r.nLockCalls);
    EXPECT_HR(S_OK, r.hrLock);
    EXPECT_EQ(1u, r.nInputConnections);
    EXPECT_EQ(1u, r.nOutputConnections);
    for (const VcApoConnection* c : {&r.Input, &r.Output})
    {
        SCOPED_TRACE(c == &r.Input ? "input" : "output");
        EXPECT_EQ(static_cast<UINT32>(APO_CONNECTION_BUFFER_TYPE_EXTERNAL), c->Type);
        EXPECT_EQ(0u, c->pBuffer);
        EXPECT_EQ(8000u, c->u32MaxFrameCount);
        EXPECT_NE(0u, c->pFormat);
        EXPECT_EQ(0x41434453u, c->u32Signature);
        EXPECT_EQ(0, std::memcmp(&c->u32Signature, "SDCA", 4));
    }
    EXPECT_EQ(r.Input.pFormat, r.Output.pFormat) << "both connections carry the one media type";
}

// What the APO saw when it called the media type it was locked with.
TEST_F(SpeechStreamTest, ApoObservesTheMediaType)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    const VcApoRecord r = LastApoRecord();
    EXPECT_HR(S_OK, r.hrIsEqual);
    EXPECT_EQ(0xEu, r.IsEqualFlags);
    EXPECT_HR(S_OK, r.hrIsCompressed);
    EXPECT_EQ(FALSE, r.fCompressed);
    EXPECT_HR(S_OK, r.hrUncompressed);
    const GUID kFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
    EXPECT_EQ(kFloat, r.FormatType);
    EXPECT_EQ(1u, r.SamplesPerFrame);
    EXPECT_EQ(4u, r.BytesPerSampleContainer);
    EXPECT_EQ(32u, r.ValidBitsPerSample);
    EXPECT_EQ(16000.0f, r.FramesPerSecond);
    EXPECT_EQ(0u, r.ChannelMask);
    EXPECT_EQ(40u, r.cbAudioFormat);
    const WAVEFORMATEXTENSIBLE expected = orv::stream::ClientFormat();
    EXPECT_EQ(0, std::memcmp(&expected, r.AudioFormat, 40));
}

// What the APO saw of the stores and the collection during Initialize.
TEST_F(SpeechStreamTest, ApoObservesTheStoresAndTheCollection)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    const VcApoRecord r = LastApoRecord();
    EXPECT_HR(S_OK, r.hrEndpointFormFactor);
    EXPECT_EQ(4u, r.EndpointFormFactor) << "the endpoint's own store, opened for reading";
    EXPECT_HR(S_OK, r.hrFxSetValue);
    EXPECT_HR(S_OK, r.hrFxGetValue);
    EXPECT_NE(0u, r.FxValueRead) << "the effects store forwards to the endpoint property service";
    PROPVARIANT value;
    ::PropVariantInit(&value);
    EXPECT_HR(S_OK, ::VcReadEndpointProperty(kStreamEndpoint, 1, &VC_APO_PKEY_STATE, &value));
    EXPECT_EQ(VT_UI4, value.vt);
    EXPECT_EQ(r.FxValueRead, value.ulVal);
    ::PropVariantClear(&value);

    EXPECT_HR(S_OK, r.hrDeviceCount);
    ASSERT_EQ(2u, r.nDevices);
    EXPECT_HR(S_OK, r.hrItem[0]);
    EXPECT_STREQ(kStreamEndpoint, r.DeviceId[0]);
    EXPECT_HR(S_OK, r.hrItem[1]);
    EXPECT_STREQ(L"{2}.\\\\?\\hdaudio#func_01&ven_orv#stream_filter", r.DeviceId[1]);
}

TEST_F(SpeechStreamTest, SecondOpenFailsAndLeavesTheStreamOpen)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    IAudioClient* client = m_stream->m_pAudioClient.Get();
    BYTE* output = m_stream->m_pOutputBuffer.get();
    WAVEFORMATEX* format = reinterpret_cast<WAVEFORMATEX*>(0x1234);
    UINT32 maxFrames = 0xdeadbeef;
    EXPECT_HR(E_FAIL, m_stream->Open(kStreamEndpoint, m_hEvent, &format, &maxFrames));
    EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(0x1234), format);
    EXPECT_EQ(0xdeadbeefu, maxFrames);
    EXPECT_EQ(client, m_stream->m_pAudioClient.Get());
    EXPECT_EQ(output, m_stream->m_pOutputBuffer.get());
    EXPECT_TRUE(ClientState().fStarted);
    EXPECT_EQ(1u, ::VcApoRecordCount());
}

TEST_F(SpeechStreamTest, PacketPathThroughTheApo)
{
    Load(StreamMachine{.rate = 48000, .packetFrames = 480});
    ASSERT_HR(S_OK, Open());
    ASSERT_HR(S_OK, ::VcAdvanceClock(1));
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_hEvent, 0)) << "the engine signals the client's event";

    UINT32 next = 0xdeadbeef;
    EXPECT_HR(S_OK, m_stream->GetNextPacketSize(&next));
    EXPECT_EQ(160u, next);

    BYTE* data = nullptr;
    UINT32 frames = 0xdeadbeef;
    EXPECT_HR(S_OK, m_stream->GetBuffer(&data, &frames));
    EXPECT_EQ(m_stream->m_pOutputBuffer.get(), data);
    EXPECT_EQ(160u, frames);
    EXPECT_EQ(480u, m_stream->m_nPacketFrames);
    const VcApoRecord r = LastApoRecord();
    EXPECT_EQ(1u, r.nProcessCalls);
    EXPECT_EQ(0u, r.nProcessRefused);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(m_stream->m_pInputBuffer.get()), r.pLastInputBuffer);
    EXPECT_EQ(reinterpret_cast<UINT_PTR>(m_stream->m_pOutputBuffer.get()), r.pLastOutputBuffer);
    EXPECT_EQ(160u, r.LastInputFrames);
    EXPECT_EQ(160u, r.LastOutputFrames);
    EXPECT_EQ(static_cast<UINT32>(BUFFER_VALID), r.LastInputFlags);
    EXPECT_EQ(0x41435053u, r.LastInputSignature);

    EXPECT_HR(S_OK, m_stream->ReleaseBuffer(160));
    const VcAudioClientState state = ClientState();
    EXPECT_EQ(1u, state.nPacketsReleased);
    EXPECT_EQ(0u, state.nQueuedPackets);
}

// ReleaseBuffer gives the whole packet back whatever count the client names.
TEST_F(SpeechStreamTest, ReleaseBufferAlwaysReleasesTheWholePacket)
{
    Load(StreamMachine{.rate = 48000, .packetFrames = 480});
    ASSERT_HR(S_OK, Open());
    const UINT32 counts[] = {0, 1, 160, 480, 0xFFFFFFFF};
    ASSERT_HR(S_OK, ::VcAdvanceClock(static_cast<UINT32>(std::size(counts))));
    UINT32 released = 0;
    for (UINT32 count : counts)
    {
        SCOPED_TRACE(count);
        BYTE* data = nullptr;
        UINT32 frames = 0;
        ASSERT_HR(S_OK, m_stream->GetBuffer(&data, &frames));
        EXPECT_EQ(160u, frames);
        EXPECT_HR(S_OK, m_stream->ReleaseBuffer(count));
        EXPECT_EQ(++released, ClientState().nPacketsReleased);
    }
    EXPECT_EQ(0u, ClientState().nQueuedPackets);
}

TEST_F(SpeechStreamTest, EmptyBufferGivesTheEmptySuccessCode)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    BYTE* data = reinterpret_cast<BYTE*>(0x1234);
    UINT32 frames = 0xdeadbeef;
    EXPECT_HR(AUDCLNT_S_BUFFER_EMPTY, m_stream->GetBuffer(&data, &frames));
    EXPECT_EQ(0u, frames);
    EXPECT_EQ(m_stream->m_pOutputBuffer.get(), data);
    EXPECT_EQ(0u, LastApoRecord().LastOutputFrames);
}

TEST_F(SpeechStreamTest, NextPacketOf441FramesAt44100HzIs160)
{
    Load(StreamMachine{.rate = 44100, .bufferFrames = 22050, .packetFrames = 441});
    ASSERT_HR(S_OK, Open());
    EXPECT_EQ(8000u, m_nMaxFrames);
    UINT32 next = 0xdeadbeef;
    EXPECT_HR(S_OK, m_stream->GetNextPacketSize(&next));
    EXPECT_EQ(0u, next);
    ASSERT_HR(S_OK, ::VcAdvanceClock(1));
    EXPECT_HR(S_OK, m_stream->GetNextPacketSize(&next));
    EXPECT_EQ(160u, next);
    EXPECT_HR(E_POINTER, m_stream->GetNextPacketSize(nullptr));
    BYTE* data = nullptr;
    EXPECT_HR(E_POINTER, m_stream->GetBuffer(&data, nullptr));
    EXPECT_HR(E_POINTER, m_stream->GetBuffer(nullptr, &next));
}

// A packet larger than the largest client count is handed out clamped, and
// ReleaseBuffer still gives the whole packet back. Here the largest count is
// lowered under a packet that fits the buffer (white box); the API object's
// test has the virtual codec deliver a packet larger than the buffer.
TEST_F(SpeechStreamTest, LargePacketIsClampedAndReleasedWhole)
{
    Load(StreamMachine{.rate = 48000, .bufferFrames = 24000, .packetFrames = 4800});
    ASSERT_HR(S_OK, Open());
    m_stream->m_nMaxFrames = 1000;
    ASSERT_HR(S_OK, ::VcAdvanceClock(1));
    BYTE* data = nullptr;
    UINT32 frames = 0;
    ASSERT_HR(S_OK, m_stream->GetBuffer(&data, &frames));
    EXPECT_EQ(4800u, m_stream->m_nPacketFrames);
    EXPECT_EQ(1000u, frames) << "1600 client frames, clamped";
    EXPECT_EQ(1000u, LastApoRecord().LastOutputFrames);
    EXPECT_HR(S_OK, m_stream->ReleaseBuffer(frames));
    const VcAudioClientState state = ClientState();
    EXPECT_EQ(1u, state.nPacketsReleased);
    EXPECT_EQ(0u, state.nQueuedPackets);
}

TEST_F(SpeechStreamTest, CloseReleasesEverythingAndStopsTheClient)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    EXPECT_HR(S_OK, m_stream->Close());
    ExpectNothingHeld();
    EXPECT_FALSE(ClientState().fStarted);
    const VcApoRecord r = LastApoRecord();
    EXPECT_EQ(1u, r.nUnlockCalls);
    EXPECT_FALSE(r.fAlive);
    EXPECT_EQ(m_liveBefore, ::VcLiveObjects());
    EXPECT_HR(S_OK, m_stream->Close());
    // And it opens again.
    ASSERT_HR(S_OK, Open());
}

TEST_F(SpeechStreamTest, DestroyingAnOpenStreamClosesIt)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, Open());
    m_stream.reset();
    EXPECT_FALSE(ClientState().fStarted);
    EXPECT_FALSE(LastApoRecord().fAlive);
    EXPECT_EQ(m_liveBefore, ::VcLiveObjects());
}

TEST_F(SpeechStreamTest, UnknownEndpointFails)
{
    Load(StreamMachine{});
    WAVEFORMATEX* format = nullptr;
    UINT32 maxFrames = 0;
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_FOUND),
              m_stream->Open(L"{0.0.1.00000000}.{unknown}", m_hEvent, &format, &maxFrames));
    EXPECT_EQ(nullptr, format);
    ExpectNothingHeld();
}

// Each failing call of Open: its HRESULT comes back unchanged, and nothing is
// held afterwards, not even the format block.
TEST_F(SpeechStreamTest, EveryFailingStepIsPassedOnAndLeavesNothing)
{
    struct Row
    {
        const char* iface;
        const char* method;
    };
    const Row rows[] = {
        {"IMMDeviceEnumerator", "GetDevice"},
        {"IMMDevice", "OpenPropertyStore"},
        {"IAudioProcessingObject", "Initialize"},
        {"IMMDevice", "Activate"},
        {"IAudioClient", "GetMixFormat"},
        {"IAudioClient", "Initialize"},
        {"IAudioClient", "SetEventHandle"},
        {"IAudioClient", "GetBufferSize"},
        {"IAudioClient", "GetService"},
        {"IAudioProcessingObjectConfiguration", "LockForProcess"},
        {"IAudioClient", "Start"},
    };
    const HRESULT kInjected = static_cast<HRESULT>(0x8889DEAD);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.iface << "::" << row.method);
        Load(StreamMachine{});
        const LONG live = ::VcLiveObjects();
        ASSERT_HR(S_OK, ::VcInjectFault(row.iface, row.method, 0, kInjected));
        EXPECT_HR(kInjected, Open());
        ::VcClearFaults();
        EXPECT_EQ(nullptr, m_pFormat);
        ExpectNothingHeld();
        EXPECT_EQ(live, ::VcLiveObjects());
    }
}

TEST_F(SpeechStreamTest, SetClientPropertiesFailureIsIgnored)
{
    Load(StreamMachine{});
    ASSERT_HR(S_OK, ::VcInjectFault("IAudioClient2", "SetClientProperties", 0, E_FAIL));
    EXPECT_HR(S_OK, Open());
}

// Every allocation of Open fails in turn: the open fails cleanly, and then it
// succeeds once no allocation is made to fail.
TEST_F(SpeechStreamTest, AllocationFailuresInOpen)
{
    Load(StreamMachine{});
    orv::test::MallocSpy spy;
    ASSERT_HR(S_OK, spy.RegisterResult());
    for (LONG nth = 1; nth < 200; ++nth)
    {
        SCOPED_TRACE(nth);
        spy.FailNth(nth);
        const HRESULT hr = Open();
        const bool failed = spy.Failed();
        spy.FailNth(0);
        if (!failed)
        {
            EXPECT_HR(S_OK, hr);
            EXPECT_GT(nth, 5) << "the stream's own allocations were all met";
            // Everything allocated under the spy goes before the spy does.
            EXPECT_HR(S_OK, m_stream->Close());
            ::CoTaskMemFree(m_pFormat);
            m_pFormat = nullptr;
            return;
        }
        if (SUCCEEDED(hr))
        {
            // A failure that the open may survive: the property service or a
            // branch of the topology walk.
            EXPECT_HR(S_OK, m_stream->Close());
            continue;
        }
        EXPECT_EQ(nullptr, m_pFormat);
        ExpectNothingHeld();
    }
    ADD_FAILURE() << "Open never succeeded";
}
