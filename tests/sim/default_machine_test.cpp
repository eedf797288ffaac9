// The default machine of a prefix: processes that do not set a machine
// themselves get the description file the prefix names. Each case starts
// processes of its own (vcodec-params, the probe), since a process settles its
// machine once. The value changes the prefix: a prefix of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include "OrvWovApi.h"
#include "support/test_support.h"
#include "vcodec/vcodec.h"
#include "tools/wovctl_runner.h"

#include <wrl/client.h>

#include <sstream>
#include <string>
#include <vector>

namespace vcodec::test {
namespace {

using Microsoft::WRL::ComPtr;
using orv::test::RunProgram;
using orv::test::StartProgram;

constexpr char kLaptopMic[] = "{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}";
constexpr char kLaptopSpeakers[] = "{0.0.0.00000000}.{9b2d4f60-1c7e-4a35-b8e9-3d5f0a6c2e03}";

std::wstring SourcePath(const char* relative)
{
    return orv::test::WindowsPath(std::string(ORV_SOURCE_DIR) + relative);
}

std::wstring StoredValue()
{
    wchar_t value[MAX_PATH] = L"marker";
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_LOCAL_MACHINE, VC_MACHINE_KEY, VC_MACHINE_VALUE, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return L"";
    return value;
}

struct Probe
{
    int exitCode = -1;
    std::vector<std::string> endpoints;
    std::string error;
};

Probe RunProbe(const std::vector<std::wstring>& args = {})
{
    const auto run = RunProgram(L"vcodec-machine-probe.exe", args);
    Probe probe;
    probe.exitCode = run.exitCode;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("endpoint ", 0) == 0)
            probe.endpoints.push_back(line.substr(9));
        else if (line.rfind("error ", 0) == 0)
            probe.error = line.substr(6);
        else
            ADD_FAILURE() << "probe: " << line;
    }
    return probe;
}

class DefaultMachine : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}).exitCode); }
    void TearDown() override { RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}); }

    static void SetValue(const std::wstring& path)
    {
        ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", path}).exitCode);
    }
};

TEST_F(DefaultMachine, FreshProcessSeesTheMachineTheValueNames)
{
    SetValue(SourcePath("/sim/machines/laptop-kws.json"));
    EXPECT_EQ(SourcePath("/sim/machines/laptop-kws.json"), StoredValue());

    const Probe probe = RunProbe();
    ASSERT_EQ(0, probe.exitCode);
    EXPECT_EQ((std::vector<std::string>{kLaptopMic, kLaptopSpeakers}), probe.endpoints);
    EXPECT_EQ("", probe.error);
}

TEST_F(DefaultMachine, ClearedValueGivesTheEmptyMachine)
{
    SetValue(SourcePath("/sim/machines/laptop-kws.json"));
    ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}).exitCode);
    EXPECT_EQ(L"", StoredValue());

    const Probe probe = RunProbe();
    ASSERT_EQ(0, probe.exitCode);
    EXPECT_TRUE(probe.endpoints.empty()) << probe.endpoints.size() << " endpoints";
    EXPECT_EQ("", probe.error);
    // Clearing what is not there is no failure.
    EXPECT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}).exitCode);
}

