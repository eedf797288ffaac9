// `wovctl --version`: wovctl's own version and that of the OrvWovApi.dll COM
// would load, read from that DLL's version resource. The cases that name
// another DLL change the machine-wide registration and run only elevated;
// each leaves the registration as it found it. Under CTest, in a prefix of
// its own.
#include <windows.h>

#include <gtest/gtest.h>

#include "orv_version.h"
#include "registration_state.h"
#include "wov_client.h"
#include "wovctl_runner.h"

#include <regex>
#include <sstream>
#include <string>
#include <vector>

using orv::test::RunWovctl;

namespace {

constexpr wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}\\InprocServer32";

std::wstring BesideTest(const wchar_t* name)
{
    return orv::test::TestProgramFolder() + name;
}

std::vector<std::string> Lines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

void SetServer(const std::wstring& path)
{
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, kServerKey, nullptr, REG_SZ, path.c_str(),
                                               static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
}

class WovctlVersion : public ::testing::Test
{
protected:
    void TearDown() override { m_before.Restore(); }

    orv::test::RegistrationState m_before = orv::test::RegistrationState::Now();
};

TEST_F(WovctlVersion, NamesItsOwnVersionAndThatOfTheRegisteredDll)
{
    if (!orv::test::ProcessIsElevated())
        GTEST_SKIP() << orv::test::kNeedsElevation;
    if (!m_before.user.empty())
        GTEST_SKIP() << "OrvWovApi is registered for this user (" << m_before.user
                     << "), which COM prefers to the machine-wide registration this case sets";
    const std::wstring dll = BesideTest(L"OrvWovApi.dll");
    SetServer(dll);
    const auto run = RunWovctl({L"--version"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ((std::vector<std::string>{"wovctl " ORV_VERSION_STRING,
                                        "OrvWovApi.dll " ORV_VERSION_STRING " " + orv::tools::Utf8(dll.c_str())}),
              Lines(run.out));
}

// The DLL's version is the file's own, not wovctl's.
TEST_F(WovctlVersion, ReadsTheVersionFromTheFileTheClassNames)
{
    if (!orv::test::ProcessIsElevated())
        GTEST_SKIP() << orv::test::kNeedsElevation;
    if (!m_before.user.empty())
        GTEST_SKIP() << "OrvWovApi is registered for this user (" << m_before.user
                     << "), which COM prefers to the machine-wide registration this case sets";
    wchar_t system[MAX_PATH];
    ASSERT_NE(0u, ::GetSystemDirectoryW(system, MAX_PATH));
    const std::wstring other = std::wstring(system) + L"\\kernel32.dll";
    SetServer(other);
    const auto run = RunWovctl({L"--version"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    const auto lines = Lines(run.out);
    ASSERT_EQ(2u, lines.size()) << run.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[1], m, std::regex(R"(OrvWovApi\.dll (\d+\.\d+\.\d+\.\d+) (.*))")))
        << lines[1];
    EXPECT_NE(ORV_VERSION_STRING, m[1].str());
    EXPECT_EQ(orv::tools::Utf8(other.c_str()), m[2].str());
}

TEST_F(WovctlVersion, SaysWhenTheClassIsNotRegisteredAndNamesTheDllBesideIt)
{
    if (!m_before.machine.empty() && !orv::test::ProcessIsElevated())
        GTEST_SKIP() << "OrvWovApi is registered machine-wide (" << m_before.machine
                     << "); unregistering it for this case needs an elevated run";
    if (!m_before.user.empty()) {
        ASSERT_EQ(0, RunWovctl({L"unregister", L"--user", L"--quiet"}).exitCode);
    }
    if (!m_before.machine.empty()) {
        ASSERT_EQ(0, RunWovctl({L"unregister", L"--quiet"}).exitCode);
    }
    const auto run = RunWovctl({L"--version"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ((std::vector<std::string>{"wovctl " ORV_VERSION_STRING,
                                        "OrvWovApi.dll: not registered; beside wovctl: " ORV_VERSION_STRING " " +
                                            orv::tools::Utf8(BesideTest(L"OrvWovApi.dll").c_str())}),
              Lines(run.out));
}

} // namespace
