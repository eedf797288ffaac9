// `wovctl register` and `unregister`, machine-wide and per user, in a prefix
// of this test's own.
#include <windows.h>

#include <gtest/gtest.h>

#include "wav.h"
#include "wov_client.h"
#include "wovctl_runner.h"

using orv::test::RunWovctl;

TEST(WovctlRegistration, UnregisterAndRegisterMachineWideAndPerUser)
{
    auto run = RunWovctl({L"unregister", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("machine", run.json["scope"]);
    EXPECT_EQ("0x00000000", run.json["result"]["hresult"]);
    EXPECT_TRUE(run.json["registration"]["machine"].is_null()) << run.out;

    // Nothing registered: the object cannot be created.
    run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(5, run.exitCode) << run.out;
    EXPECT_EQ("0x80040154", run.json["error"]["hresult"]) << run.out;

    run = RunWovctl({L"register", L"--user", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("user", run.json["scope"]);
    ASSERT_TRUE(run.json["registration"]["user"].is_string()) << run.out;
    EXPECT_NE(std::string::npos, run.json["registration"]["user"].get<std::string>().find("OrvWovApi.dll"));
    EXPECT_TRUE(run.json["registration"]["machine"].is_null()) << run.out;
    // Wine's COM reads no per-user classes: the user is told so.
    ASSERT_TRUE(run.json["note"].is_string()) << run.out;
    EXPECT_NE(std::string::npos, run.json["note"].get<std::string>().find("Wine does not activate classes registered "
                                                                          "per user"))
        << run.out;
    run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(5, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.json["error"]["hint"].get<std::string>().find("registered per user only"))
        << run.out;

    run = RunWovctl({L"unregister", L"--user", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_TRUE(run.json["registration"]["user"].is_null()) << run.out;

    run = RunWovctl({L"register", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    ASSERT_TRUE(run.json["registration"]["machine"].is_string()) << run.out;
    run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(0, run.exitCode) << run.out;
}

TEST(WovctlRegistration, ADllThatCannotBeLoadedFailsWithItsNamedHResult)
{
    // A file that is no DLL: the loader's refusal, by name.
    const std::wstring notADll = orv::test::TempPath(L"OrvWovApi.dll");
    std::string error;
    const std::string text = "not a DLL";
    ASSERT_TRUE(orv::tools::WriteFileBytes(notADll, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()},
                                           &error))
        << error;
    auto run = RunWovctl({L"register", L"--dll", notADll, L"--json"});
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_EQ("LoadLibraryExW", run.json["error"]["call"]) << run.out;
    EXPECT_EQ("0x800700C1", run.json["error"]["hresult"]) << run.out;
    EXPECT_EQ("HRESULT_FROM_WIN32(ERROR_BAD_EXE_FORMAT)", run.json["error"]["name"]) << run.out;
    ::DeleteFileW(notADll.c_str());

    // No file at all: a file that could not be read, with the system's reason.
    run = RunWovctl({L"register", L"--dll", L"Z:\\no\\such\\OrvWovApi.dll", L"--json"});
    EXPECT_EQ(6, run.exitCode) << run.out;
    EXPECT_EQ("Z:\\no\\such\\OrvWovApi.dll", run.json["error"]["file"]) << run.out;
    EXPECT_NE(std::string::npos, run.json["error"]["reason"].get<std::string>().find("(error 3)")) << run.out;
}

// A bare name given to --dll is the file of that name in the current folder,
// as the check that it exists looks at it: resolved once to its full path and
// loaded as that file, never as whatever the loader's search order finds
// first under the name (here a decoy beside wovctl.exe), which an elevated
// registration would run.
TEST(WovctlRegistration, ABareDllNameIsTheFileOfTheCurrentFolder)
{
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring folder(self, n);
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1) + L"..\\register-probe";
    wchar_t full[MAX_PATH];
    ASSERT_NE(0u, ::GetFullPathNameW(folder.c_str(), MAX_PATH, full, nullptr));
    folder = full;
    wchar_t saved[MAX_PATH];
    ASSERT_NE(0u, ::GetCurrentDirectoryW(MAX_PATH, saved));
    ASSERT_TRUE(::SetCurrentDirectoryW(folder.c_str())) << ::GetLastError();
    for (const wchar_t* command : {L"register", L"unregister"}) {
        auto run = RunWovctl({command, L"--dll", L"wovctl-register-probe.dll", L"--json"});
        EXPECT_EQ(0, run.exitCode) << run.out;
        EXPECT_EQ("0x00000000", run.json["result"]["hresult"]) << "the decoy answered: " << run.out;
        EXPECT_EQ(orv::tools::Utf8((folder + L"\\wovctl-register-probe.dll").c_str()), run.json["dll"]) << run.out;
    }
    ::SetCurrentDirectoryW(saved);
}

// Undoing a registration that is not there is no failure: it says so. Under
// Wine a per-user type library is registered machine-wide, so undoing the
// per-user registration takes the machine-wide one's type library with it:
// that is said too.
TEST(WovctlRegistration, UnregisteringWhatIsNotRegisteredSaysSo)
{
    for (const bool user : {false, true}) {
        SCOPED_TRACE(user ? "per user" : "machine-wide");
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
