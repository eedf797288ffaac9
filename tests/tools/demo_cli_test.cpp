// The command lines of the demo and of vcodec-params, run as a user runs them:
// every mistake is a clear message and exit 2, --help exits 0.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "orv_version.h"
#include "wov_client.h"
#include "wovctl_runner.h"

using orv::test::RunProgram;

namespace {

struct Row
{
    std::vector<std::wstring> args;
    int exitCode;
    const char* says;
};

} // namespace

TEST(DemoCommandLine, EveryMistakeExitsTwoWithAMessageAndHelpExitsZero)
{
    // Each of these would otherwise run the demo, or hang it: -5 ms and
    // 99999999999 ms were a wait of 49 days, "abc" no delay at all.
    const Row rows[] = {
        {{L"--delay-ms", L"-5"}, 2, "--delay-ms: -5 is out of range: the range is 0 to 60000"},
        {{L"--delay-ms", L"99999999999"}, 2, "99999999999 is out of range: the range is 0 to 60000"},
        {{L"--delay-ms", L"abc"}, 2, "--delay-ms: not a number: \"abc\""},
        {{L"--delay-ms", L"nan"}, 2, "not a number"},
        {{L"--delay-ms", L"2.5"}, 2, "not a whole number"},
        {{L"--delay-ms"}, 2, "--delay-ms"},
        {{L"--hangover", L"inf"}, 2, "--hangover: not a number"},
        {{L"--bogus"}, 2, "--bogus"},
        {{L"extra"}, 2, "extra"},
        {{L"--virtual-codec", L"a.json", L"--machine", L"b.json"}, 2, "excludes"},
    };
    for (const Row& row : rows) {
        const auto run = RunProgram(L"orvdemo.exe", row.args);
        SCOPED_TRACE(orv::tools::Utf8(row.args[0].c_str()));
        EXPECT_EQ(row.exitCode, run.exitCode) << run.out << run.err;
        EXPECT_NE(std::string::npos, run.err.find(row.says)) << run.err;
        EXPECT_EQ(std::string::npos, run.out.find("virtual codec loaded")) << "nothing ran";
    }
    const auto help = RunProgram(L"orvdemo.exe", {L"--help"});
    EXPECT_EQ(0, help.exitCode) << help.out << help.err;
    for (const char* option : {"--machine", "--virtual-codec", "--out-dir", "--delay-ms", "--hangover", "Exit codes"})
        EXPECT_NE(std::string::npos, help.out.find(option)) << option << ": " << help.out;
}

