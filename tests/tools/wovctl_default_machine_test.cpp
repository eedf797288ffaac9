// wovctl run by hand on the virtual codec's default machine (--virtual-codec
// default, which needs nothing registered) sees the machine vcodec-params
// names, and the keyword spoken from another process (vcodec-params hear)
// reaches it. The cases change the user's default machine and speak the
// keyword to every process of the user: under CTest in a prefix of their own,
// one at a time.
#include <windows.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wav.h"
#include "wov_client.h"
#include "wovctl_runner.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

using orv::test::RunProgram;

namespace {

constexpr const char* kLaptopMic = "{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}";

// wovctl of the cases' own folder, on the default machine in its own process.
orv::test::WovctlRun RunWovctl(std::vector<std::wstring> args)
{
    args.insert(args.begin(), {L"--virtual-codec", L"default"});
    return orv::test::RunAppWovctl(args);
}

std::unique_ptr<orv::test::RunningProgram> StartWovctl(std::vector<std::wstring> args)
{
    args.insert(args.begin(), {L"--virtual-codec", L"default"});
    return orv::test::StartAppWovctl(args);
}

const std::wstring& Laptop()
{
    static const std::wstring laptop = orv::test::TempMachine("laptop-kws.json");
    return laptop;
}

std::wstring Speech()
{
    return orv::test::TestDataPath(L"data\\hey-orvane.wav");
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
        ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", Laptop()}).exitCode);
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
    EXPECT_TRUE(run.json["endpoint_id"].is_null()) << run.out;
    EXPECT_EQ("0x80070490", run.json["endpoint_id_error"]["hresult"]) << run.out;
}

// The speaker may speak before the client has armed: the keyword waits for
// the detector that arms.
TEST_F(WovctlDefaultMachine, WaitIsWokenByTheKeywordSpokenFromAnotherProcess)
{
    auto wait = StartWovctl({L"wait", L"--timeout", L"60", L"--json"});
    ASSERT_TRUE(wait->started());
    const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"60000"});
    EXPECT_EQ(0, hear.exitCode) << hear.out;
    EXPECT_NE(std::string::npos, hear.out.find("heard")) << hear.out;
    const auto run = wait->Finish();
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("detected", run.json["outcome"]) << run.out;
    EXPECT_EQ(true, run.json["armed"]) << run.out;
}

// The last sample of the source that a person would hear (above -80 dBFS).
std::size_t SpeechEnd(const std::vector<float>& samples)
{
    std::size_t end = 0;
    for (std::size_t i = 0; i < samples.size(); ++i)
        if (std::fabs(samples[i]) > 1e-4f)
            end = i + 1;
    return end;
}

// wovctl listen in a process of its own, with progress lines, and the keyword
// spoken to it from another.
orv::test::WovctlRun ListenToTheKeyword(const std::wstring& out)
{
    auto listen = StartWovctl({L"listen", L"--timeout", L"60", L"--out", out, L"--json"});
    EXPECT_TRUE(listen->started());
    EXPECT_EQ(0, RunProgram(L"vcodec-params.exe", {L"hear", L"60000"}).exitCode);
    return listen->Finish();
}

TEST_F(WovctlDefaultMachine, ListenWritesTheSpeechTheMachineBuffersAfterTheKeyword)
{
    const std::wstring out = orv::test::TempPath(L"listen.wav");
    const auto run = ListenToTheKeyword(out);
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("detected", run.json["outcome"]) << run.out;

    // A detection buffers the endpoint's speech source, the description's WAV;
    // listen stops at the end of the utterance and keeps the speech to it.
    const std::vector<float> expected = WavSamples(Speech());
    const std::vector<float> got = WavSamples(out);
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ("the end of the utterance", run.json["speech"]["end"]) << run.out;
    EXPECT_EQ(got.size(), run.json["speech"]["frames"]) << run.out;
    ASSERT_LE(got.size(), expected.size());
    for (std::size_t i = 0; i < got.size(); ++i)
        ASSERT_EQ(expected[i], got[i]) << "sample " << i;
    EXPECT_NEAR(static_cast<double>(SpeechEnd(expected)), static_cast<double>(got.size()), 160.0)
        << "the speech is read to its end, and the silence after it left out";
    ::DeleteFileW(out.c_str());
}

// The laptop with its microphone in a room: white noise at -50 dBFS under the
// speech and after it, so that it never falls digitally silent.
std::wstring NoisyLaptop()
{
    std::vector<std::uint8_t> bytes;
    std::string error;
    EXPECT_TRUE(orv::tools::ReadFileBytes(Laptop(), &bytes, &error)) << error;
    auto machine = nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
    machine["endpoints"][0]["speech"] = {{"wav", orv::tools::Utf8(Speech().c_str())},
                                         {"keywordEndSeconds", 0.775},
                                         {"noiseDbfs", -50}};
    const std::string text = machine.dump(2);
    const std::wstring path = orv::test::TempPath(L"laptop-noisy.json");
    EXPECT_TRUE(orv::tools::WriteFileBytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                           &error))
        << error;
    return path;
}

double RmsDb(const float* samples, std::size_t n)
{
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i)
        sum += static_cast<double>(samples[i]) * samples[i];
    return 10 * std::log10(sum / static_cast<double>(n) + 1e-30);
}

