// End to end through COM on the virtual codec: the client arms, the codec
// hears the keyword, the client is woken, opens the buffered speech stream
// and reads until the speech ends; what it read is what the codec buffered.
#include <windows.h>
#include <mmreg.h>
#include <audioclient.h>

#include <wrl/client.h>

#include <cmath>
#include <vector>

#include "OrvWovApi.h"
#include "stream/stream_machine.h"

using Microsoft::WRL::ComPtr;
using orv::test::kStreamEndpoint;
using orv::test::StreamMachine;

namespace {

class SpeechAfterKeyword : public orv::test::VirtualCodecFixture
{
};

// Half a second of a recognisable signal: every sample differs.
std::vector<float> Speech()
{
    std::vector<float> speech(8000);
    for (size_t i = 0; i < speech.size(); ++i)
        speech[i] = 0.5f * std::sin(0.01f * static_cast<float>(i)) + 1e-6f * static_cast<float>(i);
    return speech;
}

} // namespace

TEST_F(SpeechAfterKeyword, ClientReadsExactlyTheBufferedSpeech)
{
    Load(StreamMachine{.rate = 48000, .bufferFrames = 24000, .packetFrames = 480});
    ComPtr<IOrvWovApi> api;
    ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(api.GetAddressOf())));
    long supported = 0;
    ASSERT_HR(S_OK, api->IsKwsSupported(&supported));
    ASSERT_TRUE(supported);

    HANDLE keyword = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_HR(S_OK, api->RegisterKeywordDetectedEvent(keyword));
    ASSERT_HR(S_OK, api->ArmKeywordSpotter());

    const std::vector<float> speech = Speech();
    BOOL signalled = FALSE;
    ASSERT_HR(S_OK, ::VcHearKeyword(nullptr, speech.data(), static_cast<UINT32>(speech.size()), &signalled));
    ASSERT_TRUE(signalled);
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(keyword, 10000)) << "the client was not woken";

    OrvWaveFormatEx* format = nullptr;
    unsigned int maxFrames = 0;
    ASSERT_HR(S_OK, api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames));
    ASSERT_NE(nullptr, format);
    EXPECT_EQ(16000u, format->nSamplesPerSec);
    ::CoTaskMemFree(format);

    std::vector<float> received;
    for (int packet = 0; packet < 1000 && received.size() < speech.size(); ++packet)
    {
        ASSERT_HR(S_OK, ::VcAdvanceClock(1));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(dataReady, 10000));
        unsigned char* data = nullptr;
        unsigned int frames = 0;
        ASSERT_HR(S_OK, api->GetBuffer(&data, &frames));
        ASSERT_LE(frames, maxFrames);
        const float* samples = reinterpret_cast<const float*>(data);
        received.insert(received.end(), samples, samples + frames);
        ASSERT_HR(S_OK, api->ReleaseBuffer(frames));
    }
    ASSERT_GE(received.size(), speech.size());
    EXPECT_EQ(0u, ::VcBufferedSpeechFrames(kStreamEndpoint)) << "the speech was read to its end";
    for (size_t i = 0; i < speech.size(); ++i)
        ASSERT_EQ(speech[i], received[i]) << "sample " << i;
    for (size_t i = speech.size(); i < received.size(); ++i)
        ASSERT_EQ(0.0f, received[i]) << "after the speech: silence, sample " << i;

    EXPECT_HR(S_OK, api->CloseBufferedSpeechStream());
    EXPECT_HR(S_OK, api->UnregisterKeywordDetectedEvent(keyword));
    api.Reset();
    ::CloseHandle(keyword);
    ::CloseHandle(dataReady);
}
