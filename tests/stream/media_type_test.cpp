// CAudioMediaType through its IAudioMediaType interface: creation and validity,
// copies, IsEqual with its wildcards and flags, GetUncompressedAudioFormat.
#include <windows.h>
#include <mmreg.h>

#include <wrl/client.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/apo.h"
#include "stream/audio_media_type.h"
#include "support/test_support.h"

using Microsoft::WRL::ComPtr;

namespace {

const GUID kSubPcm = {0x00000001, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubFloat = {0x00000003, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};
const GUID kSubOther = {0x00000003, 0x1234, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}};

// The client format of the speech stream: 16 kHz mono float, extensible.
WAVEFORMATEXTENSIBLE ClientFormat()
{
    WAVEFORMATEXTENSIBLE f{};
    f.Format.wFormatTag = WAVE_FORMAT_EXTENSIBLE;
    f.Format.nChannels = 1;
    f.Format.nSamplesPerSec = 16000;
    f.Format.nAvgBytesPerSec = 64000;
    f.Format.nBlockAlign = 4;
    f.Format.wBitsPerSample = 32;
    f.Format.cbSize = 22;
    f.Samples.wValidBitsPerSample = 32;
    f.dwChannelMask = 0;
    f.SubFormat = kSubFloat;
    return f;
}

WAVEFORMATEX Pcm(WORD channels, DWORD rate, WORD bits)
{
    WAVEFORMATEX f{};
    f.wFormatTag = WAVE_FORMAT_PCM;
    f.nChannels = channels;
    f.nSamplesPerSec = rate;
    f.nBlockAlign = static_cast<WORD>(channels * bits / 8);
    f.nAvgBytesPerSec = rate * f.nBlockAlign;
    f.wBitsPerSample = bits;
    return f;
}

ComPtr<IAudioMediaType> Create(const void* format, UINT32 size)
{
    ComPtr<IAudioMediaType> type;
    EXPECT_HR(S_OK, CreateAudioMediaType(static_cast<const WAVEFORMATEX*>(format), size, type.GetAddressOf()));
    return type;
}

// A media type of another implementation, whose format is whatever bytes it
// was given: IsEqual must work with any IAudioMediaType.
class ForeignType : public IAudioMediaType
{
public:
    explicit ForeignType(const void* format, size_t size)
        : m_bytes(static_cast<const BYTE*>(format), static_cast<const BYTE*>(format) + size) {}
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override { *ppv = nullptr; return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
    STDMETHODIMP IsCompressedFormat(BOOL*) override { return E_NOTIMPL; }
    STDMETHODIMP IsEqual(IAudioMediaType*, DWORD*) override { return E_NOTIMPL; }
    STDMETHODIMP_(const WAVEFORMATEX*) GetAudioFormat() override
    {
        return m_bytes.empty() ? nullptr : reinterpret_cast<const WAVEFORMATEX*>(m_bytes.data());
    }
    STDMETHODIMP GetUncompressedAudioFormat(UNCOMPRESSEDAUDIOFORMAT*) override { return E_NOTIMPL; }

private:
    std::vector<BYTE> m_bytes;
};

} // namespace

TEST(CreateAudioMediaType, ClientFormatOfFortyBytes)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    ComPtr<IAudioMediaType> type = Create(&f, 40);
    ASSERT_TRUE(type);
    BOOL compressed = 0xdead;
    EXPECT_HR(S_OK, type->IsCompressedFormat(&compressed));
    EXPECT_EQ(FALSE, compressed);
    const WAVEFORMATEX* copy = type->GetAudioFormat();
    ASSERT_NE(nullptr, copy);
    EXPECT_NE(static_cast<const void*>(&f), static_cast<const void*>(copy));
    EXPECT_EQ(0, std::memcmp(&f, copy, 40));
}

