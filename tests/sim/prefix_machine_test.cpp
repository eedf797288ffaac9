// The prefix's default machine changed from another process: vcodec-params
// checks a description before it names it, and changes the state and the
// default role of an endpoint for every process of the prefix. This test's
// process is the running client: it has the virtual codec and the API object
// installed in itself (nothing needs to be registered), uses the default
// machine as any program does and is told of the changes through its notifications; since a
// process settles its machine once, those cases run in a process of their
// own. The cases change the user's default machine: under CTest in a prefix of
// their own, one case at a time.
#include <windows.h>
#include <mmdeviceapi.h>

#include <gtest/gtest.h>

#include "OrvWovApi.h"
#include "notification_recorder.h"
#include "support/test_support.h"
#include "tools/wovctl_runner.h"
#include "wov_client.h"
#include "vcodec/vcodec.h"

#include <wrl/client.h>

#include <fstream>
#include <string>
#include <vector>

namespace vcodec::test {
namespace {

using Microsoft::WRL::ComPtr;
using orv::test::RunProgram;
using orv::test::RunProgramWithErrors;

constexpr wchar_t kMic[] = L"{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}";
constexpr wchar_t kHeadsetMic[] = L"{0.0.1.00000000}.{c5e17a94-2d3b-4f08-a6c1-8b9e0d4f7a04}";
constexpr wchar_t kHeadphones[] = L"{0.0.0.00000000}.{d8f2b1c6-4e5a-4b79-91d3-7c0a6e2f5b05}";
// A safety net only: every wait ends on the event it waits for.
constexpr DWORD kEventMs = 30000;

// The shipped machines, each with its adapter's state in a file of this
// process's own.
std::wstring TheMachine(const char* name)
{
    return orv::test::TempMachine(name);
}

// wovctl on the default machine, in its own process.
orv::test::WovctlRun RunWovctl(std::vector<std::wstring> args)
{
    args.insert(args.begin(), {L"--virtual-codec", L"default"});
    return orv::test::RunWovctl(args);
}

std::wstring StoredMachine()
{
    wchar_t value[MAX_PATH] = L"";
    DWORD size = sizeof(value);
    if (::RegGetValueW(HKEY_CURRENT_USER, VC_MACHINE_KEY, VC_MACHINE_VALUE, RRF_RT_REG_SZ, nullptr, value, &size) !=
        ERROR_SUCCESS)
        return L"";
    return value;
}

std::string Narrow(const std::wstring& text)
{
    return std::string(text.begin(), text.end()); // the IDs and names here are ASCII
}

orv::test::WovctlRun Params(const std::vector<std::wstring>& args)
{
    return RunProgramWithErrors(L"vcodec-params.exe", args);
}

class PrefixMachine : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(0, Params({L"machine", L"--clear"}).exitCode); }
    void TearDown() override { Params({L"machine", L"--clear"}); }

    // Names the machine before this process first uses the virtual codec: the
    // process then runs it as its default machine.
    static void Name(const char* machine)
    {
        const auto run = Params({L"machine", TheMachine(machine)});
        ASSERT_EQ(0, run.exitCode) << run.out;
    }
    static void Change(const std::vector<std::wstring>& args, const std::string& said)
    {
        const auto run = Params(args);
        ASSERT_EQ(0, run.exitCode) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(said)) << run.out;
    }
};

TEST_F(PrefixMachine, EndpointStatesSetFromAnotherProcessReachARunningClient)
{
    if (!orv::test::RunCaseAlone())
        return;
    Name("laptop-kws.json");
    ComPtr<IOrvWovApi> api;
    ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&api)));
    long supported = 0;
    ASSERT_HR(S_OK, api->IsKwsSupported(&supported));
    ASSERT_EQ(1, supported);
    HANDLE status = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(status);
    ASSERT_HR(S_OK, api->RegisterDeviecStatusChangeEvent(status));

    for (const wchar_t* gone : {L"unplugged", L"disabled", L"notpresent"}) {
        SCOPED_TRACE(testing::Message() << "state " << Narrow(gone));
        Change({L"state", kMic, gone}, "endpoint " + Narrow(kMic) + ": " + Narrow(gone));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(status, kEventMs)) << "the client was not told";
        EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
        EXPECT_EQ(0, supported);

        Change({L"state", kMic, L"active"}, "endpoint " + Narrow(kMic) + ": active");
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(status, kEventMs)) << "the client was not told";
        EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
        EXPECT_EQ(1, supported);
    }

    api->UnregisterDeviecStatusChangeEvent(status);
    api.Reset();
    ::CloseHandle(status);
}

