// The speech stream and its COM objects without an endpoint: frame conversion,
// the fixed client format, creation, the closed state, argument checks and
// allocation failures.
#include <windows.h>
#include <mmreg.h>

#include <wrl/client.h>

#include <cstring>
#include <limits>

#include "support/malloc_spy.h"
#include "stream/audio_media_type.h"
#include "stream/device_collection.h"
#include "stream/property_store.h"
#include "stream/speech_stream_impl.h"
#include "support/test_support.h"

using Microsoft::WRL::ComPtr;
using orv::stream::ConvertFrames;

namespace {

const GUID kSubFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

class StreamUnit : public ::testing::Test
{
protected:
    orv::test::ComScope com;
};

} // namespace

TEST(FrameConversion, TruncatesAndNeverWraps)
{
    constexpr UINT32 kMax = std::numeric_limits<UINT32>::max();
    struct Row
    {
        UINT32 frames, mixRate, expected;
    };
    const Row rows[] = {
        {480, 48000, 160},
        {441, 44100, 160},
        {24000, 48000, 8000},
        {1, 48000, 0},        // truncated
        {479, 48000, 159},    // truncated
        {0, 48000, 0},
        {160, 16000, 160},
        {80, 8000, 160},      // a mix rate below the client rate
        {268435, 48000, 89478}, // the last count whose 32-bit product does not wrap
        {268436, 48000, 89478}, // 32 bits would wrap here and give 0
        {1000000, 48000, 333333},
        {kMax, 48000, 1431655765},
        {kMax, 8000, kMax},   // beyond 32 bits: clamped
        {1234, 0, 0},         // no rate: nothing to convert
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(testing::Message() << row.frames << " frames at " << row.mixRate << " Hz");
        EXPECT_EQ(row.expected, ConvertFrames(row.frames, 16000, row.mixRate));
    }
}

TEST_F(StreamUnit, CreateSpeechStreamGivesAClosedStreamWithTheClientFormat)
{
    EXPECT_HR(E_INVALIDARG, CreateSpeechStream(nullptr));
    CSpeechStream* stream = reinterpret_cast<CSpeechStream*>(0x1234);
    ASSERT_HR(S_OK, CreateSpeechStream(&stream));
    ASSERT_NE(nullptr, stream);
    auto* impl = static_cast<COrvSpeechStream*>(stream);
    EXPECT_EQ(FALSE, impl->m_fOpen);
    EXPECT_EQ(nullptr, impl->m_pAudioClient.Get());
    EXPECT_EQ(nullptr, impl->m_pCaptureClient.Get());
    EXPECT_EQ(nullptr, impl->m_pApoRT.Get());
    EXPECT_EQ(0u, impl->m_nMaxFrames);

    const WAVEFORMATEXTENSIBLE& f = impl->m_Format;
    static_assert(sizeof(f) == 40);
    EXPECT_EQ(WAVE_FORMAT_EXTENSIBLE, f.Format.wFormatTag);
    EXPECT_EQ(1, f.Format.nChannels);
    EXPECT_EQ(16000u, f.Format.nSamplesPerSec);
    EXPECT_EQ(64000u, f.Format.nAvgBytesPerSec);
    EXPECT_EQ(4, f.Format.nBlockAlign);
    EXPECT_EQ(32, f.Format.wBitsPerSample);
    EXPECT_EQ(22, f.Format.cbSize);
    EXPECT_EQ(32, f.Samples.wValidBitsPerSample);
    EXPECT_EQ(0u, f.dwChannelMask);
    EXPECT_EQ(kSubFloat, f.SubFormat);
    delete stream;
}

TEST_F(StreamUnit, ClosedStreamRefusesPacketsAndClosesQuietly)
{
    CSpeechStream* stream = nullptr;
    ASSERT_HR(S_OK, CreateSpeechStream(&stream));
    BYTE* data = reinterpret_cast<BYTE*>(0x1234);
    UINT32 frames = 0xdeadbeef;
    EXPECT_HR(E_FAIL, stream->GetBuffer(&data, &frames));
    EXPECT_EQ(reinterpret_cast<BYTE*>(0x1234), data);
    EXPECT_EQ(0xdeadbeefu, frames);
    EXPECT_HR(E_FAIL, stream->ReleaseBuffer(0));
    EXPECT_HR(E_FAIL, stream->GetNextPacketSize(&frames));
    EXPECT_EQ(0xdeadbeefu, frames);
    EXPECT_HR(S_OK, stream->Close());
    EXPECT_HR(S_OK, stream->Close());
    delete stream;
}

TEST_F(StreamUnit, OpenChecksItsArgumentsFirst)
{
    CSpeechStream* stream = nullptr;
    ASSERT_HR(S_OK, CreateSpeechStream(&stream));
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    WAVEFORMATEX* format = reinterpret_cast<WAVEFORMATEX*>(0x1234);
    UINT32 maxFrames = 0xdeadbeef;
    EXPECT_HR(E_INVALIDARG, stream->Open(nullptr, event, &format, &maxFrames));
    EXPECT_HR(E_INVALIDARG, stream->Open(L"{endpoint}", nullptr, &format, &maxFrames));
    EXPECT_HR(E_INVALIDARG, stream->Open(nullptr, event, nullptr, nullptr));
    EXPECT_HR(E_POINTER, stream->Open(L"{endpoint}", event, nullptr, &maxFrames));
    EXPECT_HR(E_POINTER, stream->Open(L"{endpoint}", event, &format, nullptr));
    EXPECT_EQ(reinterpret_cast<WAVEFORMATEX*>(0x1234), format);
    EXPECT_EQ(0xdeadbeefu, maxFrames);
    EXPECT_EQ(FALSE, static_cast<COrvSpeechStream*>(stream)->m_fOpen);
    ::CloseHandle(event);
    delete stream;
}