TEST(DemoCommandLine, FilesThatCannotBeMadeOrReadExitSixBeforeAnythingRuns)
{
    const std::wstring outDir = orv::test::TempPath(L"demo-out");
    const std::wstring nowhere = orv::test::TempPath(L"no\\such\\folder\\demo");
    auto run = RunProgram(L"orvdemo.exe", {L"--out-dir", nowhere});
    EXPECT_EQ(6, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find(orv::tools::Utf8(nowhere.c_str()) + ": ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("(error 3)")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("virtual codec loaded")) << run.out;

    // A folder that is there, with a folder where the WAV file should go: the
    // files are made before the machine is even loaded.
    ASSERT_TRUE(::CreateDirectoryW(outDir.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring blocked = outDir + L"\\speech.wav";
    ASSERT_TRUE(::CreateDirectoryW(blocked.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    run = RunProgram(L"orvdemo.exe", {L"--out-dir", outDir});
    EXPECT_EQ(6, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("speech.wav: ")) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("virtual codec loaded")) << run.out;
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((outDir + L"\\timeline.svg").c_str()));
    ::RemoveDirectoryW(blocked.c_str());

    const std::wstring noMachine = orv::test::TempPath(L"no-such-machine.json");
    run = RunProgram(L"orvdemo.exe", {L"--out-dir", outDir, L"--machine", noMachine});
    EXPECT_EQ(6, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("cannot load the machine description")) << run.out;
    run = RunProgram(L"orvdemo.exe", {L"--out-dir", outDir, L"--virtual-codec", noMachine});
    EXPECT_EQ(6, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("no-such-machine.json does not load")) << run.out;
    for (const wchar_t* name : {L"\\speech.wav", L"\\timeline.svg"})
        EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((outDir + name).c_str())) << "nothing left behind";
    ::RemoveDirectoryW(outDir.c_str());
}

// What a user without the hardware runs: the demo on the virtual codec in its
// own process, with nothing registered.
TEST(DemoCommandLine, RunsOnTheVirtualCodecInItsOwnProcess)
{
    const std::wstring outDir = orv::test::TempPath(L"demo-in-process");
    const auto run = RunProgram(L"orvdemo.exe", {L"--virtual-codec", orv::test::TempMachine("laptop-kws.json"),
                                                 L"--out-dir", outDir, L"--delay-ms", L"0"});
    EXPECT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_NE(std::string::npos, run.out.find("in this process (" +
                                              orv::tools::Utf8((orv::test::TestProgramFolder() + L"OrvWovApi.dll").c_str()) +
                                              ", not registered)"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("buffered speech the virtual codec still holds: 0 frames")) << run.out;
    for (const wchar_t* name : {L"\\speech.wav", L"\\timeline.svg"})
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW((outDir + name).c_str()));
}

TEST(VcodecParamsCommandLine, HelpExitsZeroAndAMistakeTwo)
{
    auto run = RunProgram(L"vcodec-params.exe", {L"--help"});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_NE(std::string::npos, run.out.find("usage: vcodec-params hold | signal | hear [MS]")) << run.out;
    run = RunProgram(L"vcodec-params.exe", {L"--version"});
    EXPECT_EQ(0, run.exitCode) << run.err;
    EXPECT_EQ("vcodec-params " ORV_VERSION_STRING "\r\n", run.out);
    // A mistake says what is wrong with the line, then the usage.
    const Row rows[] = {
        {{}, 2, "a command is required"},
        {{L"shout"}, 2, "unknown command 'shout'"},
        {{L"hear", L"soon"}, 2, "hear: not a number of milliseconds: soon"},
        {{L"hear", L"1", L"2"}, 2, "hear takes at most one number"},
        {{L"hold", L"now"}, 2, "hold takes no arguments"},
        {{L"signal", L"now"}, 2, "signal takes no arguments"},
        {{L"check"}, 2, "check takes one description file"},
        {{L"machine"}, 2, "machine takes one description file"},
        {{L"list", L"a.json", L"b.json"}, 2, "list takes at most one description file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(testing::Message() << row.args.size() << " arguments, " << row.says);
        run = RunProgram(L"vcodec-params.exe", row.args);
        EXPECT_EQ(row.exitCode, run.exitCode);
        EXPECT_NE(std::string::npos, run.err.find(std::string("vcodec-params: ") + row.says)) << run.err;
        EXPECT_NE(std::string::npos, run.err.find("usage: vcodec-params")) << run.err;
        EXPECT_EQ("", run.out);
    }
}

// list shows a description's endpoints as a program sees them: ID, flow,
// state, the roles it is the default for, and whether a detector is behind it.
TEST(VcodecParamsCommandLine, ListShowsADescriptionsEndpoints)
{
    const auto run = RunProgram(L"vcodec-params.exe",
                                {L"list", orv::test::TestDataPath(L"machines\\usb-headset.json")});
    ASSERT_EQ(0, run.exitCode) << run.err;
    std::string out = run.out;
    for (auto at = out.find('\r'); at != std::string::npos; at = out.find('\r'))
        out.erase(at, 1);
    EXPECT_NE(std::string::npos, out.find("4 endpoints\n")) << out;
    EXPECT_NE(std::string::npos, out.find("{0.0.1.00000000}.{c5e17a94-2d3b-4f08-a6c1-8b9e0d4f7a04}\n"
                                          "  capture, active\n"
                                          "  name: Headset Microphone (Orvane USB Headset)\n"))
        << out;
    EXPECT_NE(std::string::npos,
              out.find("{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}\n"
                       "  capture, active, the default for console multimedia communications, keyword detector\n"))
        << out;
    EXPECT_NE(std::string::npos, out.find("{0.0.0.00000000}.{9b2d4f60-1c7e-4a35-b8e9-3d5f0a6c2e03}\n"
                                          "  render, active, the default for console multimedia communications\n"))
        << out;

    const auto bad = RunProgram(L"vcodec-params.exe", {L"list", orv::test::TempPath(L"no\\such\\machine.json")});
    EXPECT_EQ(1, bad.exitCode);
    EXPECT_NE(std::string::npos, bad.err.find("no such file")) << bad.err;
}