TEST(CreateAudioMediaType, ArgumentsAndFailures)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    EXPECT_HR(E_INVALIDARG, CreateAudioMediaType(&f.Format, 40, nullptr));

    IAudioMediaType* type = reinterpret_cast<IAudioMediaType*>(0x1234);
    EXPECT_HR(E_INVALIDARG, CreateAudioMediaType(&f.Format, 39, &type));
    EXPECT_EQ(nullptr, type) << "the cbSize 22 + 18 exceeds 39";

    // A null format gives an object without a format.
    ComPtr<IAudioMediaType> empty = Create(nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(nullptr, empty->GetAudioFormat());
    BOOL compressed = 0xdead;
    EXPECT_HR(S_OK, empty->IsCompressedFormat(&compressed));
    EXPECT_EQ(FALSE, compressed);
    UNCOMPRESSEDAUDIOFORMAT u{};
    EXPECT_HR(E_POINTER, empty->GetUncompressedAudioFormat(&u));
}

// Validity: one row per format, with whether creation accepts it.
TEST(CreateAudioMediaType, ValidityTable)
{
    struct Row
    {
        const char* name;
        void (*edit)(WAVEFORMATEXTENSIBLE&);
        UINT32 size;
        bool valid;
    };
    static const Row rows[] = {
        {"pcm 16 bit", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(2, 48000, 16); }, 18, true},
        {"pcm 8, 24, 32 bit", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 8000, 24); }, 18, true},
        {"pcm 12 bit", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 8000, 12); x.Format.nBlockAlign = 1; x.Format.nAvgBytesPerSec = 8000; }, 18, false},
        {"pcm no channels", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 8000, 16); x.Format.nChannels = 0; }, 18, false},
        {"pcm wrong block", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(2, 8000, 16); x.Format.nBlockAlign = 2; x.Format.nAvgBytesPerSec = 16000; }, 18, false},
        {"pcm rate 5% above", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 16000, 16); x.Format.nAvgBytesPerSec = 33600; }, 18, true},
        {"pcm rate 6% above", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 16000, 16); x.Format.nAvgBytesPerSec = 33920; }, 18, false},
        {"pcm rate 5% below", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 16000, 16); x.Format.nAvgBytesPerSec = 30400; }, 18, true},
        {"pcm rate 6% below", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 16000, 16); x.Format.nAvgBytesPerSec = 30080; }, 18, false},
        // 0x80000000 x 2 wraps to 0 in 32 bits: a zero byte rate must not pass.
        {"pcm rate that wraps 32 bits", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 8000, 16); x.Format.nSamplesPerSec = 0x80000000u; x.Format.nAvgBytesPerSec = 0; }, 18, false},
        {"pcm cbSize beyond size", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 8000, 16); x.Format.cbSize = 4; }, 18, false},
        {"float 32", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(2, 48000, 32); x.Format.wFormatTag = 3; }, 18, true},
        {"float 64", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(2, 48000, 32); x.Format.wFormatTag = 3; x.Format.wBitsPerSample = 64; x.Format.nBlockAlign = 16; x.Format.nAvgBytesPerSec = 768000; }, 18, true},
        {"float 16", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(2, 48000, 16); x.Format.wFormatTag = 3; }, 18, false},
        {"float rate off", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(2, 48000, 32); x.Format.wFormatTag = 3; x.Format.nAvgBytesPerSec = 1; }, 18, false},
        {"other tag passes", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format.wFormatTag = 0x55; x.Format.nChannels = 0; }, 18, true},
        {"extensible float", [](WAVEFORMATEXTENSIBLE& x) { x = ClientFormat(); }, 40, true},
        {"extensible pcm bad block", [](WAVEFORMATEXTENSIBLE& x) { x = ClientFormat(); x.SubFormat = kSubPcm; x.Format.nBlockAlign = 3; }, 40, false},
        {"extensible valid bits above container", [](WAVEFORMATEXTENSIBLE& x) { x = ClientFormat(); x.Samples.wValidBitsPerSample = 33; }, 40, false},
        {"extensible cbSize 21", [](WAVEFORMATEXTENSIBLE& x) { x = ClientFormat(); x.Format.cbSize = 21; }, 40, false},
        {"extensible foreign subtype passes", [](WAVEFORMATEXTENSIBLE& x) { x = ClientFormat(); x.SubFormat = kSubOther; x.Format.nAvgBytesPerSec = 1; }, 40, true},
        {"extensible size 39", [](WAVEFORMATEXTENSIBLE& x) { x = ClientFormat(); }, 39, false},
        {"size below 18", [](WAVEFORMATEXTENSIBLE& x) { x = {}; x.Format = Pcm(1, 8000, 16); }, 16, false},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        WAVEFORMATEXTENSIBLE f{};
        row.edit(f);
        IAudioMediaType* type = reinterpret_cast<IAudioMediaType*>(0x1234);
        const HRESULT hr = CreateAudioMediaType(&f.Format, row.size, &type);
        if (row.valid)
        {
            EXPECT_HR(S_OK, hr);
            ASSERT_NE(nullptr, type);
            type->Release();
        }
        else
        {
            EXPECT_HR(E_INVALIDARG, hr);
            EXPECT_EQ(nullptr, type);
        }
    }
}

