// The default machine of a prefix: processes that do not set a machine
// themselves get the description file named for the user (or, failing that,
// machine-wide). Each case starts processes of its own (vcodec-params, the
// probe, wovctl), since a process settles its machine once; the cases that use
// this process's own machine run in a process of their own. Nothing needs to
// be registered: every process installs the virtual codec (and this one the
// DLL under test) in itself. The value changes the user's registry: under
// CTest in a prefix of its own.
#include <windows.h>

#include <gtest/gtest.h>

#include "OrvWovApi.h"
#include "support/test_support.h"
#include "vcodec/vcodec.h"
#include "tools/wovctl_runner.h"
#include "wov_client.h"

#include <wrl/client.h>

#include <sstream>
#include <string>
#include <vector>

namespace vcodec::test {
namespace {

using Microsoft::WRL::ComPtr;
using orv::test::RunProgram;

constexpr char kLaptopMic[] = "{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}";
constexpr char kLaptopSpeakers[] = "{0.0.0.00000000}.{9b2d4f60-1c7e-4a35-b8e9-3d5f0a6c2e03}";

std::wstring Machine(const wchar_t* name)
{
    return orv::test::TestDataPath(std::wstring(L"machines\\") + name);
}

std::wstring StoredValue(HKEY root = HKEY_CURRENT_USER)
{
    wchar_t value[MAX_PATH] = L"marker";
    DWORD size = sizeof(value);
    if (::RegGetValueW(root, VC_MACHINE_KEY, VC_MACHINE_VALUE, RRF_RT_REG_SZ, nullptr, value, &size) != ERROR_SUCCESS)
        return L"";
    return value;
}

void SetStoredValue(HKEY root, const std::wstring& path)
{
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetKeyValueW(root, VC_MACHINE_KEY, VC_MACHINE_VALUE, REG_SZ, path.c_str(),
                                               static_cast<DWORD>((path.size() + 1) * sizeof(wchar_t))));
}

// The laptop, its adapter's state in a file of this process's own.
const std::wstring& Laptop()
{
    static const std::wstring laptop = orv::test::TempMachine("laptop-kws.json");
    return laptop;
}

// wovctl on the default machine, in its own process.
std::unique_ptr<orv::test::RunningProgram> StartWovctl(std::vector<std::wstring> args)
{
    args.insert(args.begin(), {L"--virtual-codec", L"default"});
    return orv::test::StartProgram(L"wovctl.exe", args);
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

// A client in this process: an API object with its keyword-detected event,
// armed; it unregisters and lets the object go at the end of its scope.
class ArmedClient
{
public:
    ArmedClient() = default;
    ArmedClient(const ArmedClient&) = delete;
    ArmedClient& operator=(const ArmedClient&) = delete;
    ~ArmedClient()
    {
        if (m_api)
            m_api->UnregisterKeywordDetectedEvent(m_keyword);
        m_api.Reset();
        if (m_keyword)
            ::CloseHandle(m_keyword);
    }
    void Arm()
    {
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&m_api)));
        m_keyword = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ASSERT_TRUE(m_keyword);
        ASSERT_HR(S_OK, m_api->RegisterKeywordDetectedEvent(m_keyword));
        ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
    }
    bool Woken() const { return ::WaitForSingleObject(m_keyword, 0) == WAIT_OBJECT_0; }

private:
    ComPtr<IOrvWovApi> m_api;
    HANDLE m_keyword = nullptr;
};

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
    SetValue(Laptop());
    EXPECT_EQ(Laptop(), StoredValue());

    const Probe probe = RunProbe();
    ASSERT_EQ(0, probe.exitCode);
    EXPECT_EQ((std::vector<std::string>{kLaptopMic, kLaptopSpeakers}), probe.endpoints);
    EXPECT_EQ("", probe.error);
}

