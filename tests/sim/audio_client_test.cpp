// WASAPI capture of the virtual codec: IAudioClient2 and IAudioCaptureClient
// with the stepped and the real-time clock.
#include "sim_fixture.h"

#include <audioclient.h>
#include <ks.h>
#include <ksmedia.h>

#include <cmath>
#include <cstring>
#include <numbers>
#include <string>
#include <vector>

namespace vcodec::test {
namespace {

constexpr REFERENCE_TIME k500ms = 5000000;

class AudioClient : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        m_mic = m_machine.AddKeywordMicrophone("mic");
        m_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_HR(S_OK, VcSetClockMode(VcClockStepped));
    }
    void TearDown() override
    {
        m_capture.Reset();
        m_client.Reset();
        ::CloseHandle(m_event);
        SimTest::TearDown();
    }

    // On the machine loaded afresh, or on the one already loaded.
    void Activate(bool load = true)
    {
        if (load) {
            ASSERT_NO_FATAL_FAILURE(Load(m_machine));
        }
        ASSERT_HR(S_OK, GetDevice(m_mic.EndpointId())->Activate(__uuidof(IAudioClient2), CLSCTX_INPROC_SERVER,
                                                                 nullptr, &m_client));
    }

    // Shared, event-driven, on the mix format: the stream of the product.
    void Open(bool load = true)
    {
        ASSERT_NO_FATAL_FAILURE(Activate(load));
        WAVEFORMATEX* mix = nullptr;
        ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
        const HRESULT hr = m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, k500ms,
                                                0, mix, nullptr);
        ::CoTaskMemFree(mix);
        ASSERT_HR(S_OK, hr);
        ASSERT_HR(S_OK, m_client->SetEventHandle(m_event));
        ASSERT_HR(S_OK, m_client->GetService(IID_PPV_ARGS(&m_capture)));
        ASSERT_HR(S_OK, m_client->Start());
    }

    UINT32 ReadAll()
    {
        UINT32 packets = 0;
        for (;;) {
            BYTE* data = nullptr;
            UINT32 frames = 0;
            DWORD flags = 0;
            const HRESULT hr = m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr);
            if (hr == AUDCLNT_S_BUFFER_EMPTY)
                return packets;
            EXPECT_HR(S_OK, hr);
            if (FAILED(hr))
                return packets;
            EXPECT_HR(S_OK, m_capture->ReleaseBuffer(frames));
            ++packets;
        }
    }

    MachineBuilder m_machine;
    Shape m_mic;
    HANDLE m_event = nullptr;
    ComPtr<IAudioClient2> m_client;
    ComPtr<IAudioCaptureClient> m_capture;
};