TEST(CreateAudioMediaType, CopiesAndCompressionFlag)
{
    struct Row
    {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        UINT32 size;
        UINT32 copySize;
        BOOL compressed;
    };
    WAVEFORMATEXTENSIBLE pcmWithExtra{};
    pcmWithExtra.Format = Pcm(1, 8000, 16);
    pcmWithExtra.Format.cbSize = 4;
    WAVEFORMATEXTENSIBLE floatTag{};
    floatTag.Format = Pcm(1, 8000, 32);
    floatTag.Format.wFormatTag = 3;
    floatTag.Format.cbSize = 2;
    WAVEFORMATEXTENSIBLE adpcm{};
    adpcm.Format.wFormatTag = 2;
    adpcm.Format.cbSize = 6;
    WAVEFORMATEXTENSIBLE tagZero{};
    tagZero.Format.cbSize = 3;
    WAVEFORMATEXTENSIBLE extPcm = ClientFormat();
    extPcm.SubFormat = kSubPcm;
    WAVEFORMATEXTENSIBLE extOther = ClientFormat();
    extOther.SubFormat = kSubOther;
    extOther.Format.nAvgBytesPerSec = 7;
    const Row rows[] = {
        {"pcm keeps 18 bytes, cbSize 0", pcmWithExtra, 22, 18, FALSE},
        {"float tag keeps its extra bytes", floatTag, 20, 20, FALSE},
        {"compressed tag", adpcm, 24, 24, TRUE},
        {"tag 0 leaves the flag", tagZero, 21, 21, FALSE},
        {"extensible pcm", extPcm, 40, 40, FALSE},
        {"extensible float", ClientFormat(), 40, 40, FALSE},
        {"extensible other subtype", extOther, 40, 40, TRUE},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ComPtr<IAudioMediaType> type = Create(&row.format, row.size);
        ASSERT_TRUE(type);
        BOOL compressed = 0xdead;
        EXPECT_HR(S_OK, type->IsCompressedFormat(&compressed));
        EXPECT_EQ(row.compressed, compressed);
        const WAVEFORMATEX* copy = type->GetAudioFormat();
        ASSERT_NE(nullptr, copy);
        EXPECT_EQ(0, std::memcmp(&row.format, copy, 16));
        if (row.format.Format.wFormatTag == WAVE_FORMAT_PCM)
            EXPECT_EQ(0, copy->cbSize);
        else
            EXPECT_EQ(0, std::memcmp(&row.format, copy, row.copySize));
        EXPECT_EQ(row.copySize, 18u + copy->cbSize);
        EXPECT_EQ(copy, type->GetAudioFormat()) << "the pointer stays the object's";
    }
}