TEST_F(DefaultMachine, ClearedValueGivesTheEmptyMachine)
{
    SetValue(Laptop());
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
    SetValue(Laptop());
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
    const std::wstring missing = Machine(L"no-such-machine.json");
    const std::wstring broken = orv::test::TestProgramFolder() + L"vcodec-params.exe";
    for (const auto& path : {missing, broken}) {
        SCOPED_TRACE(testing::Message() << "value " << testing::PrintToString(path));
        ASSERT_NO_FATAL_FAILURE(SetStoredValue(HKEY_CURRENT_USER, path));
        const Probe probe = RunProbe();
        ASSERT_EQ(0, probe.exitCode);
        EXPECT_TRUE(probe.endpoints.empty()) << probe.endpoints.size() << " endpoints";
        EXPECT_NE(std::string::npos, probe.error.find("default machine")) << probe.error;
    }
}

TEST_F(DefaultMachine, ParamsToolRefusesAFileThatDoesNotExist)
{
    SetValue(Laptop());
    EXPECT_EQ(1, RunProgram(L"vcodec-params.exe", {L"machine", Machine(L"no-such.json")}).exitCode);
    EXPECT_EQ(Laptop(), StoredValue()) << "the value stays as it was";
    EXPECT_EQ(2, RunProgram(L"vcodec-params.exe", {L"machine"}).exitCode);
}

// The keyword spoken from another process (vcodec-params hear) reaches the
// process whose detector is armed: this process runs the default machine too
// but is not armed, so it leaves the keyword for wovctl, which arms later.
TEST_F(DefaultMachine, AProcessThatIsNotArmedLeavesTheSpokenKeywordForOneThatArms)
{
    if (!orv::test::RunCaseAlone())
        return;
    SetValue(Laptop());
    VcDetectorState state{};
    ASSERT_EQ(S_OK, ::VcGetDetectorState(nullptr, &state)) << ::VcLastError();
    ASSERT_FALSE(state.fArmed);

    auto wait = StartWovctl({L"wait", L"--timeout", L"60", L"--json"});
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
    if (!orv::test::RunCaseAlone())
        return;
    SetValue(Laptop());
    VcDetectorState state{};
    ASSERT_EQ(S_OK, ::VcGetDetectorState(nullptr, &state)) << ::VcLastError();
    ASSERT_EQ(S_OK, ::VcLoadMachineFile(Laptop().c_str())) << ::VcLastError();

    ArmedClient client;
    ASSERT_NO_FATAL_FAILURE(client.Arm());
    ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &state));
    ASSERT_TRUE(state.fArmed);

    const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"300"});
    EXPECT_EQ(1, hear.exitCode) << hear.out;
    ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &state));
    EXPECT_TRUE(state.fArmed);
    EXPECT_EQ(0u, state.nDetections);
    EXPECT_FALSE(client.Woken());
}

// A program that loads a machine of its own and asks for it (wovctl
// --virtual-codec FILE) hears the keyword spoken outside, until it loads
// another machine.
TEST_F(DefaultMachine, AMachineLoadedByHandHearsTheKeywordSpokenOutsideOnceItAsks)
{
    ASSERT_EQ(S_OK, ::VcLoadMachineFile(Laptop().c_str())) << ::VcLastError();
    ASSERT_HR(S_OK, ::VcHearKeywordFromOutside());
    {
        ArmedClient client;
        ASSERT_NO_FATAL_FAILURE(client.Arm());
        const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"30000"});
        EXPECT_EQ(0, hear.exitCode) << hear.out << hear.err;
        EXPECT_TRUE(client.Woken());
        VcDetectorState state{};
        ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &state));
        EXPECT_EQ(1u, state.nDetections);
    }
    // Another machine is the process's own again.
    ASSERT_EQ(S_OK, ::VcLoadMachineFile(Laptop().c_str())) << ::VcLastError();
    ArmedClient client;
    ASSERT_NO_FATAL_FAILURE(client.Arm());
    const auto hear = RunProgram(L"vcodec-params.exe", {L"hear", L"300"});
    EXPECT_EQ(1, hear.exitCode) << hear.out;
    EXPECT_FALSE(client.Woken());
}