TEST_F(AudioClient, MixFormatComesFromTheDescription)
{
    struct Case
    {
        nlohmann::json format;
        WORD channels;
        DWORD rate;
        WORD bits;
        GUID subformat;
    } cases[] = {
        {nlohmann::json::object(), 2, 48000, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
        {{{"rate", 44100}, {"channels", 1}, {"float", false}, {"bits", 16}}, 1, 44100, 16, KSDATAFORMAT_SUBTYPE_PCM},
        {{{"rate", 16000}, {"channels", 4}}, 4, 16000, 32, KSDATAFORMAT_SUBTYPE_IEEE_FLOAT},
    };
    for (const auto& c : cases) {
        m_client.Reset();
        m_machine.Endpoint(m_mic.endpoint)["mixFormat"] = c.format;
        ASSERT_NO_FATAL_FAILURE(Activate());
        WAVEFORMATEX* mix = nullptr;
        ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
        ASSERT_EQ(WAVE_FORMAT_EXTENSIBLE, mix->wFormatTag);
        ASSERT_EQ(22, mix->cbSize);
        auto* ext = reinterpret_cast<WAVEFORMATEXTENSIBLE*>(mix);
        EXPECT_EQ(c.channels, mix->nChannels);
        EXPECT_EQ(c.rate, mix->nSamplesPerSec);
        EXPECT_EQ(c.bits, mix->wBitsPerSample);
        EXPECT_EQ(c.channels * c.bits / 8, mix->nBlockAlign);
        EXPECT_EQ(c.rate * mix->nBlockAlign, mix->nAvgBytesPerSec);
        EXPECT_TRUE(IsEqualGUID(c.subformat, ext->SubFormat));
        ::CoTaskMemFree(mix);
    }
}

// VcSetMixFormat: clients activated afterwards report the override as given,
// refuse to run one the capture cannot produce, and go back to the described
// format when it is dropped.
TEST_F(AudioClient, MixFormatOverride)
{
    ASSERT_NO_FATAL_FAILURE(Load(m_machine));
    const std::wstring id = m_mic.EndpointId();
    WAVEFORMATEX* mix = nullptr;
    struct Case
    {
        const char* name;
        WAVEFORMATEX format;
        HRESULT hrInitialize;
    } cases[] = {
        {"16 kHz mono PCM", {WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0}, S_OK},
        {"no sample rate", {WAVE_FORMAT_PCM, 1, 0, 0, 2, 16, 0}, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"no channels", {WAVE_FORMAT_PCM, 0, 16000, 0, 0, 16, 0}, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"8 bits", {WAVE_FORMAT_PCM, 1, 16000, 16000, 1, 8, 0}, AUDCLNT_E_UNSUPPORTED_FORMAT},
        {"block size of stereo", {WAVE_FORMAT_IEEE_FLOAT, 1, 16000, 64000, 8, 32, 0}, AUDCLNT_E_UNSUPPORTED_FORMAT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_HR(S_OK, VcSetMixFormat(id.c_str(), &c.format));
        m_client.Reset();
        ASSERT_HR(S_OK, GetDevice(id)->Activate(__uuidof(IAudioClient2), CLSCTX_INPROC_SERVER, nullptr, &m_client));
        ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
        EXPECT_EQ(0, std::memcmp(&c.format, mix, sizeof(WAVEFORMATEX) - sizeof(WORD)));
        EXPECT_EQ(0, mix->cbSize);
        EXPECT_HR(c.hrInitialize, m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK,
                                                       k500ms, 0, mix, nullptr));
        ::CoTaskMemFree(mix);
    }

    // An extensible override is taken whole; one without its extra bytes is refused.
    WAVEFORMATEXTENSIBLE extensible{};
    extensible.Format = {WAVE_FORMAT_EXTENSIBLE, 2, 0, 0, 8, 32, 22};
    extensible.Samples.wValidBitsPerSample = 32;
    extensible.dwChannelMask = 3;
    extensible.SubFormat = KSDATAFORMAT_SUBTYPE_IEEE_FLOAT;
    ASSERT_HR(S_OK, VcSetMixFormat(id.c_str(), &extensible.Format));
    m_client.Reset();
    ASSERT_HR(S_OK, GetDevice(id)->Activate(__uuidof(IAudioClient2), CLSCTX_INPROC_SERVER, nullptr, &m_client));
    ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
    EXPECT_EQ(0, std::memcmp(&extensible, mix, sizeof(extensible)));
    ::CoTaskMemFree(mix);
    extensible.Format.cbSize = 21;
    EXPECT_HR(E_INVALIDARG, VcSetMixFormat(id.c_str(), &extensible.Format));
    EXPECT_HR(E_INVALIDARG, VcSetMixFormat(nullptr, &extensible.Format));
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_NOT_FOUND), VcSetMixFormat(L"{no such endpoint}", nullptr));

    // A client made before the change keeps its format; a new one after the
    // override is dropped has the described format again.
    ASSERT_HR(S_OK, VcSetMixFormat(id.c_str(), nullptr));
    ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
    EXPECT_EQ(0u, mix->nSamplesPerSec);
    ::CoTaskMemFree(mix);
    m_client.Reset();
    ASSERT_HR(S_OK, GetDevice(id)->Activate(__uuidof(IAudioClient2), CLSCTX_INPROC_SERVER, nullptr, &m_client));
    ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
    EXPECT_EQ(48000u, mix->nSamplesPerSec);
    EXPECT_HR(S_OK, m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, k500ms, 0, mix,
                                         nullptr));
    ::CoTaskMemFree(mix);

    // A new machine has no overrides.
    ASSERT_HR(S_OK, VcSetMixFormat(id.c_str(), &cases[1].format));
    ASSERT_NO_FATAL_FAILURE(Open());
}

