// wovctl run by hand in the prefix sees the prefix's default machine of the
// virtual codec, and the keyword spoken from another process (vcodec-params
// hear) reaches it. The value changes the prefix: a prefix of this test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include "capture_library.h"
#include "wav.h"
#include "wov_client.h"
#include "wovctl_runner.h"

#include <string>

using orv::test::RunProgram;
using orv::test::RunWovctl;
using orv::test::StartProgram;

namespace {

constexpr const char* kLaptopMic = "{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}";

std::wstring SourcePath(const char* relative)
{
    return orv::test::WindowsPath(std::string(ORV_SOURCE_DIR) + relative);
}

std::vector<float> WavSamples(const std::wstring& path)
{
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!orv::tools::ReadFileBytes(path, &bytes, &error)) {
        ADD_FAILURE() << error;
        return {};
    }
    const auto wav = orv::tools::ParseWav(bytes, &error);
    if (!wav) {
        ADD_FAILURE() << orv::tools::Utf8(path.c_str()) << ": " << error;
        return {};
    }
    EXPECT_EQ(orv::tools::kWaveFormatIeeeFloat, wav->formatTag);
    EXPECT_EQ(1u, wav->channels);
    EXPECT_EQ(16000u, wav->sampleRate);
    return wav->samples;
}

class WovctlDefaultMachine : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", SourcePath("/sim/machines/laptop-kws.json")})
                         .exitCode);
    }
    void TearDown() override { RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}); }
};

TEST_F(WovctlDefaultMachine, StatusSeesTheKeywordEndpointOfTheMachineThePrefixNames)
{
    auto run = RunWovctl({L"status", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ(true, run.json["supported"]) << run.out;
    EXPECT_EQ(kLaptopMic, run.json["endpoint_id"]) << run.out;

    ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}).exitCode);
    run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(false, run.json["supported"]) << run.out;
    EXPECT_EQ("0x80070490", run.json["endpoint_id"]["hresult"]) << run.out;
}

// The speaker may speak before the client has armed: the keyword waits for
// the detector that arms.
TEST_F(WovctlDefaultMachine, WaitIsWokenByTheKeywordSpokenFromAnotherProcess)
{
    auto wait = StartProgram(L"wovctl.exe", {L"wait", L"--timeout", L"60", L"--json"});
    ASSERT_TRUE(wait->started());
    const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"60000"});
    EXPECT_EQ(0, hear.exitCode) << hear.out;
    EXPECT_NE(std::string::npos, hear.out.find("heard")) << hear.out;
    const auto run = wait->Finish();
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("detected", run.json["outcome"]) << run.out;
    EXPECT_EQ(true, run.json["armed"]) << run.out;
}

TEST_F(WovctlDefaultMachine, ListenWritesTheSpeechTheMachineBuffersAfterTheKeyword)
{
    const std::wstring out = orv::test::TempPath(L"listen.wav");
    auto listen = StartProgram(L"wovctl.exe", {L"listen", L"--timeout", L"60", L"--out", out, L"--json"});
    ASSERT_TRUE(listen->started());
    EXPECT_EQ(0, RunProgram(L"vcodec-params.exe", {L"hear", L"60000"}).exitCode);
    const auto run = listen->Finish();
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("detected", run.json["outcome"]) << run.out;

    // A detection buffers the endpoint's speech source, the description's WAV;
    // listen stops at the digital silence that ends it.
    const std::vector<float> expected = WavSamples(SourcePath("/sim/data/hey-orvane.wav"));
    const std::vector<float> got = WavSamples(out);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ("digital silence after the speech", run.json["speech"]["end"]) << run.out;
    EXPECT_EQ(got.size(), run.json["speech"]["frames"]) << run.out;
    ASSERT_LE(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(expected[i], got[i]) << "sample " << i;
    for (std::size_t i = got.size(); i < expected.size(); ++i)
        ASSERT_EQ(0.0f, expected[i]) << "speech not read, sample " << i;
    ::DeleteFileW(out.c_str());
}

// Nobody armed: the speaker gives up and takes the keyword back, so a client
// that arms afterwards does not wake from it.
TEST_F(WovctlDefaultMachine, AKeywordNobodyHeardIsTakenBack)
{
    const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"200"});
    EXPECT_EQ(1, hear.exitCode) << hear.out;
    const auto run = RunWovctl({L"wait", L"--timeout", L"0.5", L"--json"});
    EXPECT_EQ(3, run.exitCode) << run.out;
    EXPECT_EQ("timeout", run.json["outcome"]) << run.out;
}

TEST_F(WovctlDefaultMachine, RecordWritesWhatTheCaptureLibraryRecorded)
{
    ASSERT_FALSE(orv::test::InstallCaptureLibrary(orv::test::CaptureLibrary::Complete,
                                                  orv::test::DriverPackageFolder())
                     .empty());
    const std::wstring out = orv::test::TempPath(L"record.bin");
    const auto run = RunWovctl({L"record", L"--seconds", L"0.2", L"--out", out, L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    const long bytes = run.json["bytes"].get<long>();
    EXPECT_GT(bytes, 0) << run.out;
    std::vector<std::uint8_t> written;
    std::string error;
    ASSERT_TRUE(orv::tools::ReadFileBytes(out, &written, &error)) << error;
    EXPECT_EQ(static_cast<std::size_t>(bytes), written.size());
    ::DeleteFileW(out.c_str());
}

} // namespace