// Each change reaches the client once, as it was made; one that changes
// nothing is not recorded and reaches nobody.
TEST_F(PrefixMachine, DefaultEndpointSetFromAnotherProcessReachesARunningClient)
{
    if (!orv::test::RunCaseAlone())
        return;
    Name("usb-headset.json");
    ComPtr<IMMDeviceEnumerator> enumerator;
    ASSERT_HR(S_OK, ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL, IID_PPV_ARGS(&enumerator)));
    NotificationRecorder recorder;
    HANDLE told = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ASSERT_TRUE(told);
    recorder.onCall = [told](const Notification&) { ::SetEvent(told); };
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&recorder));

    // The recorder lives on this stack: it is unregistered whatever happens.
    Change({L"default", kHeadsetMic, L"console"}, "the default for console");
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(told, kEventMs));
    Change({L"default", kHeadsetMic, L"console"}, "already the default for console");
    Change({L"state", kHeadphones, L"unplugged"}, "unplugged");
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(told, kEventMs));
    ASSERT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&recorder));

    const auto calls = recorder.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ("default", calls[0].kind);
    EXPECT_EQ(eCapture, calls[0].flow);
    EXPECT_EQ(eConsole, calls[0].role);
    EXPECT_EQ(kHeadsetMic, calls[0].id);
    EXPECT_EQ("state", calls[1].kind);
    EXPECT_EQ(kHeadphones, calls[1].id);
    EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_UNPLUGGED), calls[1].state);

    struct Role
    {
        ERole role;
        const wchar_t* id;
    };
    for (const Role& r : {Role{eConsole, kHeadsetMic}, Role{eMultimedia, kMic}, Role{eCommunications, kMic}}) {
        ComPtr<IMMDevice> device;
        ASSERT_HR(S_OK, enumerator->GetDefaultAudioEndpoint(eCapture, r.role, &device));
        LPWSTR id = nullptr;
        ASSERT_HR(S_OK, device->GetId(&id));
        EXPECT_STREQ(r.id, id) << "role " << r.role;
        ::CoTaskMemFree(id);
    }
    ::CloseHandle(told);
}

// list shows the prefix's machine as its programs see it now: the recorded
// changes applied, the defaults where they are.
TEST_F(PrefixMachine, ListShowsTheMachineAsItsProgramsSeeIt)
{
    auto run = Params({L"list"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("default machine: none (the empty machine)\r\n0 endpoints")) << run.out;

    Name("usb-headset.json");
    const std::wstring named = StoredMachine();
    Change({L"state", kMic, L"unplugged"}, "unplugged");
    Change({L"default", kHeadsetMic}, "the default for communications");
    run = Params({L"list"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("default machine: " + Narrow(named))) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find(Narrow(kHeadsetMic) +
                           "\r\n  capture, active, the default for console multimedia communications\r\n"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find(Narrow(kMic) + "\r\n  capture, unplugged, keyword detector\r\n"))
        << run.out;
}

// The changes are the prefix's: a program started afterwards starts with them,
// until the machine is named anew.
TEST_F(PrefixMachine, AProgramStartedLaterSeesTheChangesUntilTheMachineIsNamedAnew)
{
    Name("laptop-kws.json");
    Change({L"state", kMic, L"unplugged"}, "unplugged");
    auto run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(false, run.json["supported"]) << run.out;

    Change({L"state", kMic, L"active"}, "active");
    Change({L"state", kMic, L"disabled"}, "disabled");
    run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(false, run.json["supported"]) << run.out;

    Name("laptop-kws.json");
    run = RunWovctl({L"status", L"--json"});
    EXPECT_EQ(true, run.json["supported"]) << run.out;
}

TEST_F(PrefixMachine, RefusesWhatItCannotDoAndSaysWhy)
{
    struct Case
    {
        std::vector<std::wstring> args;
        int exitCode;
        const char* said;
    };
    // Without a machine nothing can change.
    auto run = Params({L"state", kMic, L"unplugged"});
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("names no default machine")) << run.out;

    Name("laptop-kws.json");
    Change({L"state", kMic, L"unplugged"}, "unplugged");
    const Case cases[] = {
        {{L"state", kMic, L"sleeping"}, 2, "not a state: sleeping"},
        {{L"state", kMic}, 2, "usage"},
        {{L"state", L"", L"active"}, 2, "usage"},
        {{L"state", L"{no-such-endpoint}", L"active"}, 1, "not an endpoint of the prefix's machine"},
        {{L"default", kMic, L"everyone"}, 2, "not a role: everyone"},
        {{L"default"}, 2, "usage"},
        {{L"default", L"{no-such-endpoint}"}, 1, "not an endpoint of the prefix's machine"},
        {{L"default", kMic, L"console"}, 1, "only an active endpoint can be a default"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "vcodec-params " << Narrow(c.args.front()) << " with "
                                        << c.args.size() << " arguments");
        run = Params(c.args);
        EXPECT_EQ(c.exitCode, run.exitCode) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(c.said)) << run.out;
    }
}