TEST_F(AudioClient, FormatAndPeriodQueries)
{
    ASSERT_NO_FATAL_FAILURE(Activate());
    WAVEFORMATEX* mix = nullptr;
    ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
    WAVEFORMATEX* closest = reinterpret_cast<WAVEFORMATEX*>(0x1234);
    EXPECT_HR(S_OK, m_client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, mix, &closest));
    EXPECT_EQ(nullptr, closest);
    WAVEFORMATEX pcm16 = {WAVE_FORMAT_PCM, 1, 16000, 32000, 2, 16, 0};
    ASSERT_HR(S_FALSE, m_client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &pcm16, &closest));
    ASSERT_NE(nullptr, closest);
    EXPECT_EQ(0, std::memcmp(mix, closest, sizeof(WAVEFORMATEXTENSIBLE)));
    ::CoTaskMemFree(closest);
    EXPECT_HR(AUDCLNT_E_UNSUPPORTED_FORMAT, m_client->IsFormatSupported(AUDCLNT_SHAREMODE_EXCLUSIVE, &pcm16, nullptr));
    EXPECT_HR(E_POINTER, m_client->IsFormatSupported(AUDCLNT_SHAREMODE_SHARED, &pcm16, nullptr));
    ::CoTaskMemFree(mix);

    REFERENCE_TIME period = 0, minimum = 0;
    ASSERT_HR(S_OK, m_client->GetDevicePeriod(&period, &minimum));
    EXPECT_EQ(100000, period);
    EXPECT_LE(minimum, period);
    BOOL offload = TRUE;
    ASSERT_HR(S_OK, m_client->IsOffloadCapable(AudioCategory_Speech, &offload));
    EXPECT_FALSE(offload);
    EXPECT_HR(E_POINTER, m_client->GetMixFormat(nullptr));
}

TEST_F(AudioClient, BufferSizeFromTheDurationOrTheDescription)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    UINT32 frames = 0;
    ASSERT_HR(S_OK, m_client->GetBufferSize(&frames));
    EXPECT_EQ(24000u, frames) << "500 ms at 48 kHz";

    m_capture.Reset();
    m_client.Reset();
    m_machine.Endpoint(m_mic.endpoint)["bufferFrames"] = 4800;
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_HR(S_OK, m_client->GetBufferSize(&frames));
    EXPECT_EQ(4800u, frames);
    VcAudioClientState state{};
    ASSERT_HR(S_OK, VcGetAudioClientState(m_mic.EndpointId().c_str(), &state));
    EXPECT_TRUE(state.fInitialized);
    EXPECT_TRUE(state.fStarted);
    EXPECT_TRUE(state.fEventHandleSet);
    EXPECT_EQ(AUDCLNT_SHAREMODE_SHARED, state.ShareMode);
    EXPECT_EQ(static_cast<DWORD>(AUDCLNT_STREAMFLAGS_EVENTCALLBACK), state.StreamFlags);
    EXPECT_EQ(k500ms, state.hnsBufferDuration);
    EXPECT_EQ(4800u, state.nBufferFrames);
    EXPECT_EQ(480u, state.nPacketFrames);
}