// The user names the machine: no administrator rights needed, and nothing of
// the virtual codec is left in the user's registry once it is cleared.
TEST_F(DefaultMachine, NamedForTheUserAndLeavesNothingOnceCleared)
{
    const bool vendorKeyBefore = orv::test::RegistryKeyExists(HKEY_CURRENT_USER, L"Software\\Orvane");
    const std::wstring machineWide = StoredValue(HKEY_LOCAL_MACHINE);
    SetValue(Laptop());
    EXPECT_EQ(Laptop(), StoredValue(HKEY_CURRENT_USER));
    EXPECT_EQ(machineWide, StoredValue(HKEY_LOCAL_MACHINE)) << "the machine-wide value is not touched";
    const auto state = RunProgram(L"vcodec-params.exe",
                                  {L"state", L"{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}", L"unplugged"});
    ASSERT_EQ(0, state.exitCode) << state.err;
    EXPECT_TRUE(orv::test::RegistryKeyExists(HKEY_CURRENT_USER, VC_MACHINE_KEY L"\\Changes")) << "recorded beside the value";

    ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}).exitCode);
    EXPECT_FALSE(orv::test::RegistryKeyExists(HKEY_CURRENT_USER, VC_MACHINE_KEY));
    EXPECT_EQ(vendorKeyBefore, orv::test::RegistryKeyExists(HKEY_CURRENT_USER, L"Software\\Orvane"));
}

// A machine named machine-wide (by an administrator) serves every user who
// names none; the user's own wins, and its changes are recorded machine-wide.
TEST_F(DefaultMachine, AMachineWideValueServesWhenTheUserNamesNone)
{
    if (!orv::test::ProcessIsElevated())
        GTEST_SKIP() << "writes the machine-wide default machine (HKEY_LOCAL_MACHINE\\" << "Software\\Orvane): "
                     << "runs only elevated";
    if (!StoredValue(HKEY_LOCAL_MACHINE).empty())
        GTEST_SKIP() << "a machine-wide default machine is named on this machine already";
    const bool vendorKeyBefore = orv::test::RegistryKeyExists(HKEY_LOCAL_MACHINE, L"Software\\Orvane");
    ASSERT_NO_FATAL_FAILURE(SetStoredValue(HKEY_LOCAL_MACHINE, Laptop()));
    Probe probe = RunProbe();
    EXPECT_EQ((std::vector<std::string>{kLaptopMic, kLaptopSpeakers}), probe.endpoints);

    const auto state = RunProgram(L"vcodec-params.exe", {L"state", orv::tools::Wide(kLaptopSpeakers), L"disabled"});
    ASSERT_EQ(0, state.exitCode) << state.err;
    EXPECT_TRUE(orv::test::RegistryKeyExists(HKEY_LOCAL_MACHINE, VC_MACHINE_KEY L"\\Changes"));
    EXPECT_FALSE(orv::test::RegistryKeyExists(HKEY_CURRENT_USER, VC_MACHINE_KEY));

    const std::wstring own = orv::test::TempMachine("usb-headset.json");
    SetValue(own);
    probe = RunProbe();
    EXPECT_EQ(4u, probe.endpoints.size()) << "the user's machine wins";

    // Clearing takes both away where it may.
    ASSERT_EQ(0, RunProgram(L"vcodec-params.exe", {L"machine", L"--clear"}).exitCode);
    EXPECT_EQ(L"", StoredValue(HKEY_LOCAL_MACHINE));
    EXPECT_FALSE(orv::test::RegistryKeyExists(HKEY_LOCAL_MACHINE, VC_MACHINE_KEY));
    EXPECT_EQ(vendorKeyBefore, orv::test::RegistryKeyExists(HKEY_LOCAL_MACHINE, L"Software\\Orvane"));
    EXPECT_TRUE(RunProbe().endpoints.empty());
}

TEST_F(DefaultMachine, ParamsToolRefusesABadTimeOutForHear)
{
    for (const wchar_t* bad : {L"", L"-1", L"12x", L"99999999999"})
        EXPECT_EQ(2, RunProgram(L"vcodec-params.exe", {L"hear", bad}).exitCode) << "argument " << std::wstring(bad).size() << " characters";
}

} // namespace
} // namespace vcodec::test
