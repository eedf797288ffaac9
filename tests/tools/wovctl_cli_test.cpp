// wovctl.exe as scripts run it, on the virtual codec in its own process
// (--virtual-codec): exit codes, JSON output and the files it reads. Nothing
// needs to be registered.
#include <windows.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "orv_version.h"
#include "wav.h"
#include "wov_client.h"
#include "wovctl_runner.h"

using orv::test::TempPath;

namespace {

// wovctl on the machine without keyword hardware, in its own process.
orv::test::WovctlRun RunWovctl(std::vector<std::wstring> args)
{
    static const std::wstring machine = orv::test::TempMachine("no-kws.json");
    args.insert(args.begin(), {L"--virtual-codec", machine});
    return orv::test::RunWovctl(args);
}

// The default value of a key, or "" when it is missing.
std::string RegistryDefault(HKEY root, const wchar_t* key)
{
    wchar_t value[1024];
    DWORD size = sizeof(value);
    if (::RegGetValueW(root, key, nullptr, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return "";
    return orv::tools::Utf8(value);
}

constexpr wchar_t kServerKey[] = L"Software\\Classes\\CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}\\InprocServer32";

std::wstring WriteTemp(const std::wstring& name, std::size_t bytes)
{
    const std::wstring path = TempPath(name);
    std::string error;
    EXPECT_TRUE(orv::tools::WriteFileBytes(path, std::vector<std::uint8_t>(bytes, 0x5A), &error)) << error;
    return path;
}

} // namespace

TEST(WovctlProcess, HelpOfEveryCommandExitsZero)
{
    for (const wchar_t* command : {L"status", L"arm", L"wait", L"listen", L"get", L"set", L"settings",
                                   L"reset-settings", L"switch-keyword", L"train", L"verify", L"delete-model",
                                   L"record", L"register", L"unregister", L"codes"}) {
        const auto run = RunWovctl({command, L"--help"});
        EXPECT_EQ(0, run.exitCode) << run.out;
        EXPECT_NE(std::string::npos, run.out.find("Usage: wovctl ")) << run.out;
    }
}

TEST(WovctlProcess, UsageErrorsExitTwoAndSayWhatIsWrong)
{
    const struct
    {
        std::vector<std::wstring> args;
        const char* says;
    } cases[] = {
        {{}, "wovctl: a command is required"},
        {{L"nonsense"}, "wovctl: unknown command 'nonsense'"},
        {{L"-q", L"bogus", L"--help"}, "wovctl: unknown command 'bogus'"},
        {{L"get", L"volume"}, "volume not in"},
        {{L"set", L"auto-logon", L"maybe"}, "not on, off, 1 or 0"},
        {{L"wait", L"-t", L"-3"}, "-3 is out of range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.says);
        auto run = RunWovctl(c.args);
        EXPECT_EQ(2, run.exitCode) << run.out;
        EXPECT_NE(std::string::npos, run.err.find(c.says)) << run.err;
        EXPECT_EQ("", run.out);
        auto args = c.args;
        args.push_back(L"--json");
        run = RunWovctl(args);
        EXPECT_EQ(2, run.exitCode) << run.out;
        ASSERT_TRUE(run.json.is_object()) << run.out;
        EXPECT_NE(std::string::npos, run.json["error"]["usage"].get<std::string>().find(c.says)) << run.out;
    }
}

// --version with --json gives the versions as fields, not as a help text.
TEST(WovctlProcess, VersionAsJsonHasFields)
{
    const auto run = RunWovctl({L"--json", L"--version"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    ASSERT_TRUE(run.json.is_object()) << run.out;
    EXPECT_FALSE(run.json.contains("help")) << run.out;
    EXPECT_EQ(ORV_VERSION_STRING, run.json["version"]) << run.out;
    const auto& dll = run.json["dll"];
    // The DLL COM would load where it is registered, else the one beside wovctl.
    EXPECT_EQ(orv::test::ClassRegistered(CLSID_OrvWovApi), dll["registered"]) << run.out;
    EXPECT_EQ(ORV_VERSION_STRING, dll["version"]) << run.out;
    ASSERT_TRUE(dll["path"].is_string()) << run.out;
    EXPECT_NE(std::string::npos, dll["path"].get<std::string>().find("OrvWovApi.dll")) << run.out;
    EXPECT_EQ(0, run.json["exit_code"]);
}

// In text the report goes to standard output and the failure to standard
// error; with --json both are in the one object on standard output.
TEST(WovctlProcess, ErrorsGoToStandardErrorInText)
{
    const std::wstring missing = orv::test::TempPath(L"no\\such\\keyword.wav");
    const struct
    {
        std::vector<std::wstring> args;
        int exitCode;
        std::string error;
        const char* report;
    } cases[] = {
        {{L"get", L"auto-logon"}, 4,
         "wovctl get: GetAutoLogon failed: 0x80040154 REGDB_E_CLASSNOTREG: no keyword endpoint yet, so no keyword "
         "adapter\r\n",
         "setting: auto-logon"},
        {{L"verify", missing}, 6, "wovctl verify: " + orv::tools::Utf8(missing.c_str()) + ": ", "command: verify"},
        {{L"arm", L"-q"}, 4, "wovctl arm: no keyword-spotting endpoint\r\n", "supported: false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        auto run = RunWovctl(c.args);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.out << run.err;
        EXPECT_EQ(0u, run.err.find(c.error)) << run.err;
        EXPECT_NE(std::string::npos, run.out.find(c.report)) << run.out;
        EXPECT_EQ(std::string::npos, run.out.find("error")) << run.out;
        auto args = c.args;
        args.push_back(L"--json");
        run = RunWovctl(args);
        EXPECT_EQ(c.exitCode, run.exitCode);
        ASSERT_TRUE(run.json.is_object()) << run.out;
        EXPECT_TRUE(run.json.contains("error")) << run.out;
        EXPECT_EQ("", run.err);
    }
}

TEST(WovctlProcess, CodesListsExitCodesAndNamedHResults)
{
    const auto run = RunWovctl({L"codes", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    ASSERT_TRUE(run.json.is_object()) << run.out;
    const auto& exits = run.json["exit_codes"];
    const std::vector<std::string> names = {"ok",      "failed", "usage",       "timeout",        "unsupported",
                                            "no-object", "file", "interrupted", "nothing-enabled"};
    ASSERT_EQ(names.size(), exits.size());
    for (int i = 0; i < static_cast<int>(names.size()); ++i) {
        EXPECT_EQ(i, exits[i]["code"]);
        EXPECT_EQ(names[i], exits[i]["name"]);
    }
    // doctor's own, one per link that can fail, from 10 up.
    const auto& doctor = run.json["doctor_exit_codes"];
    ASSERT_EQ(12u, doctor.size()) << run.out;
    for (int i = 0; i < 12; ++i)
        EXPECT_EQ(10 + i, doctor[i]["code"]) << doctor[i];
    EXPECT_EQ("capture_endpoint", doctor[0]["name"]);
    EXPECT_EQ("dll", doctor[11]["name"]);
    bool notFound = false;
    for (const auto& h : run.json["hresults"])
        notFound |= h["hresult"] == "0x80070490" && h["name"] == "HRESULT_FROM_WIN32(ERROR_NOT_FOUND)";
    EXPECT_TRUE(notFound);
}

TEST(WovctlProcess, StatusReportsTheRegistrationAndTheAdministratorsGroupAsTheyAre)
{
    const auto run = RunWovctl({L"status", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    ASSERT_TRUE(run.json.is_object()) << run.out;
    EXPECT_EQ("status", run.json["command"]);
    EXPECT_EQ(0, run.json["exit_code"]);
    // What the registry holds, registered or not: the object came from the
    // DLL beside wovctl all the same.
    const auto& reg = run.json["registration"];
    for (auto [scope, root] : {std::pair{"machine", HKEY_LOCAL_MACHINE}, std::pair{"user", HKEY_CURRENT_USER}}) {
        const std::string registered = RegistryDefault(root, kServerKey);
        if (registered.empty())
            EXPECT_TRUE(reg[scope].is_null()) << scope << ": " << run.out;
        else
            EXPECT_EQ(registered, reg[scope]) << scope << ": " << run.out;
    }
    EXPECT_TRUE(reg["type_library"].is_boolean()) << run.out;
    // The answer of this process's own token, which wovctl's shares.
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof(sid);
    BOOL member = FALSE;
    ASSERT_TRUE(::CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size));
    ASSERT_TRUE(::CheckTokenMembership(nullptr, sid, &member));
    EXPECT_EQ(member != FALSE, run.json["administrators"]) << run.out;
    for (const char* key : {"supported", "endpoint_id", "engine_provider", "settings", "trained_user"})
        EXPECT_TRUE(run.json.contains(key)) << key;
    EXPECT_NE(std::string::npos, run.json["virtual_codec"]["dll"].get<std::string>().find("OrvWovApi.dll")) << run.out;
}

TEST(WovctlProcess, StatusAsTextShowsHResultsInHexWithTheirNames)
{
    const auto run = RunWovctl({L"status"});
    ASSERT_EQ(0, run.exitCode) << run.out;
    std::string text;
    for (char c : run.out)
        if (c != '\r')
            text += c;
    EXPECT_EQ(0u, text.find("command: status\nregistration:\n")) << text;
    // No keyword endpoint on the machine: GetEndpointID reports it.
    EXPECT_NE(std::string::npos, text.find("\nendpoint_id: (none)\nendpoint_id_error: GetEndpointID failed: 0x80070490 "
                                           "HRESULT_FROM_WIN32(ERROR_NOT_FOUND): no keyword-spotting endpoint\n"))
        << text;
    EXPECT_NE(std::string::npos, text.find("\nexit_code: 0\n")) << text;
}

TEST(WovctlProcess, TrainingArgumentsAreCheckedBeforeTheDll)
{
    // Fewer than three recordings is a usage error; an empty recording cannot
    // be passed to the DLL at all.
    const std::wstring a = WriteTemp(L"a.bin", 640), b = WriteTemp(L"b.bin", 640), empty = WriteTemp(L"e.bin", 0);
    auto run = RunWovctl({L"train", L"--raw", a, b, L"--json"});
    EXPECT_EQ(2, run.exitCode) << run.out;
    ASSERT_TRUE(run.json.is_object()) << run.out;
    EXPECT_EQ("train", run.json["command"]);
    EXPECT_NE(std::string::npos, run.json["error"]["usage"].get<std::string>().find("at least 3 recordings, 2 given"))
        << run.out;

    run = RunWovctl({L"train", L"--raw", a, empty, b, L"--json"});
    EXPECT_EQ(6, run.exitCode) << run.out;
    EXPECT_EQ(orv::tools::Utf8(empty.c_str()), run.json["error"]["file"]) << run.out;
    EXPECT_EQ("the file is empty", run.json["error"]["reason"]) << run.out;
    EXPECT_FALSE(run.json.contains("result")) << "the DLL was not called";

    run = RunWovctl({L"verify", L"--raw", empty, L"--json"});
    EXPECT_EQ(6, run.exitCode) << run.out;
    for (const auto& f : {a, b, empty})
        ::DeleteFileW(f.c_str());
}

TEST(WovctlProcess, WithoutKeywordHardwareArmWaitAndListenExitFourWithJson)
{
    // The machine has no keyword hardware.
    for (const wchar_t* command : {L"arm", L"wait", L"listen"}) {
        std::vector<std::wstring> args = {command, L"--json", L"-q"};
        if (std::wstring(command) != L"arm")
            args.insert(args.end(), {L"-t", L"0.2"});
        const auto run = RunWovctl(args);
        EXPECT_EQ(4, run.exitCode) << run.out;
        ASSERT_TRUE(run.json.is_object()) << run.out;
        EXPECT_EQ(4, run.json["exit_code"]);
    }
}

// A code wovctl does not know is answered as such, and a name nobody gave
// spoils none of the other answers.
TEST(WovctlProcess, CodesAnswersEveryValueItIsGiven)
{
    auto run = RunWovctl({L"codes", L"0x8004"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("0x8004: no exit code, HRESULT or result code of this system has this value (an HRESULT has eight hex "
              "digits, such as 0x80040154)\r\n",
              run.out);

    run = RunWovctl({L"codes", L"18"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("18: doctor exit code 18 capture_library: doctor: ")) << run.out;

    run = RunWovctl({L"codes", L"4", L"NO_SUCH_NAME", L"0x80040154"});
    EXPECT_EQ(2, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("4: exit code 4 unsupported: ")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("NO_SUCH_NAME: not a number or a known name")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("0x80040154: HRESULT 0x80040154 REGDB_E_CLASSNOTREG: ")) << run.out;
    EXPECT_NE(std::string::npos, run.err.find("not a number or a known name: \"NO_SUCH_NAME\"")) << run.err;

    run = RunWovctl({L"codes", L"4", L"NO_SUCH_NAME", L"0x80040154", L"--json"});
    EXPECT_EQ(2, run.exitCode) << run.out;
    ASSERT_EQ(3u, run.json["codes"].size()) << run.out;
    EXPECT_EQ("NO_SUCH_NAME", run.json["codes"][1]["value"]);
    EXPECT_TRUE(run.json["codes"][1]["matches"].empty());
    EXPECT_EQ("REGDB_E_CLASSNOTREG", run.json["codes"][2]["matches"][0]["name"]);
}

// The codes registration and unregistration give have names, as the DLL's
// other results do.
TEST(WovctlProcess, TheRegistrationsCodesHaveNames)
{
    const struct
    {
        const wchar_t* code;
        const char* name;
    } codes[] = {
        {L"0x8002801C", "TYPE_E_REGISTRYACCESS"},     {L"0x8002801D", "TYPE_E_LIBNOTREGISTERED"},
        {L"0x80029C4A", "TYPE_E_CANTLOADLIBRARY"},    {L"0x80028CA2", "TYPE_E_IOERROR"},
        {L"0x80028019", "TYPE_E_UNSUPFORMAT"},        {L"0x80040200", "SELFREG_E_TYPELIB"},
        {L"0x80040201", "SELFREG_E_CLASS"},           {L"0x80030002", "STG_E_FILENOTFOUND"},
        {L"0x80030005", "STG_E_ACCESSDENIED"},        {L"0x800703F3", "HRESULT_FROM_WIN32(ERROR_CANTOPEN)"},
        {L"0x800703F5", "HRESULT_FROM_WIN32(ERROR_CANTWRITE)"}, {L"0x800703FA", "HRESULT_FROM_WIN32(ERROR_KEY_DELETED)"},
        {L"0x80070005", "E_ACCESSDENIED"},
    };
    for (const auto& c : codes) {
        const auto run = RunWovctl({L"codes", c.code, L"--json"});
        EXPECT_EQ(0, run.exitCode) << run.out;
        EXPECT_EQ(c.name, run.json["codes"][0]["matches"][0].value("name", "(no name)")) << run.out;
    }
}

// --virtual-codec: where wovctl finds the virtual codec and the DLL, and what
// it says when one of them, or the machine, is not there.
class WovctlVirtualCodecOption : public ::testing::Test
{
protected:
    // A folder laid out as given, each file copied from the test programs' own.
    static std::wstring Lay(const std::wstring& name, const std::vector<std::pair<const wchar_t*, std::wstring>>& files)
    {
        const std::wstring root = TempPath(name);
        ::CreateDirectoryW(root.c_str(), nullptr);
        for (const auto& [file, into] : files) {
            const std::wstring folder = root + L"\\" + into;
            ::CreateDirectoryW(folder.c_str(), nullptr);
            EXPECT_TRUE(::CopyFileW(orv::test::BesideTestProgram(file).c_str(), (folder + L"\\" + file).c_str(),
                                    FALSE))
                << ::GetLastError();
        }
        return root;
    }
    static orv::test::WovctlRun Run(const std::wstring& wovctl, const std::vector<std::wstring>& args)
    {
        return orv::test::StartProgramAt(wovctl, args)->Finish();
    }
    const std::wstring m_laptop = orv::test::TempMachine("laptop-kws.json");
};

TEST_F(WovctlVirtualCodecOption, RunsTheMachineGivenBeforeOrAfterTheCommand)
{
    for (const auto& args : {std::vector<std::wstring>{L"--virtual-codec", m_laptop, L"status", L"--json"},
                             std::vector<std::wstring>{L"status", L"--virtual-codec", m_laptop, L"--json"}}) {
        const auto run = orv::test::RunWovctl(args);
        ASSERT_EQ(0, run.exitCode) << run.out << run.err;
        EXPECT_EQ(true, run.json["supported"]) << run.out;
        EXPECT_EQ(orv::tools::Utf8(m_laptop.c_str()), run.json["virtual_codec"]["machine"]) << run.out;
        EXPECT_EQ(orv::tools::Utf8((orv::test::TestProgramFolder() + L"OrvWovApi.dll").c_str()),
                  run.json["virtual_codec"]["dll"])
            << run.out;
    }
}

TEST_F(WovctlVirtualCodecOption, FindsTheVirtualCodecInTheKitsFolderBesideBin)
{
    const std::wstring kit = Lay(L"kit", {{L"wovctl.exe", L"bin"}, {L"OrvWovApi.dll", L"bin"},
                                          {L"OrvVirtualCodec.dll", L"vcodec"}});
    const auto run = Run(kit + L"\\bin\\wovctl.exe", {L"--virtual-codec", m_laptop, L"status", L"--json"});
    ASSERT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_EQ(true, run.json["supported"]) << run.out;
    EXPECT_EQ(orv::tools::Utf8((kit + L"\\vcodec\\OrvVirtualCodec.dll").c_str()), run.json["virtual_codec"]["codec"])
        << run.out;
}

// doctor on the virtual codec: every link holds, and the DLL's two links name
// the route the object took (the file beside wovctl, reached without its
// registration) instead of what the registry holds.
TEST_F(WovctlVirtualCodecOption, DoctorNamesTheRouteOfTheObject)
{
    const std::wstring folder = orv::test::AppFolder();
    const std::wstring library = folder + L"VoxCapLib64.dll";
    ASSERT_TRUE(::CopyFileW(orv::test::TestFilePath(orv::test::TestFile::CaptureLibrary).c_str(), library.c_str(),
                            FALSE))
        << ::GetLastError();
    const auto run = orv::test::RunAppWovctl({L"--virtual-codec", m_laptop, L"doctor", L"--json"});
    ::DeleteFileW(library.c_str());
    ASSERT_EQ(0, run.exitCode) << run.out << run.err;
    EXPECT_TRUE(run.json["first_failure"].is_null()) << run.out;
    wchar_t dll[MAX_PATH] = L"";
    ASSERT_NE(0u, ::GetLongPathNameW((folder + L"OrvWovApi.dll").c_str(), dll, MAX_PATH));
    std::map<std::string, nlohmann::json> links;
    for (const auto& l : run.json["links"])
        links[l["link"].get<std::string>()] = l;
    EXPECT_EQ("ok", links["dll_registration"]["status"]) << run.out;
    EXPECT_NE(std::string::npos, links["dll_registration"]["found"].value("route", "").find("--virtual-codec"))
        << run.out;
    EXPECT_EQ("ok", links["dll_file"]["status"]) << run.out;
    EXPECT_EQ(orv::tools::Utf8(dll), links["dll_file"]["found"]["file"]) << run.out;
    EXPECT_EQ(ORV_VERSION_STRING, links["dll_file"]["found"]["version"]) << run.out;
    EXPECT_EQ(true, links["dll"]["found"]["supported"]) << run.out;
}

TEST_F(WovctlVirtualCodecOption, WhatIsMissingIsNamedWithItsExitCode)
{
    const std::wstring noCodec = Lay(L"no-codec", {{L"wovctl.exe", L"bin"}, {L"OrvWovApi.dll", L"bin"}});
    const std::wstring noDll = Lay(L"no-dll", {{L"wovctl.exe", L"bin"}, {L"OrvVirtualCodec.dll", L"bin"}});
    const std::wstring wovctl = orv::test::TestProgramFolder() + L"wovctl.exe";
    const std::wstring missing = TempPath(L"no-such-machine.json");
    const struct
    {
        std::wstring program;
        std::wstring machine;
        int exitCode;
        const char* reason;
    } rows[] = {
        {noCodec + L"\\bin\\wovctl.exe", m_laptop, 6, "the virtual codec OrvVirtualCodec.dll is neither beside"},
        {noDll + L"\\bin\\wovctl.exe", m_laptop, 5, "OrvWovApi.dll does not load"},
        {wovctl, missing, 6, "no-such-machine.json does not load: "},
        {wovctl, orv::test::TestProgramFolder() + L"wovctl.exe", 6, "does not load: "},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(orv::tools::Utf8(row.program.c_str()) + " " + orv::tools::Utf8(row.machine.c_str()));
        const auto run = Run(row.program, {L"status", L"--virtual-codec", row.machine, L"--json"});
        EXPECT_EQ(row.exitCode, run.exitCode) << run.out << run.err;
        ASSERT_TRUE(run.json.is_object()) << run.out;
        EXPECT_EQ(row.exitCode, run.json["exit_code"]) << run.out;
        EXPECT_NE(std::string::npos, run.json["error"]["reason"].get<std::string>().find(row.reason)) << run.out;
        EXPECT_TRUE(run.json["error"]["hresult"].is_string()) << run.out;
        EXPECT_FALSE(run.json.contains("supported")) << "no command ran: " << run.out;
    }
    // The commands that use no object run without it.
    const auto codes = Run(noCodec + L"\\bin\\wovctl.exe", {L"codes", L"--virtual-codec", missing, L"--json"});
    EXPECT_EQ(0, codes.exitCode) << codes.out;
}