TEST_F(AudioClient, InitializeRefusesWhatTheSharedEngineCannotDo)
{
    ASSERT_NO_FATAL_FAILURE(Activate());
    WAVEFORMATEX* mix = nullptr;
    ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
    WAVEFORMATEX pcm16 = {WAVE_FORMAT_PCM, 2, 48000, 192000, 4, 16, 0};
    EXPECT_HR(AUDCLNT_E_UNSUPPORTED_FORMAT,
              m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, k500ms, 0, &pcm16,
                                   nullptr));
    EXPECT_HR(AUDCLNT_E_EXCLUSIVE_MODE_NOT_ALLOWED,
              m_client->Initialize(AUDCLNT_SHAREMODE_EXCLUSIVE, 0, k500ms, k500ms, mix, nullptr));
    EXPECT_HR(E_INVALIDARG, m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, k500ms, 100000, mix, nullptr));
    EXPECT_HR(AUDCLNT_E_WRONG_ENDPOINT_TYPE,
              m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_LOOPBACK, k500ms, 0, mix, nullptr));
    EXPECT_HR(E_POINTER, m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, k500ms, 0, nullptr, nullptr));

    UINT32 frames = 0;
    EXPECT_HR(AUDCLNT_E_NOT_INITIALIZED, m_client->GetBufferSize(&frames));
    EXPECT_HR(AUDCLNT_E_NOT_INITIALIZED, m_client->Start());
    EXPECT_HR(AUDCLNT_E_NOT_INITIALIZED, m_client->SetEventHandle(m_event));
    IAudioCaptureClient* capture = reinterpret_cast<IAudioCaptureClient*>(0x1234);
    EXPECT_HR(AUDCLNT_E_NOT_INITIALIZED, m_client->GetService(IID_PPV_ARGS(&capture)));
    EXPECT_EQ(nullptr, capture);

    ASSERT_HR(S_OK, m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, k500ms, 0, mix, nullptr));
    EXPECT_HR(AUDCLNT_E_ALREADY_INITIALIZED, m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, 0, k500ms, 0, mix, nullptr));
    EXPECT_HR(AUDCLNT_E_EVENTHANDLE_NOT_EXPECTED, m_client->SetEventHandle(m_event));
    ::CoTaskMemFree(mix);
}

TEST_F(AudioClient, EventDrivenStartNeedsTheEvent)
{
    ASSERT_NO_FATAL_FAILURE(Activate());
    WAVEFORMATEX* mix = nullptr;
    ASSERT_HR(S_OK, m_client->GetMixFormat(&mix));
    ASSERT_HR(S_OK, m_client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, k500ms, 0, mix,
                                         nullptr));
    ::CoTaskMemFree(mix);
    EXPECT_HR(AUDCLNT_E_EVENTHANDLE_NOT_SET, m_client->Start());
    EXPECT_HR(E_INVALIDARG, m_client->SetEventHandle(nullptr));
    ASSERT_HR(S_OK, m_client->SetEventHandle(m_event));
    EXPECT_HR(S_OK, m_client->Start());
    EXPECT_HR(AUDCLNT_E_NOT_STOPPED, m_client->Start());
    EXPECT_HR(AUDCLNT_E_NOT_STOPPED, m_client->Reset());
    EXPECT_HR(S_OK, m_client->Stop());
    EXPECT_HR(S_FALSE, m_client->Stop());
    EXPECT_HR(S_OK, m_client->Reset());
}

TEST_F(AudioClient, ClientPropertiesAreRecordedBeforeInitialize)
{
    ASSERT_NO_FATAL_FAILURE(Activate());
    AudioClientProperties properties{sizeof(properties), FALSE, AudioCategory_Other, AUDCLNT_STREAMOPTIONS_RAW};
    ASSERT_HR(S_OK, m_client->SetClientProperties(&properties));
    VcAudioClientState state{};
    ASSERT_HR(S_OK, VcGetAudioClientState(m_mic.EndpointId().c_str(), &state));
    EXPECT_TRUE(state.fClientPropertiesSet);
    EXPECT_EQ(16u, state.ClientProperties.cbSize);
    EXPECT_FALSE(state.ClientProperties.bIsOffload);
    EXPECT_EQ(AudioCategory_Other, state.ClientProperties.eCategory);
    EXPECT_EQ(AUDCLNT_STREAMOPTIONS_RAW, state.ClientProperties.Options);
    EXPECT_HR(E_POINTER, m_client->SetClientProperties(nullptr));
    AudioClientProperties wrong = properties;
    wrong.cbSize = 12;
    EXPECT_HR(E_INVALIDARG, m_client->SetClientProperties(&wrong));

    m_client.Reset();
    ASSERT_NO_FATAL_FAILURE(Open());
    EXPECT_HR(AUDCLNT_E_ALREADY_INITIALIZED, m_client->SetClientProperties(&properties));
    ComPtr<IAudioClient> plain;
    EXPECT_HR(S_OK, m_client.As(&plain));
}