TEST_F(DefaultMachine, MachineSetByHandWinsOverTheValue)
{
    SetValue(SourcePath("/sim/machines/laptop-kws.json"));
    struct Case
    {
        std::vector<std::wstring> args;
        std::vector<std::string> endpoints;
    };
    const Case cases[] = {
        {{L"--reset"}, {}},
        {{L"--load", L"{\"endpoints\":[{\"id\":\"by-hand\",\"flow\":\"capture\"}]}"}, {"by-hand"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "probe " << testing::PrintToString(c.args.front()));
        const Probe probe = RunProbe(c.args);
        ASSERT_EQ(0, probe.exitCode);
        EXPECT_EQ(c.endpoints, probe.endpoints);
        EXPECT_EQ("", probe.error);
    }
}

TEST_F(DefaultMachine, FileThatDoesNotLoadLeavesTheEmptyMachineAndSaysWhy)
{
    // vcodec-params refuses a missing file, so the value is set directly: a
    // file can also go away after it was named.
    const std::wstring missing = SourcePath("/sim/machines/no-such-machine.json");
    const std::wstring broken = SourcePath("/sim/CMakeLists.txt");
    for (const auto& path : {missing, broken}) {
        SCOPED_TRACE(testing::Message() << "value " << testing::PrintToString(path));
        ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(HKEY_LOCAL_MACHINE, VC_MACHINE_KEY, VC_MACHINE_VALUE, REG_SZ,
                                                   path.c_str(),
                                                   static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
        const Probe probe = RunProbe();
        ASSERT_EQ(0, probe.exitCode);
        EXPECT_TRUE(probe.endpoints.empty()) << probe.endpoints.size() << " endpoints";
        EXPECT_NE(std::string::npos, probe.error.find("default machine")) << probe.error;
    }
}

TEST_F(DefaultMachine, ParamsToolRefusesAFileThatDoesNotExist)
{
    SetValue(SourcePath("/sim/machines/laptop-kws.json"));
    EXPECT_EQ(1, RunProgram(L"vcodec-params.exe", {L"machine", SourcePath("/sim/machines/no-such.json")}).exitCode);
    EXPECT_EQ(SourcePath("/sim/machines/laptop-kws.json"), StoredValue()) << "the value stays as it was";
    EXPECT_EQ(2, RunProgram(L"vcodec-params.exe", {L"machine"}).exitCode);
}

// The keyword spoken from another process (vcodec-params hear) reaches the
// process whose detector is armed: this process runs the default machine too
// but is not armed, so it leaves the keyword for wovctl, which arms later.
TEST_F(DefaultMachine, AProcessThatIsNotArmedLeavesTheSpokenKeywordForOneThatArms)
{
    SetValue(SourcePath("/sim/machines/laptop-kws.json"));
    VcDetectorState state{};
    ASSERT_EQ(S_OK, ::VcGetDetectorState(nullptr, &state)) << ::VcLastError();
    ASSERT_FALSE(state.fArmed);

    auto wait = StartProgram(L"wovctl.exe", {L"wait", L"--timeout", L"60", L"--json"});
    ASSERT_TRUE(wait->started());
    const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"60000"});
    EXPECT_EQ(0, hear.exitCode) << hear.out;
    const auto run = wait->Finish();
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("detected", run.json["outcome"]) << run.out;

    ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &state));
    EXPECT_EQ(0u, state.nDetections);
}

// A machine loaded by hand is the process's own: a keyword spoken from
// outside no longer reaches it, armed or not, and the speaker says so.
TEST_F(DefaultMachine, AMachineLoadedByHandDoesNotHearTheKeywordSpokenOutside)
{
    SetValue(SourcePath("/sim/machines/laptop-kws.json"));
    VcDetectorState state{};
    ASSERT_EQ(S_OK, ::VcGetDetectorState(nullptr, &state)) << ::VcLastError();
    ASSERT_EQ(S_OK, ::VcLoadMachineFile(SourcePath("/sim/machines/laptop-kws.json").c_str())) << ::VcLastError();

    orv::test::ComScope com;
    ASSERT_HR(S_OK, com.hr());
    ComPtr<IOrvWovApi> api;
    ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&api)));
    HANDLE keyword = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(keyword);
    ASSERT_HR(S_OK, api->RegisterKeywordDetectedEvent(keyword));
    ASSERT_HR(S_OK, api->ArmKeywordSpotter());
    ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &state));
    ASSERT_TRUE(state.fArmed);

    const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"300"});
    EXPECT_EQ(1, hear.exitCode) << hear.out;
    ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &state));
    EXPECT_TRUE(state.fArmed);
    EXPECT_EQ(0u, state.nDetections);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(keyword, 0));

    api->UnregisterKeywordDetectedEvent(keyword);
    api.Reset();
    ::CloseHandle(keyword);
}

TEST_F(DefaultMachine, ParamsToolRefusesABadTimeOutForHear)
{
    for (const wchar_t* bad : {L"", L"-1", L"12x", L"99999999999"})
        EXPECT_EQ(2, RunProgram(L"vcodec-params.exe", {L"hear", bad}).exitCode) << "argument " << std::wstring(bad).size() << " characters";
}

} // namespace
} // namespace vcodec::test