TEST(AudioMediaType, QueryInterfaceAndReferences)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    IAudioMediaType* type = nullptr;
    ASSERT_HR(S_OK, CreateAudioMediaType(&f.Format, 40, &type));
    EXPECT_HR(E_INVALIDARG, type->QueryInterface(IID_IUnknown, nullptr));
    IUnknown* unknown = nullptr;
    EXPECT_HR(S_OK, type->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown)));
    EXPECT_EQ(static_cast<IUnknown*>(type), unknown);
    void* other = reinterpret_cast<void*>(0x1234);
    EXPECT_HR(E_NOINTERFACE, type->QueryInterface(IID_IPropertyStore, &other));
    EXPECT_EQ(nullptr, other);
    EXPECT_EQ(3u, type->AddRef());
    EXPECT_EQ(2u, type->Release());
    EXPECT_EQ(1u, unknown->Release());
    EXPECT_EQ(0u, type->Release());
}

TEST(AudioMediaType, IsCompressedFormatNeedsItsArgument)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    ComPtr<IAudioMediaType> type = Create(&f, 40);
    EXPECT_HR(E_INVALIDARG, type->IsCompressedFormat(nullptr));
}

TEST(AudioMediaType, UncompressedFormatOfTheClientFormat)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    ComPtr<IAudioMediaType> type = Create(&f, 40);
    EXPECT_HR(E_POINTER, type->GetUncompressedAudioFormat(nullptr));
    UNCOMPRESSEDAUDIOFORMAT u;
    std::memset(&u, 0xcc, sizeof(u));
    ASSERT_HR(S_OK, type->GetUncompressedAudioFormat(&u));
    EXPECT_EQ(kSubFloat, u.guidFormatType);
    EXPECT_EQ(1u, u.dwSamplesPerFrame);
    EXPECT_EQ(4u, u.dwBytesPerSampleContainer);
    EXPECT_EQ(32u, u.dwValidBitsPerSample);
    EXPECT_EQ(16000.0f, u.fFramesPerSecond);
    EXPECT_EQ(0u, u.dwChannelMask);
}

TEST(AudioMediaType, UncompressedFormatTable)
{
    WAVEFORMATEXTENSIBLE ext = ClientFormat();
    ext.Format.nChannels = 2;
    ext.Format.nBlockAlign = 8;
    ext.Format.nAvgBytesPerSec = 128000;
    ext.Format.wBitsPerSample = 32;
    ext.Samples.wValidBitsPerSample = 24;
    ext.dwChannelMask = 3;
    ext.SubFormat = kSubPcm;
    WAVEFORMATEXTENSIBLE pcm{};
    pcm.Format = Pcm(2, 44100, 16);
    WAVEFORMATEXTENSIBLE compressed{};
    compressed.Format.wFormatTag = 0x55;
    compressed.Format.nChannels = 1;
    compressed.Format.nSamplesPerSec = 22050;
    compressed.Format.wBitsPerSample = 0;
    struct Row
    {
        const char* name;
        WAVEFORMATEXTENSIBLE format;
        UINT32 size;
        UNCOMPRESSEDAUDIOFORMAT expected;
    };
    const Row rows[] = {
        {"extensible", ext, 40, {kSubPcm, 2, 4, 24, 16000.0f, 3}},
        {"pcm tag", pcm, 18, {kSubPcm, 2, 2, 16, 44100.0f, 0}},
        {"compressed tag, also answered",
         compressed,
         18,
         {{0x55, 0x0000, 0x0010, {0x80, 0x00, 0x00, 0xaa, 0x00, 0x38, 0x9b, 0x71}}, 1, 0, 0, 22050.0f, 0}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        ComPtr<IAudioMediaType> type = Create(&row.format, row.size);
        ASSERT_TRUE(type);
        UNCOMPRESSEDAUDIOFORMAT u;
        std::memset(&u, 0xcc, sizeof(u));
        ASSERT_HR(S_OK, type->GetUncompressedAudioFormat(&u));
        EXPECT_EQ(row.expected.guidFormatType, u.guidFormatType);
        EXPECT_EQ(row.expected.dwSamplesPerFrame, u.dwSamplesPerFrame);
        EXPECT_EQ(row.expected.dwBytesPerSampleContainer, u.dwBytesPerSampleContainer);
        EXPECT_EQ(row.expected.dwValidBitsPerSample, u.dwValidBitsPerSample);
        EXPECT_EQ(row.expected.fFramesPerSecond, u.fFramesPerSecond);
        EXPECT_EQ(row.expected.dwChannelMask, u.dwChannelMask);
    }
}

// The frame-rate override (white-box: nothing public sets it).
TEST(AudioMediaType, FrameRateOverrideIncludingNaN)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    const float overrides[] = {8000.5f, std::numeric_limits<float>::quiet_NaN()};
    for (float value : overrides)
    {
        ComPtr<IAudioMediaType> type = Create(&f, 40);
        static_cast<CAudioMediaType*>(type.Get())->m_fFramesPerSecond = value;
        UNCOMPRESSEDAUDIOFORMAT u{};
        ASSERT_HR(S_OK, type->GetUncompressedAudioFormat(&u));
        if (std::isnan(value))
            EXPECT_TRUE(std::isnan(u.fFramesPerSecond));
        else
            EXPECT_EQ(value, u.fFramesPerSecond);
    }
}