// A client's releases of the audio client and the capture client enter the
// call log among its other calls, so that their order can be checked.
TEST_F(AudioClient, ReleasesOfTheClientsAreLoggedInCallOrder)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_HR(S_OK, VcInjectFault("IAudioClient", "*", 0, E_ACCESSDENIED));
    VcClearLogs();
    EXPECT_HR(E_ACCESSDENIED, m_client->Stop());
    m_client.Reset();
    m_capture.Reset();
    VcClearFaults();
    std::vector<std::string> calls;
    for (UINT32 i = 0; i < VcCallCount(); ++i) {
        VcCall call{};
        ASSERT_HR(S_OK, VcGetCall(i, &call));
        calls.push_back(std::string(call.pszInterface) + "::" + call.pszMethod);
        if (std::string(call.pszMethod) == "Release") {
            EXPECT_EQ(S_OK, call.hrInjected) << "a release cannot fail";
            EXPECT_EQ(::GetCurrentThreadId(), call.ThreadId);
        }
    }
    const std::vector<std::string> expected = {"IAudioClient::Stop", "IAudioClient::Release",
                                               "IAudioCaptureClient::Release"};
    EXPECT_EQ(expected, calls);
}

TEST_F(AudioClient, EachClockStepDeliversOneSignalledPacket)
{
    m_machine.Endpoint(m_mic.endpoint)["packetFrames"] = 160;
    ASSERT_NO_FATAL_FAILURE(Open());
    UINT32 next = 0xdeadbeef;
    ASSERT_HR(S_OK, m_capture->GetNextPacketSize(&next));
    EXPECT_EQ(0u, next);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(m_event, 0));

    for (int step = 0; step < 3; ++step) {
        ASSERT_HR(S_OK, VcAdvanceClock(1));
        EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_event, 0)) << "step " << step;
        ASSERT_HR(S_OK, m_capture->GetNextPacketSize(&next));
        EXPECT_EQ(160u, next);
        BYTE* data = nullptr;
        UINT32 frames = 0;
        DWORD flags = 0xdeadbeef;
        UINT64 position = 0, qpc = 0;
        ASSERT_HR(S_OK, m_capture->GetBuffer(&data, &frames, &flags, &position, &qpc));
        EXPECT_NE(nullptr, data);
        EXPECT_EQ(160u, frames);
        EXPECT_EQ(static_cast<DWORD>(AUDCLNT_BUFFERFLAGS_SILENT), flags);
        EXPECT_EQ(160u * step, position);
        ASSERT_HR(S_OK, m_capture->ReleaseBuffer(frames));
    }
    BYTE* data = reinterpret_cast<BYTE*>(0x1234);
    UINT32 frames = 77;
    DWORD flags = 77;
    EXPECT_HR(AUDCLNT_S_BUFFER_EMPTY, m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    EXPECT_EQ(nullptr, data);
    EXPECT_EQ(0u, frames);

    ASSERT_HR(S_OK, VcAdvanceClock(4));
    EXPECT_EQ(4u, ReadAll());
    VcAudioClientState state{};
    ASSERT_HR(S_OK, VcGetAudioClientState(m_mic.EndpointId().c_str(), &state));
    EXPECT_EQ(7u, state.nPacketsDelivered);
    EXPECT_EQ(7u, state.nPacketsReleased);
}

