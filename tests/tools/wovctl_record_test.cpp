// Recording and training with wovctl run as a user runs it, on the virtual
// codec in its own process (--virtual-codec), from a folder of its own with
// the capture library beside it. The machine keeps the keyword adapter's state
// in a file, so that the model trained by one run is there for the next.
#include <windows.h>

#include <gtest/gtest.h>

#include "wov_client.h"
#include "wovctl_runner.h"

using orv::test::TempPath;

namespace {

orv::test::WovctlRun Wovctl(const std::wstring& machine, std::vector<std::wstring> args)
{
    args.insert(args.begin(), {L"--virtual-codec", machine});
    args.push_back(L"--json");
    return orv::test::RunAppWovctl(args);
}

TEST(WovctlRecording, RecordVerifyTrainAndDeleteTheUserModel)
{
    const std::wstring laptop = orv::test::TempMachine("laptop-kws.json");
    const std::wstring beside = orv::test::AppFolder() + L"VoxCapLib64.dll";
    ASSERT_TRUE(::CopyFileW(orv::test::TestFilePath(orv::test::TestFile::CaptureLibrary).c_str(), beside.c_str(), FALSE))
        << ::GetLastError();
    std::vector<std::wstring> files;
    for (int i = 0; i < 3; ++i) {
        files.push_back(TempPath(L"rec" + std::to_wstring(i) + L".bin"));
        const auto run = Wovctl(laptop, {L"record", L"--seconds", L"0.1", L"--raw", L"--out", files.back()});
        ASSERT_EQ(0, run.exitCode) << run.out << run.err;
        EXPECT_GT(run.json["bytes"].get<long>(), 0) << run.out;
    }
    auto run = Wovctl(laptop, {L"verify", L"--raw", files[0]});
    EXPECT_EQ(0, run.exitCode) << run.out;

    std::vector<std::wstring> train = {L"train", L"--raw"};
    train.insert(train.end(), files.begin(), files.end());
    run = Wovctl(laptop, train);
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ(3u, run.json["recordings"].size());
    EXPECT_EQ(true, Wovctl(laptop, {L"status"}).json["trained_user"]);

    // With a model the user keyword can be enabled.
    run = Wovctl(laptop, {L"set", L"user-keyword", L"on"});
    EXPECT_EQ(0, run.exitCode) << run.out;

    run = Wovctl(laptop, {L"delete-model"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ(false, Wovctl(laptop, {L"status"}).json["trained_user"]);
    ::DeleteFileW(beside.c_str());
}

// The capture library decides what a recording holds; when that is not the
// length asked for, wovctl says so rather than leave the user to wonder.
TEST(WovctlRecording, ARecordingOfAnotherLengthThanAskedIsExplained)
{
    const std::wstring laptop = orv::test::TempMachine("laptop-kws.json");
    const std::wstring beside = orv::test::AppFolder() + L"VoxCapLib64.dll";
    ASSERT_TRUE(::CopyFileW(orv::test::TestFilePath(orv::test::TestFile::CaptureLibrary).c_str(), beside.c_str(), FALSE))
        << ::GetLastError();
    const std::wstring file = TempPath(L"one-second.wav");
    const auto run = Wovctl(laptop, {L"record", L"--seconds", L"1", L"--out", file});
    ::DeleteFileW(beside.c_str());
    ::DeleteFileW(file.c_str());
    ASSERT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_EQ(1, run.json["requested_seconds"]) << run.out;
    // The virtual codec's library records the laptop's whole utterance.
    EXPECT_EQ(45216u, run.json["frames"]) << run.out;
    ASSERT_TRUE(run.json["note"].is_string()) << run.out;
    EXPECT_EQ(0u, run.json["note"].get<std::string>().find("the capture library delivered 2.826 s for the 1 s asked for"))
        << run.out;
}

} // namespace