TEST_F(WovctlDefaultMachine, ListenFindsTheEndOfTheUtteranceOnACleanAndOnANoisyMicrophone)
{
    const std::vector<float> source = WavSamples(Speech());
    const double speechEndMs = SpeechEnd(source) / 16.0; // 2441 ms
    for (bool noisy : {false, true}) {
        SCOPED_TRACE(noisy ? "noisy" : "clean");
        if (noisy) {
            ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", NoisyLaptop()}).exitCode);
        }
        const std::wstring out = orv::test::TempPath(L"utterance.wav");
        const auto run = ListenToTheKeyword(out);
        ASSERT_EQ(0, run.exitCode) << run.out;
        const auto& speech = run.json["speech"];
        EXPECT_EQ("the end of the utterance", speech["end"]) << run.out;
        EXPECT_EQ(500, speech["hangover_ms"]);
        // Found where the speech ends (its faint tail may sink under the noise),
        // and the reading stopped a hang-over later: within a few hundred ms.
        const double endMs = speech["utterance_end_ms"].get<double>();
        EXPECT_GE(endMs, speechEndMs - 60) << run.out;
        EXPECT_LE(endMs, speechEndMs + 10) << run.out;
        const double readMs = speech["frames_read"].get<double>() / 16.0;
        EXPECT_GE(readMs, endMs + 500) << run.out;
        EXPECT_LE(readMs, endMs + 500 + 20) << run.out;

        // The file left behind holds the utterance, noise and all.
        const std::vector<float> got = WavSamples(out);
        EXPECT_EQ(static_cast<std::size_t>(std::lround(endMs * 16)), got.size());
        ASSERT_GT(got.size(), 128u);
        if (noisy) {
            EXPECT_NEAR(-50.0, RmsDb(got.data(), 128), 3.0) << "the room before the first word";
        } else {
            ASSERT_LE(got.size(), source.size());
            EXPECT_TRUE(std::equal(got.begin(), got.end(), source.begin())) << "the speech as it was spoken";
        }

        // For people: progress lines without carriage returns outside a
        // terminal, and times to a tenth of a millisecond.
        for (std::size_t at = run.err.find('\r'); at != std::string::npos; at = run.err.find('\r', at + 1))
            EXPECT_EQ('\n', run.err[at + 1]) << "a line rewritten at " << at << ": " << run.err;
        EXPECT_NE(std::string::npos, run.err.find("reading speech: ")) << run.err;
        for (double ms : {run.json["woken_after_ms"].get<double>(), speech["opened_after_ms"].get<double>(), endMs})
            EXPECT_NEAR(std::round(ms * 10), ms * 10, 1e-6) << ms;
        ::DeleteFileW(out.c_str());
    }
}

// On a machine of its own (a description file), wovctl hears the keyword
// spoken from another process as well: what a user without the hardware runs.
TEST_F(WovctlDefaultMachine, WaitOnAMachineFileOfItsOwnIsWokenByTheKeywordSpokenOutside)
{
    RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"});
    auto wait = orv::test::StartAppWovctl({L"wait", L"--virtual-codec", Laptop(), L"--timeout", L"60", L"--json"});
    ASSERT_TRUE(wait->started());
    const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"60000"});
    EXPECT_EQ(0, hear.exitCode) << hear.out << hear.err;
    const auto run = wait->Finish();
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("detected", run.json["outcome"]) << run.out;
    EXPECT_EQ(orv::tools::Utf8(Laptop().c_str()), run.json["virtual_codec"]["machine"]) << run.out;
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
    // Beside the application: the first place the DLL looks for it.
    const std::wstring beside = orv::test::AppFolder() + L"VoxCapLib64.dll";
    ASSERT_TRUE(::CopyFileW(orv::test::TestFilePath(orv::test::TestFile::CaptureLibrary).c_str(), beside.c_str(), FALSE))
        << ::GetLastError();
    // A WAV file by default, the capture library's bytes with --raw.
    const std::wstring wav = orv::test::TempPath(L"record.wav");
    auto run = RunWovctl({L"record", L"--seconds", L"0.2", L"--out", wav, L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    const long bytes = run.json["bytes"].get<long>();
    EXPECT_GT(bytes, 0) << run.out;
    EXPECT_EQ("wav", run.json["format"]) << run.out;
    const std::vector<float> samples = WavSamples(wav);
    EXPECT_EQ(static_cast<std::size_t>(bytes) / 4, samples.size());
    EXPECT_EQ(samples.size(), run.json["frames"]);

    const std::wstring raw = orv::test::TempPath(L"record.bin");
    run = RunWovctl({L"record", L"--seconds", L"0.2", L"--out", raw, L"--raw", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("raw", run.json["format"]) << run.out;
    std::vector<std::uint8_t> written;
    std::string error;
    ASSERT_TRUE(orv::tools::ReadFileBytes(raw, &written, &error)) << error;
    ASSERT_EQ(static_cast<std::size_t>(run.json["bytes"].get<long>()), written.size());
    ASSERT_EQ(samples.size() * 4, written.size());
    EXPECT_EQ(0, std::memcmp(samples.data(), written.data(), written.size())) << "the same recording, bare";
    ::DeleteFileW(wav.c_str());
    ::DeleteFileW(raw.c_str());
}

} // namespace