TEST_F(AudioClient, PacketsAreReadOneAtATimeAndWhole)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_HR(S_OK, VcAdvanceClock(2));
    EXPECT_HR(AUDCLNT_E_OUT_OF_ORDER, m_capture->ReleaseBuffer(480));
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_HR(S_OK, m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    EXPECT_HR(AUDCLNT_E_OUT_OF_ORDER, m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    EXPECT_HR(AUDCLNT_E_INVALID_SIZE, m_capture->ReleaseBuffer(100));
    ASSERT_HR(S_OK, m_client->Stop());
    EXPECT_HR(AUDCLNT_E_BUFFER_OPERATION_PENDING, m_client->Reset());
    // Nothing read: the packet stays.
    ASSERT_HR(S_OK, m_capture->ReleaseBuffer(0));
    UINT32 next = 0;
    ASSERT_HR(S_OK, m_capture->GetNextPacketSize(&next));
    EXPECT_EQ(480u, next);
    EXPECT_EQ(2u, ReadAll());
    EXPECT_HR(E_POINTER, m_capture->GetBuffer(nullptr, &frames, &flags, nullptr, nullptr));
    EXPECT_HR(E_POINTER, m_capture->GetNextPacketSize(nullptr));
}

TEST_F(AudioClient, FullBufferDropsPacketsAndMarksTheGap)
{
    m_machine.Endpoint(m_mic.endpoint)["bufferFrames"] = 4800; // 10 packets of 480
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_HR(S_OK, VcAdvanceClock(13));
    VcAudioClientState state{};
    ASSERT_HR(S_OK, VcGetAudioClientState(m_mic.EndpointId().c_str(), &state));
    EXPECT_EQ(10u, state.nQueuedPackets);
    EXPECT_EQ(3u, state.nOverruns);
    UINT32 padding = 0;
    ASSERT_HR(S_OK, m_client->GetCurrentPadding(&padding));
    EXPECT_EQ(4800u, padding);
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_HR(S_OK, m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    EXPECT_TRUE(flags & AUDCLNT_BUFFERFLAGS_DATA_DISCONTINUITY);
    ASSERT_HR(S_OK, m_capture->ReleaseBuffer(frames));
}

TEST_F(AudioClient, PacketMayBeLargerThanTheBuffer)
{
    auto& endpoint = m_machine.Endpoint(m_mic.endpoint);
    endpoint["bufferFrames"] = 480;
    endpoint["packetFrames"] = 960;
    ASSERT_NO_FATAL_FAILURE(Open());
    UINT32 frames = 0;
    ASSERT_HR(S_OK, m_client->GetBufferSize(&frames));
    EXPECT_EQ(480u, frames);
    ASSERT_HR(S_OK, VcAdvanceClock(1));
    UINT32 next = 0;
    ASSERT_HR(S_OK, m_capture->GetNextPacketSize(&next));
    EXPECT_EQ(960u, next);
    EXPECT_EQ(1u, ReadAll());
}

// A buffer no engine has is reported as described without being committed,
// and a packet larger than the ring is served from the last frame before a
// no-access page: a client that reads more of it than one frame faults.
TEST_F(AudioClient, AbsurdSizesAreReportedWithoutBeingCommitted)
{
    auto& endpoint = m_machine.Endpoint(m_mic.endpoint);
    endpoint["bufferFrames"] = 0xFFFFFFFFu;
    endpoint["packetFrames"] = 0x7FFFFFFFu;
    ASSERT_NO_FATAL_FAILURE(Open());
    UINT32 frames = 0;
    ASSERT_HR(S_OK, m_client->GetBufferSize(&frames));
    EXPECT_EQ(0xFFFFFFFFu, frames);
    ASSERT_HR(S_OK, VcAdvanceClock(2));
    BYTE* data = nullptr;
    DWORD flags = 0;
    ASSERT_HR(S_OK, m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    EXPECT_EQ(0x7FFFFFFFu, frames);
    ASSERT_NE(nullptr, data);
    MEMORY_BASIC_INFORMATION here{}, next{};
    ASSERT_NE(0u, ::VirtualQuery(data, &here, sizeof(here)));
    ASSERT_NE(0u, ::VirtualQuery(data + 8, &next, sizeof(next)));
    EXPECT_EQ(static_cast<DWORD>(PAGE_READWRITE), here.Protect) << "the first frame can be read";
    EXPECT_NE(static_cast<DWORD>(MEM_COMMIT), next.State) << "the second frame is on a page that cannot be read";
    EXPECT_HR(S_OK, m_capture->ReleaseBuffer(frames));
    EXPECT_EQ(1u, ReadAll());
}

TEST_F(AudioClient, StoppedStreamGetsNoPackets)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_HR(S_OK, m_client->Stop());
    ASSERT_HR(S_OK, VcAdvanceClock(3));
    EXPECT_EQ(0u, ReadAll());
    ASSERT_HR(S_OK, m_client->Start());
    ASSERT_HR(S_OK, VcAdvanceClock(1));
    EXPECT_EQ(1u, ReadAll());
}

TEST_F(AudioClient, LostEndpointInvalidatesTheStream)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_HR(S_OK, VcAdvanceClock(1));
    ASSERT_HR(S_OK, VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_UNPLUGGED));
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    UINT32 next = 0;
    EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_capture->GetNextPacketSize(&next));
    EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_capture->ReleaseBuffer(0));
    EXPECT_HR(S_OK, m_client->Stop());
}

