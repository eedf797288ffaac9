// `wovctl register` and `unregister`, per user and machine-wide. Each case
// leaves the registration as it found it; the machine-wide one runs only where
// the process may change it (elevated). Under CTest, in a prefix of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include "registration_state.h"
#include "wav.h"
#include "wov_client.h"
#include "wovctl_runner.h"

using orv::test::RunWovctl;
using orv::test::TempPath;

namespace {

class WovctlRegistration : public ::testing::Test
{
protected:
    void TearDown() override { m_before.Restore(); }

    orv::test::RegistrationState m_before = orv::test::RegistrationState::Now();
};

TEST_F(WovctlRegistration, RegisterAndUnregisterPerUser)
{
    if (!m_before.user.empty())
        GTEST_SKIP() << "OrvWovApi is registered for this user already (" << m_before.user
                     << "): the case would change that registration";
    auto run = RunWovctl({L"register", L"--user", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("user", run.json["scope"]);
    EXPECT_EQ("0x00000000", run.json["result"]["hresult"]);
    ASSERT_TRUE(run.json["registration"]["user"].is_string()) << run.out;
    EXPECT_EQ(orv::tools::Utf8((orv::test::TestProgramFolder() + L"OrvWovApi.dll").c_str()),
              run.json["registration"]["user"])
        << run.out;
    EXPECT_EQ(m_before.machine.empty(), run.json["registration"]["machine"].is_null()) << "machine-wide as it was";

    // Wine's COM activates no class registered per user; Windows' does.
    if (orv::test::RunningOnWine()) {
        ASSERT_TRUE(run.json["note"].is_string()) << run.out;
        EXPECT_NE(std::string::npos, run.json["note"].get<std::string>().find("Wine does not activate classes "
                                                                              "registered per user"))
            << run.out;
        if (m_before.machine.empty()) {
            run = RunWovctl({L"status", L"--json"});
            EXPECT_EQ(5, run.exitCode) << run.out;
            EXPECT_NE(std::string::npos, run.json["error"]["hint"].get<std::string>().find("registered per user only"))
                << run.out;
        }
    } else {
        EXPECT_FALSE(run.json.contains("note")) << run.out;
        // COM creates the object from the user's registration.
        run = RunWovctl({L"status", L"--json"});
        EXPECT_EQ(0, run.exitCode) << run.out;
    }

    run = RunWovctl({L"unregister", L"--user", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_TRUE(run.json["registration"]["user"].is_null()) << run.out;
    EXPECT_TRUE(orv::test::RegistrationState::Now().user.empty());
}

TEST_F(WovctlRegistration, UnregisterAndRegisterMachineWide)
{
    if (!orv::test::ProcessIsElevated())
        GTEST_SKIP() << orv::test::kNeedsElevation;
    orv::test::WovctlRun run;
    if (!m_before.machine.empty()) {
        run = RunWovctl({L"unregister", L"--json"});
        ASSERT_EQ(0, run.exitCode) << run.out;
        EXPECT_EQ("machine", run.json["scope"]);
        EXPECT_EQ("0x00000000", run.json["result"]["hresult"]);
        EXPECT_TRUE(run.json["registration"]["machine"].is_null()) << run.out;
    }
    if (m_before.user.empty()) {
        // Nothing registered: the object cannot be created.
        run = RunWovctl({L"status", L"--json"});
        EXPECT_EQ(5, run.exitCode) << run.out;
        EXPECT_EQ("0x80040154", run.json["error"]["hresult"]) << run.out;
    }

    run = RunWovctl({L"register", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("machine", run.json["scope"]);
    ASSERT_TRUE(run.json["registration"]["machine"].is_string()) << run.out;
    EXPECT_TRUE(run.json["registration"]["type_library"].get<bool>()) << run.out;
    run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(0, run.exitCode) << run.out;

    run = RunWovctl({L"unregister", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("0x00000000", run.json["result"]["hresult"]);
    EXPECT_TRUE(run.json["registration"]["machine"].is_null()) << run.out;
}

TEST_F(WovctlRegistration, ADllThatCannotBeLoadedFailsWithItsNamedHResult)
{
    // A file that is no DLL: the loader's refusal, by name, before anything
    // is registered.
    const std::wstring notADll = TempPath(L"OrvWovApi.dll");
    std::string error;
    const std::string text = "not a DLL";
    ASSERT_TRUE(orv::tools::WriteFileBytes(notADll, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                           &error))
        << error;
    for (const auto& args : {std::vector<std::wstring>{L"register", L"--user", L"--dll", notADll, L"--json"},
                             std::vector<std::wstring>{L"register", L"--dll", notADll, L"--json"}}) {
        const auto run = RunWovctl(args);
        EXPECT_EQ(1, run.exitCode) << run.out;
        EXPECT_EQ("LoadLibraryExW", run.json["error"]["call"]) << run.out;
        EXPECT_EQ("0x800700C1", run.json["error"]["hresult"]) << run.out;
        EXPECT_EQ("HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)", run.json["error"]["name"]) << run.out;
    }
    ::DeleteFileW(notADll.c_str());
    EXPECT_EQ(m_before, orv::test::RegistrationState::Now()) << "nothing was registered";

    // No file at all: a file that could not be read, with the system's reason.
    const std::wstring nowhere = TempPath(L"no\\such\\OrvWovApi.dll");
    const auto run = RunWovctl({L"register", L"--user", L"--dll", nowhere, L"--json"});
    EXPECT_EQ(6, run.exitCode) << run.out;
    EXPECT_EQ(orv::tools::Utf8(nowhere.c_str()), run.json["error"]["file"]) << run.out;
    EXPECT_NE(std::string::npos, run.json["error"]["reason"].get<std::string>().find("(error 3)")) << run.out;
}

// A bare name given to --dll is the file of that name in the current folder,
// as the check that it exists looks at it: resolved once to its full path and
// loaded as that file, never as whatever the loader's search order finds
// first under the name (here a decoy beside wovctl.exe), which an elevated
// registration would run. The probes register nothing.
TEST_F(WovctlRegistration, ABareDllNameIsTheFileOfTheCurrentFolder)
{
    wchar_t full[MAX_PATH];
    ASSERT_NE(0u, ::GetFullPathNameW((orv::test::TestProgramFolder() + L"..\\register-probe").c_str(), MAX_PATH, full,
                                     nullptr));
    const std::wstring folder = full;
    wchar_t saved[MAX_PATH];
    ASSERT_NE(0u, ::GetCurrentDirectoryW(MAX_PATH, saved));
    ASSERT_TRUE(::SetCurrentDirectoryW(folder.c_str())) << ::GetLastError();
    // Unregistering calls the DLL only where something is registered to undo.
    for (const wchar_t* command : {L"register", L"unregister"}) {
        for (const bool user : {false, true}) {
            if (command == std::wstring(L"unregister") && (user ? m_before.user : m_before.machine).empty())
                continue;
            SCOPED_TRACE(orv::tools::Utf8(command) + (user ? " per user" : " machine-wide"));
            std::vector<std::wstring> args = {command, L"--dll", L"wovctl-register-probe.dll", L"--json"};
            if (user)
                args.push_back(L"--user");
            auto run = RunWovctl(args);
            EXPECT_EQ(0, run.exitCode) << run.out;
            EXPECT_EQ("0x00000000", run.json["result"]["hresult"]) << "the decoy answered: " << run.out;
            EXPECT_EQ(orv::tools::Utf8((folder + L"\\wovctl-register-probe.dll").c_str()), run.json["dll"]) << run.out;
        }
    }
    ::SetCurrentDirectoryW(saved);
}

// Undoing a registration that is not there is no failure: it says so.
TEST_F(WovctlRegistration, UnregisteringWhatIsNotRegisteredSaysSo)
{
    const bool elevated = orv::test::ProcessIsElevated();
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "per user" : "machine-wide");
        if (!user && !elevated) {
            std::printf("machine-wide: not run, %s\n", orv::test::kNeedsElevation);
            continue;
        }
        std::vector<std::wstring> args = {L"unregister", L"--json"};
        if (user)
            args.push_back(L"--user");
        ASSERT_EQ(0, RunWovctl(args).exitCode);
        const auto run = RunWovctl(args);
        EXPECT_EQ(0, run.exitCode) << run.out;
        EXPECT_EQ(false, run.json["registered"]) << run.out;
        EXPECT_EQ(std::string("OrvWovApi was not registered ") + (user ? "per user" : "machine-wide") +
                      ": nothing to undo",
                  run.json["note"])
            << run.out;
        EXPECT_FALSE(run.json.contains("error")) << run.out;
        EXPECT_TRUE(run.json["registration"][user ? "user" : "machine"].is_null()) << run.out;
    }
}

// Under Wine a per-user type library is registered machine-wide, so undoing
// the per-user registration takes the machine-wide one's type library with
// it: that is said. Where the machine-wide type library stays, nothing is.
TEST_F(WovctlRegistration, UndoingThePerUserRegistrationSaysWhatItTookWithIt)
{
    if (!orv::test::ProcessIsElevated())
        GTEST_SKIP() << orv::test::kNeedsElevation;
    ASSERT_EQ(0, RunWovctl({L"register", L"-q"}).exitCode);
    ASSERT_EQ(0, RunWovctl({L"register", L"--user", L"-q"}).exitCode);
    auto run = RunWovctl({L"unregister", L"--user", L"--json"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_TRUE(run.json["registration"]["machine"].is_string()) << run.out;
    if (run.json["registration"]["type_library"] == false) {
        ASSERT_TRUE(run.json["note"].is_string()) << run.out;
        EXPECT_NE(std::string::npos, run.json["note"].get<std::string>().find(
                                         "removed the type library of the machine-wide registration too"))
            << run.out;
    } else {
        EXPECT_FALSE(run.json.contains("note")) << "the machine-wide type library is still there: " << run.out;
    }
    run = RunWovctl({L"register", L"--json"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ(true, run.json["registration"]["type_library"]) << run.out;
}

} // namespace