// A description that does not load would leave every program with the empty
// machine and no word why: it is refused before it is named, with the reason.
TEST_F(PrefixMachine, ADescriptionIsCheckedBeforeItIsNamed)
{
    const std::wstring folder = orv::test::TempPath(L"");
    auto write = [&](const wchar_t* name, const char* text) {
        const std::wstring path = folder + name;
        std::ofstream(path.c_str()) << text;
        return path;
    };
    struct Case
    {
        std::wstring path;
        const char* said;
    };
    const Case cases[] = {
        {orv::test::TestDataPath(L"machines\\no-such-machine.json"), "no such file"},
        {orv::test::TestDataPath(L"machines"), "a folder, not a description file"},
        {write(L"notes.json", "these are notes, not a machine"), "parse error"},
        {write(L"state.json", R"({"endpoints": [{"id": "mic", "state": "sleeping"}]})"), "unknown state \"sleeping\""},
        {write(L"wav.json", R"({"endpoints": [{"id": "mic", "speech": {"wav": "missing.wav"}}]})"), "missing.wav"},
        {write(L"device.json", R"({"endpoints": [{"id": "mic", "connectedTo": {"device": "x", "part": "y"}}]})"),
         "x"},
        // Deep enough to overflow the stack of every process that loaded it.
        {write(L"deep.json",
               ("{\n  \"unknown\": " + std::string(30000, '[') + std::string(30000, ']') + "\n}").c_str()),
         "nested deeper than 64 levels at line 2, column 77"},
        {write(L"typo.json", R"({"endpoints": [{"id": "mic", "speech": {"speeech": {"wav": "x.wav"}}}]})"),
         "endpoints[0].speech.speeech: not a key of a machine description"},
        {write(L"held.json", "{}"), "cannot read the file: "},
    };
    // Held open without sharing by this process: there, and yet unreadable.
    HANDLE held = ::CreateFileW((folder + L"held.json").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    Name("laptop-kws.json");
    const std::wstring named = StoredMachine();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "file " << Narrow(c.path));
        auto run = Params({L"check", c.path});
        EXPECT_EQ(1, run.exitCode) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(c.said)) << run.out;
        run = Params({L"machine", c.path});
        EXPECT_EQ(1, run.exitCode) << run.out;
        EXPECT_NE(std::string::npos, run.out.find(c.said)) << run.out;
        EXPECT_EQ(named, StoredMachine()) << "the machine stays as it was";
    }
    ::CloseHandle(held);
    for (const wchar_t* good : {L"laptop-kws.json", L"no-kws.json", L"two-detectors.json", L"usb-headset.json"}) {
        const auto run = Params({L"check", orv::test::TestDataPath(std::wstring(L"machines\\") + good)});
        EXPECT_EQ(0, run.exitCode) << run.out;
    }
}

} // namespace
} // namespace vcodec::test