// As on Windows, an audio client does not recover when its endpoint comes
// back: only one activated afterwards works.
TEST_F(AudioClient, AStreamStaysInvalidatedWhenItsEndpointComesBack)
{
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_HR(S_OK, VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_UNPLUGGED));
    ASSERT_HR(S_OK, VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_ACTIVE));
    ASSERT_HR(S_OK, VcAdvanceClock(1));
    UINT32 next = 0;
    EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_capture->GetNextPacketSize(&next));
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    UINT32 bufferFrames = 0;
    EXPECT_HR(AUDCLNT_E_DEVICE_INVALIDATED, m_client->GetBufferSize(&bufferFrames));

    // A new audio client of the same endpoint, on the same machine.
    m_capture.Reset();
    m_client.Reset();
    ASSERT_NO_FATAL_FAILURE(Open(false));
    ASSERT_HR(S_OK, VcAdvanceClock(1));
    EXPECT_EQ(1u, ReadAll());
}

TEST_F(AudioClient, RealTimeClockSignalsByItself)
{
    ASSERT_HR(S_OK, VcSetClockMode(VcClockRealTime));
    EXPECT_HR(E_FAIL, VcAdvanceClock(1));
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), ::WaitForSingleObject(m_event, 10000));
    UINT32 next = 0;
    ASSERT_HR(S_OK, m_capture->GetNextPacketSize(&next));
    EXPECT_EQ(480u, next);
}

TEST_F(AudioClient, CapturedSpeechCarriesTheSpeechSource)
{
    auto& endpoint = m_machine.Endpoint(m_mic.endpoint);
    endpoint["mixFormat"] = {{"rate", 16000}, {"channels", 1}};
    endpoint["captureSignal"] = "speech";
    endpoint["speech"] = {{"tone", 1000}, {"amplitude", 0.5}, {"seconds", 1}};
    ASSERT_NO_FATAL_FAILURE(Open());
    ASSERT_HR(S_OK, VcAdvanceClock(1));
    BYTE* data = nullptr;
    UINT32 frames = 0;
    DWORD flags = 0;
    ASSERT_HR(S_OK, m_capture->GetBuffer(&data, &frames, &flags, nullptr, nullptr));
    ASSERT_EQ(160u, frames);
    EXPECT_EQ(0u, flags & AUDCLNT_BUFFERFLAGS_SILENT);
    const float* samples = reinterpret_cast<const float*>(data);
    for (UINT32 i = 0; i < frames; ++i)
        EXPECT_NEAR(0.5 * std::sin(2 * std::numbers::pi * 1000 * i / 16000.0), samples[i], 1e-5) << i;
    ASSERT_HR(S_OK, m_capture->ReleaseBuffer(frames));
}

} // namespace
} // namespace vcodec::test