TEST(AudioMediaType, IsEqualArguments)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    ComPtr<IAudioMediaType> type = Create(&f, 40);
    DWORD flags = 0xdead;
    EXPECT_HR(E_INVALIDARG, type->IsEqual(nullptr, &flags));
    EXPECT_EQ(0xdeadu, flags);
    EXPECT_HR(E_INVALIDARG, type->IsEqual(type.Get(), nullptr));
    EXPECT_HR(S_OK, type->IsEqual(type.Get(), &flags));
    EXPECT_EQ(0xEu, flags);
}

TEST(AudioMediaType, IsEqualWithMissingFormats)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    ComPtr<IAudioMediaType> full = Create(&f, 40);
    ComPtr<IAudioMediaType> empty1 = Create(nullptr, 0);
    ComPtr<IAudioMediaType> empty2 = Create(nullptr, 0);
    DWORD flags = 0xdead;
    EXPECT_HR(S_OK, empty1->IsEqual(empty2.Get(), &flags));
    EXPECT_EQ(0xEu, flags);
    flags = 0xdead;
    EXPECT_HR(S_FALSE, full->IsEqual(empty1.Get(), &flags));
    EXPECT_EQ(0u, flags);
    flags = 0xdead;
    EXPECT_HR(S_FALSE, empty1->IsEqual(full.Get(), &flags));
    EXPECT_EQ(0u, flags);
}

// IsEqual of the client format (A) against variants of it (B).
TEST(AudioMediaType, IsEqualTable)
{
    struct Row
    {
        const char* name;
        void (*editB)(WAVEFORMATEXTENSIBLE&);
        UINT32 sizeB;
        HRESULT hr;
        DWORD flags;
    };
    static const Row rows[] = {
        {"same format", [](WAVEFORMATEXTENSIBLE&) {}, 40, S_OK, 0xE},
        {"rate and byte rate wildcarded", [](WAVEFORMATEXTENSIBLE& b) { b.Format.nSamplesPerSec = 0; b.Format.nAvgBytesPerSec = 0; }, 40, S_OK, 0xE},
        {"48000 Hz", [](WAVEFORMATEXTENSIBLE& b) { b.Format.nSamplesPerSec = 48000; b.Format.nAvgBytesPerSec = 192000; }, 40, S_FALSE, 0x2},
        {"channels wildcarded", [](WAVEFORMATEXTENSIBLE& b) { b.Format.nChannels = 0; b.Format.nBlockAlign = 0; b.Format.nAvgBytesPerSec = 0; }, 40, S_OK, 0xE},
        {"bits wildcarded", [](WAVEFORMATEXTENSIBLE& b) { b.Format.wBitsPerSample = 0; b.Format.nBlockAlign = 0; b.Samples.wValidBitsPerSample = 0; }, 40, S_FALSE, 0x6},
        {"tag wildcarded", [](WAVEFORMATEXTENSIBLE& b) { b.Format.wFormatTag = 0; }, 40, S_OK, 0xE},
        {"other subtype", [](WAVEFORMATEXTENSIBLE& b) { b.SubFormat = kSubPcm; }, 40, S_FALSE, 0x0},
        {"channel mask differs", [](WAVEFORMATEXTENSIBLE& b) { b.dwChannelMask = 4; }, 40, S_FALSE, 0x6},
        {"pcm tag", [](WAVEFORMATEXTENSIBLE& b) { b = {}; b.Format = Pcm(1, 16000, 32); }, 18, S_FALSE, 0x0},
        {"float tag without extension", [](WAVEFORMATEXTENSIBLE& b) { b = {}; b.Format = Pcm(1, 16000, 32); b.Format.wFormatTag = 3; }, 18, S_FALSE, 0x0},
        {"byte rate differs", [](WAVEFORMATEXTENSIBLE& b) { b.Format.nAvgBytesPerSec = 64001; }, 40, S_FALSE, 0x2},
    };
    const WAVEFORMATEXTENSIBLE fa = ClientFormat();
    ComPtr<IAudioMediaType> a = Create(&fa, 40);
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.name);
        WAVEFORMATEXTENSIBLE fb = ClientFormat();
        row.editB(fb);
        // Through a foreign implementation, so that B may hold any format.
        ForeignType b(&fb, row.sizeB);
        DWORD flags = 0xdead;
        EXPECT_HR(row.hr, a->IsEqual(&b, &flags));
        EXPECT_EQ(row.flags, flags);
    }
}