TEST_F(StreamUnit, AllocationFailuresGiveOutOfMemory)
{
    orv::test::MallocSpy spy;
    ASSERT_HR(S_OK, spy.RegisterResult());

    spy.FailNth(1);
    CSpeechStream* stream = reinterpret_cast<CSpeechStream*>(0x1234);
    EXPECT_HR(E_OUTOFMEMORY, CreateSpeechStream(&stream));
    EXPECT_EQ(nullptr, stream);

    const WAVEFORMATEXTENSIBLE f = orv::stream::ClientFormat();
    for (LONG nth : {1, 2}) // the object, then its format copy
    {
        SCOPED_TRACE(nth);
        spy.FailNth(nth);
        IAudioMediaType* type = reinterpret_cast<IAudioMediaType*>(0x1234);
        EXPECT_HR(E_OUTOFMEMORY, CreateAudioMediaType(&f.Format, 40, &type));
        EXPECT_EQ(nullptr, type);
        EXPECT_TRUE(spy.Failed());
    }

    spy.FailNth(1);
    EXPECT_EQ(nullptr, new (std::nothrow) COrvMMDeviceCollection());
    spy.FailNth(0);
}

TEST_F(StreamUnit, PropertyStoreAnswersWithoutEnumerating)
{
    // The creator takes the first reference.
    ComPtr<COrvPropertyStore> store(new (std::nothrow) COrvPropertyStore());
    ASSERT_TRUE(store);
    EXPECT_EQ(1, store->m_cRef);

    IUnknown* unknown = nullptr;
    EXPECT_HR(S_OK, store->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(static_cast<IUnknown*>(store.Get()), unknown);
    unknown->Release();
    IPropertyStore* ps = nullptr;
    EXPECT_HR(S_OK, store->QueryInterface(IID_IPropertyStore, reinterpret_cast<void**>(&ps)));
    ps->Release();
    void* other = reinterpret_cast<void*>(0x1234);
    EXPECT_HR(E_NOTIMPL, store->QueryInterface(IID_IPropertyStoreCache, &other));
    EXPECT_EQ(nullptr, other);

    DWORD count = 0xdeadbeef;
    EXPECT_HR(E_POINTER, store->GetCount(nullptr));
    EXPECT_HR(S_OK, store->GetCount(&count));
    EXPECT_EQ(0u, count);
    PROPERTYKEY key{};
    for (DWORD index : {0u, 1u, 0xFFFFFFFFu})
        EXPECT_HR(E_FAIL, store->GetAt(index, &key));
    EXPECT_HR(E_FAIL, store->GetAt(0, nullptr));
    EXPECT_HR(E_FAIL, store->Commit());

    EXPECT_HR(S_OK, store->SetEndpointId(L"{0.0.1.00000000}.{abc}"));
    EXPECT_STREQ(L"{0.0.1.00000000}.{abc}", store->EndpointId());
    EXPECT_HR(S_OK, store->SetEndpointId(nullptr));
    EXPECT_STREQ(L"", store->EndpointId());
}

TEST_F(StreamUnit, EmptyDeviceCollection)
{
    ComPtr<COrvMMDeviceCollection> collection(new (std::nothrow) COrvMMDeviceCollection());
    ASSERT_TRUE(collection);
    EXPECT_EQ(1, collection->m_cRef);

    void* other = reinterpret_cast<void*>(0x1234);
    EXPECT_HR(E_NOTIMPL, collection->QueryInterface(IID_IPropertyStore, &other));
    EXPECT_EQ(nullptr, other);
    IMMDeviceCollection* asCollection = nullptr;
    EXPECT_HR(S_OK, collection->QueryInterface(IID_PPV_ARGS(&asCollection)));
    EXPECT_EQ(static_cast<IMMDeviceCollection*>(collection.Get()), asCollection);
    asCollection->Release();

    collection->Fill(nullptr);
    UINT count = 0xdeadbeef;
    EXPECT_HR(E_POINTER, collection->GetCount(nullptr));
    EXPECT_HR(S_OK, collection->GetCount(&count));
    EXPECT_EQ(0u, count);
    IMMDevice* device = reinterpret_cast<IMMDevice*>(0x1234);
    EXPECT_HR(E_POINTER, collection->Item(0, nullptr));
    EXPECT_HR(E_INVALIDARG, collection->Item(0, &device));
    EXPECT_EQ(reinterpret_cast<IMMDevice*>(0x1234), device);
    EXPECT_EQ(0u, collection->m_nSoftwareIoDevice);
    EXPECT_EQ(0u, collection->m_nSoftwareIoConnector);
    EXPECT_EQ(FALSE, collection->m_fSoftwareIoFinal);
}
