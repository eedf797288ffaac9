// Recording and training with wovctl, in a prefix of its own into which the
// test installs the virtual codec's capture library.
#include "capture_library.h"
#include "commands.h"
#include "exit_codes.h"
#include "vcodec_fixture.h"
#include "wovctl_runner.h"

using namespace orv::wovctl;
using namespace orv::test;

TEST_F(WovctlOnVirtualCodec, RecordVerifyTrainAndDeleteTheUserModel)
{
    Load("laptop-kws.json");
    ASSERT_FALSE(InstallCaptureLibrary(CaptureLibrary::Complete, DriverPackageFolder()).empty());
    std::vector<std::wstring> files;
    for (int i = 0; i < 3; ++i) {
        Options rec = Make(Command::Record);
        rec.recordSeconds = 0.1;
        files.push_back(orv::test::TempPath(L"rec" + std::to_wstring(i) + L".bin"));
        rec.out = orv::tools::Utf8(files.back().c_str());
        const CommandResult r = RunCommand(rec, nullptr);
        ASSERT_EQ(kExitOk, r.exitCode) << r.result.dump(2);
        EXPECT_GT(r.result["bytes"].get<long>(), 0) << r.result.dump(2);
    }
    Options verify = Make(Command::Verify);
    verify.files = {orv::tools::Utf8(files[0].c_str())};
    CommandResult r = RunCommand(verify, nullptr);
    EXPECT_EQ(kExitOk, r.exitCode) << r.result.dump(2);

    Options train = Make(Command::Train);
    for (const auto& f : files)
        train.files.push_back(orv::tools::Utf8(f.c_str()));
    r = RunCommand(train, nullptr);
    ASSERT_EQ(kExitOk, r.exitCode) << r.result.dump(2);
    EXPECT_EQ(3u, r.result["recordings"].size());
    EXPECT_EQ(true, RunCommand(Make(Command::Status), nullptr).result["trained_user"]);

    // With a model the user keyword can be enabled.
    Options set = Make(Command::Set);
    set.setting = Setting::UserKeyword;
    set.value = 1;
    r = RunCommand(set, nullptr);
    EXPECT_EQ(kExitOk, r.exitCode) << r.result.dump(2);

    r = RunCommand(Make(Command::DeleteModel), nullptr);
    ASSERT_EQ(kExitOk, r.exitCode) << r.result.dump(2);
    EXPECT_EQ(false, RunCommand(Make(Command::Status), nullptr).result["trained_user"]);
    for (const auto& f : files)
        ::DeleteFileW(f.c_str());
}

// The capture library decides what a recording holds; when that is not the
// length asked for, wovctl says so rather than leave the user to wonder.
TEST_F(WovctlOnVirtualCodec, ARecordingOfAnotherLengthThanAskedIsExplained)
{
    Load("laptop-kws.json");
    ASSERT_FALSE(InstallCaptureLibrary(CaptureLibrary::Complete, DriverPackageFolder()).empty());
    Options rec = Make(Command::Record);
    rec.recordSeconds = 1;
    const std::wstring file = orv::test::TempPath(L"one-second.wav");
    rec.out = orv::tools::Utf8(file.c_str());
    const CommandResult r = RunCommand(rec, nullptr);
    ASSERT_EQ(kExitOk, r.exitCode) << r.result.dump(2);
    EXPECT_EQ(1, r.result["requested_seconds"]) << r.result.dump(2);
    // The virtual codec's library records the laptop's whole utterance.
    EXPECT_EQ(45216u, r.result["frames"]) << r.result.dump(2);
    ASSERT_TRUE(r.result["note"].is_string()) << r.result.dump(2);
    EXPECT_EQ(0u, r.result["note"].get<std::string>().find("the capture library delivered 2.826 s for the 1 s asked for"))
        << r.result.dump(2);
    ::DeleteFileW(file.c_str());
}