TEST(AudioMediaType, IsEqualOfTwoObjectsOfTheSameFormat)
{
    const WAVEFORMATEXTENSIBLE f = ClientFormat();
    ComPtr<IAudioMediaType> a = Create(&f, 40);
    ComPtr<IAudioMediaType> b = Create(&f, 40);
    DWORD flags = 0xdead;
    EXPECT_HR(S_OK, a->IsEqual(b.Get(), &flags));
    EXPECT_EQ(0xEu, flags);
}

TEST(AudioMediaType, IsEqualOfPcmFormatsAndExtraBytes)
{
    // Two PCM types: equal even though one was given extra bytes (PCM keeps none).
    WAVEFORMATEXTENSIBLE pa{};
    pa.Format = Pcm(2, 48000, 16);
    WAVEFORMATEXTENSIBLE pb = pa;
    pb.Format.cbSize = 2;
    ComPtr<IAudioMediaType> a = Create(&pa, 18);
    ComPtr<IAudioMediaType> b = Create(&pb, 20);
    DWORD flags = 0xdead;
    EXPECT_HR(S_OK, a->IsEqual(b.Get(), &flags));
    EXPECT_EQ(0xEu, flags);

    // A foreign PCM format that claims extra bytes it does not carry: nothing
    // beyond its 18 bytes is compared (or read).
    ForeignType foreign(&pb, 18);
    flags = 0xdead;
    EXPECT_HR(S_OK, a->IsEqual(&foreign, &flags));
    EXPECT_EQ(0xEu, flags);

    // A compressed format with differing extra bytes: types and data equal, user data not.
    BYTE ca[24] = {}, cb[24] = {};
    auto* wa = reinterpret_cast<WAVEFORMATEX*>(ca);
    wa->wFormatTag = 2;
    wa->nChannels = 1;
    wa->nSamplesPerSec = 8000;
    wa->cbSize = 6;
    std::memcpy(cb, ca, sizeof(ca));
    cb[23] = 1;
    ComPtr<IAudioMediaType> ta = Create(ca, 24);
    ComPtr<IAudioMediaType> tb = Create(cb, 24);
    flags = 0xdead;
    EXPECT_HR(S_FALSE, ta->IsEqual(tb.Get(), &flags));
    EXPECT_EQ(0x6u, flags);
    cb[23] = 0;
    ComPtr<IAudioMediaType> tc = Create(cb, 24);
    EXPECT_HR(S_OK, ta->IsEqual(tc.Get(), &flags));
    EXPECT_EQ(0xEu, flags);
}
