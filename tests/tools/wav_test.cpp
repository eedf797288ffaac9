// The WAV files that `wovctl listen` and the demo write.
#include <windows.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "wav.h"

using namespace orv::tools;

namespace {

std::uint32_t U32(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::uint16_t U16(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::string Tag(const std::vector<std::uint8_t>& b, std::size_t at)
{
    return std::string(reinterpret_cast<const char*>(b.data() + at), 4);
}

} // namespace

TEST(FloatWav, HeaderIsIeeeFloatMono16kWithFactChunk)
{
    const float samples[] = {0.0f, 0.5f, -0.5f};
    const auto b = BuildFloatWav(samples);
    ASSERT_EQ(58u + 12u, b.size());
    EXPECT_EQ("RIFF", Tag(b, 0));
    EXPECT_EQ(b.size() - 8, U32(b, 4));
    EXPECT_EQ("WAVE", Tag(b, 8));
    EXPECT_EQ("fmt ", Tag(b, 12));
    EXPECT_EQ(18u, U32(b, 16));
    EXPECT_EQ(3u, U16(b, 20));      // WAVE_FORMAT_IEEE_FLOAT
    EXPECT_EQ(1u, U16(b, 22));      // mono
    EXPECT_EQ(16000u, U32(b, 24));
    EXPECT_EQ(64000u, U32(b, 28));  // bytes a second
    EXPECT_EQ(4u, U16(b, 32));      // block align
    EXPECT_EQ(32u, U16(b, 34));
    EXPECT_EQ(0u, U16(b, 36));      // cbSize
    EXPECT_EQ("fact", Tag(b, 38));
    EXPECT_EQ(3u, U32(b, 46));
    EXPECT_EQ("data", Tag(b, 50));
    EXPECT_EQ(12u, U32(b, 54));
    float second;
    std::memcpy(&second, b.data() + 62, 4);
    EXPECT_EQ(0.5f, second);
}

TEST(FloatWav, ParsesBackBitForBit)
{
    std::vector<float> samples;
    for (int i = 0; i < 1000; ++i)
        samples.push_back(static_cast<float>(std::sin(i * 0.01)) * 0.8f);
    samples.push_back(-1.0f);
    samples.push_back(-0.0f);
    const auto bytes = BuildFloatWav(samples);
    std::string error;
    const auto wav = ParseWav(bytes, &error);
    ASSERT_TRUE(wav) << error;
    EXPECT_EQ(kWaveFormatIeeeFloat, wav->formatTag);
    EXPECT_EQ(1u, wav->channels);
    EXPECT_EQ(16000u, wav->sampleRate);
    EXPECT_EQ(32u, wav->bitsPerSample);
    ASSERT_TRUE(wav->factSamples);
    EXPECT_EQ(samples.size(), *wav->factSamples);
    ASSERT_EQ(samples.size(), wav->samples.size());
    EXPECT_EQ(0, std::memcmp(samples.data(), wav->samples.data(), samples.size() * 4));
}

TEST(FloatWav, EmptySpeechMakesAValidFile)
{
    const auto wav = ParseWav(BuildFloatWav({}));
    ASSERT_TRUE(wav);
    EXPECT_TRUE(wav->samples.empty());
    EXPECT_EQ(0u, wav->factSamples.value_or(99));
}

TEST(ParseWav, ReadsPcm16AndSkipsUnknownAndOddSizedChunks)
{
    std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'A', 'V', 'E',
                                   'L', 'I', 'S', 'T', 3, 0, 0, 0, 'a', 'b', 'c', 0, // odd size, padded
                                   'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 1, 0, 0x80, 0x3E, 0, 0,
                                   0, 0x7D, 0, 0, 2, 0, 16, 0,
                                   'd', 'a', 't', 'a', 4, 0, 0, 0, 0x00, 0x40, 0x00, 0xC0};
    const auto wav = ParseWav(b);
    ASSERT_TRUE(wav);
    EXPECT_EQ(kWaveFormatPcm, wav->formatTag);
    ASSERT_EQ(2u, wav->samples.size());
    EXPECT_FLOAT_EQ(0.5f, wav->samples[0]);
    EXPECT_FLOAT_EQ(-0.5f, wav->samples[1]);
}

TEST(ParseWav, RefusesMalformedFiles)
{
    const auto good = BuildFloatWav(std::vector<float>(4, 0.25f));
    auto truncated = good;
    truncated.resize(good.size() - 3); // the data chunk now runs past the end
    auto notRiff = good;
    notRiff[0] = 'X';
    auto eightBit = good;
    eightBit[20] = 1;  // PCM
    eightBit[34] = 8;  // 8 bits
    auto noData = good;
    noData[50] = 'x'; // data chunk renamed
    const struct
    {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } cases[] = {
        {"empty", {}},
        {"truncated", truncated},
        {"not RIFF", notRiff},
        {"8-bit PCM", eightBit},
        {"no data chunk", noData},
        {"header only", std::vector<std::uint8_t>(good.begin(), good.begin() + 12)},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(ParseWav(c.bytes, &error)) << c.name;
        EXPECT_FALSE(error.empty()) << c.name;
    }
}

TEST(WavFiles, WriteAndReadBackThroughTheFileSystem)
{
    wchar_t folder[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, folder));
    const std::wstring path = std::wstring(folder) + L"orv-wav-test-" + std::to_wstring(::GetCurrentProcessId()) + L".wav";
    const auto bytes = BuildFloatWav(std::vector<float>(320, 0.125f));
    std::string error;
    ASSERT_TRUE(WriteFileBytes(path, bytes, &error)) << error;
    std::vector<std::uint8_t> back;
    ASSERT_TRUE(ReadFileBytes(path, &back, &error)) << error;
    EXPECT_EQ(bytes, back);
    ::DeleteFileW(path.c_str());
    EXPECT_FALSE(ReadFileBytes(path, &back, &error));
    EXPECT_FALSE(WriteFileBytes(std::wstring(folder) + L"no-such-folder\\x.wav", bytes, &error));
}
