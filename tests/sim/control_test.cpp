// The control API: machine loading, the call log, injected faults, blocking
// and the live-object count.
#include "sim_fixture.h"

#include <ks.h>
#include <ksmedia.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include "platform/ks_audio.h"

namespace vcodec::test {
namespace {

class Control : public SimTest
{
protected:
    static HRESULT Enumerate(IMMDeviceEnumerator* enumerator)
    {
        ComPtr<IMMDeviceCollection> devices;
        return enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices);
    }
};

TEST_F(Control, BadDescriptionIsRefusedAndLeavesTheMachine)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, m.Load());
    struct Case
    {
        const char* json;
        const char* why;
    } cases[] = {
        {"{", "not JSON"},
        {"[]", "not an object"},
        {R"({"endpoints":[{"name":"x"}]})", "endpoint without id"},
        {R"({"endpoints":[{"id":"a","flow":"sideways"}]})", "bad flow"},
        {R"({"endpoints":[{"id":"a","state":"sleepy"}]})", "bad state"},
        {R"({"endpoints":[{"id":"a","connectedTo":{"device":"nowhere","part":"x"}}]})", "unknown device"},
        {R"({"devices":[{"id":"d","parts":[{"key":"a"},{"key":"a"}]}]})", "duplicate part"},
        {R"({"devices":[{"id":"d","parts":[{"key":"a"}],"links":[["a","b"]]}]})", "link to unknown part"},
        {R"({"devices":[{"id":"d","parts":[{"key":"a","subtype":"{nonsense}"}]}]})", "bad GUID"},
        {R"({"endpoints":[{"id":"a","speech":{"wav":"C:\\no\\such.wav"}}]})", "missing WAV"},
        {R"({"endpoints":[{"id":"a","packetFrames":0}]})", "zero packet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_HR(E_INVALIDARG, VcLoadMachine(c.json));
        EXPECT_STRNE("", VcLastError());
    }
    EXPECT_HR(E_INVALIDARG, VcLoadMachine(nullptr));
    // The machine loaded before is still there.
    EXPECT_TRUE(GetDevice(mic.EndpointId()));
}

// Arrays nested n deep inside an object of the description.
std::string Nested(const std::string& head, int levels, const std::string& tail)
{
    return head + std::string(static_cast<size_t>(levels), '[') + std::string(static_cast<size_t>(levels), ']') + tail;
}

// Nesting deeper than 64 levels is refused, with where it goes too deep; the
// description itself counts as the first level.
TEST_F(Control, NestingIsRefusedPastItsLimitWithItsPlace)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, m.Load());
    const std::string past = Nested("{\"unknown\":", 64, "}");
    ASSERT_HR(E_INVALIDARG, VcLoadMachine(past.c_str()));
    EXPECT_STREQ("nested deeper than 64 levels at line 1, column 75", VcLastError());
    EXPECT_TRUE(GetDevice(mic.EndpointId()));
    // 64 levels in all: the description, origin, its free-form components,
    // then 61 arrays.
    const std::string within = Nested(R"({"endpoints":[],"origin":{"components":{"x":)", 61, "}}}");
    EXPECT_EQ(S_OK, VcLoadMachine(within.c_str())) << VcLastError();
}

// A description nested far deeper than the format goes would overflow the
// stack of every process that loads it, wherever the nesting is.
TEST_F(Control, ADescriptionNestedTooDeeplyIsRefused)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, m.Load());
    std::string deepObjects = "{\"adapter\":";
    for (int i = 0; i < 30000; ++i)
        deepObjects += "{\"a\":";
    deepObjects += "1" + std::string(30000, '}') + "}";
    struct Case
    {
        const char* name;
        std::string json;
    } const cases[] = {
        {"arrays in a section the format does not know", Nested("{\"unknown\":", 30000, "}")},
        {"objects in a section of the driver package", deepObjects},
        {"arrays in an endpoint", Nested(R"({"endpoints":[{"id":"a","x":)", 30000, "}]}")},
        {"objects as a string's neighbour", Nested(R"({"x":"[[[[{{{{\"",)", 0, R"("y":)" + Nested("", 30000, "}"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_HR(E_INVALIDARG, VcLoadMachine(c.json.c_str()));
        EXPECT_NE(std::string::npos, std::string(VcLastError()).find("nested deeper than 64 levels")) << VcLastError();
    }
    EXPECT_TRUE(GetDevice(mic.EndpointId()));
}

TEST_F(Control, LoadsADescriptionFile)
{
    wchar_t folder[MAX_PATH], path[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, folder));
    ASSERT_NE(0u, ::GetTempFileNameW(folder, L"vcm", 0, path));
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("file");
    const std::string text = m.Json();
    HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, file);
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr));
    ::CloseHandle(file);

    EXPECT_HR(S_OK, VcLoadMachineFile(path));
    EXPECT_TRUE(GetDevice(mic.EndpointId()));
    ::DeleteFileW(path);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), VcLoadMachineFile(path));
    EXPECT_HR(E_INVALIDARG, VcLoadMachineFile(nullptr));
}

// A key the format does not know is refused with its path: a misspelt key
// would otherwise be passed over and its default taken without a word.
TEST_F(Control, AKeyTheFormatDoesNotKnowIsRefusedWithItsPath)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, m.Load());
    struct Case
    {
        const char* json;
        const char* path;
    } cases[] = {
        {R"({"endpoint":[]})", "endpoint: "},
        {R"({"endpoints":[{"id":"a"},{"id":"b","speech":{"speeech":1}}]})", "endpoints[1].speech.speeech: "},
        {R"({"endpoints":[{"id":"a","speech":{"tone":300,"second":2}}]})", "endpoints[0].speech.second: "},
        {R"({"endpoints":[{"id":"a","sate":"active"}]})", "endpoints[0].sate: "},
        {R"({"endpoints":[{"id":"a","mixFormat":{"rate":16000,"chanels":1}}]})", "endpoints[0].mixFormat.chanels: "},
        {R"({"endpoints":[{"id":"a","connectedTo":{"device":"d","port":"x"}}]})", "endpoints[0].connectedTo.port: "},
        {R"({"devices":[{"id":"d","part":[]}]})", "devices[0].part: "},
        {R"({"devices":[{"id":"d","parts":[{"key":"a","typ":"network"}]}]})", "devices[0].parts[0].typ: "},
        {R"({"devices":[{"id":"d","detector":{"pins":2}}]})", "devices[0].detector.pins: "},
        {R"({"devices":[{"id":"d","audioEngines":[{"node":0,"hostpin":1}]}]})", "devices[0].audioEngines[0].hostpin: "},
        {R"({"connections":[{"from":{"device":"d","part":"a"},"too":{}}]})", "connections[0].too: "},
        {R"({"connections":[{"from":{"devices":"d"}}]})", "connections[0].from.devices: "},
        {R"({"connections":[{"to":{"part":"a","key":"b"}}]})", "connections[0].to.key: "},
        {R"({"adapter":{"engine":"sensory","persistent":true}})", "adapter.persistent: "},
        {R"({"apo":{"moda":"speech"}})", "apo.moda: "},
        {R"({"capture":{"secs":2}})", "capture.secs: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_HR(E_INVALIDARG, VcLoadMachine(c.json));
        EXPECT_EQ(0u, std::string(VcLastError()).rfind(c.path, 0)) << VcLastError();
        EXPECT_NE(std::string::npos, std::string(VcLastError()).find(" takes ")) << "names the keys it takes";
    }
    EXPECT_TRUE(GetDevice(mic.EndpointId())) << "the machine stays as it was";
}

// VcLastError says why a description file did not load also when it could
// not be read at all.
TEST_F(Control, AFileThatCannotBeReadIsExplained)
{
    wchar_t temp[MAX_PATH], file[MAX_PATH];
    ASSERT_NE(0u, ::GetTempPathW(MAX_PATH, temp));
    ASSERT_NE(0u, ::GetTempFileNameW(temp, L"vcm", 0, file));
    const std::wstring folder = temp, path = file;
    {
        MachineBuilder m;
        m.AddKeywordMicrophone("file");
        std::ofstream(path.c_str()) << m.Json();
    }
    ASSERT_HR(S_OK, VcLoadMachineFile(path.c_str()));
    EXPECT_STREQ("", VcLastError());

    // Held open by another without sharing: the file is there and cannot be opened.
    HANDLE held = ::CreateFileW(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_SHARING_VIOLATION), VcLoadMachineFile(path.c_str()));
    EXPECT_EQ(0u, std::string(VcLastError()).rfind("cannot read the file: ", 0)) << VcLastError();
    EXPECT_NE(std::string::npos, std::string(VcLastError()).find("0x80070020")) << VcLastError();
    ::CloseHandle(held);

    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), VcLoadMachineFile((path + L".none").c_str()));
    EXPECT_STREQ("no such file", VcLastError());
    EXPECT_HR(E_INVALIDARG, VcLoadMachineFile(folder.c_str()));
    EXPECT_STREQ("a folder, not a description file", VcLastError());
    ::DeleteFileW(path.c_str());
}

TEST_F(Control, CallLogRecordsEveryCallInOrder)
{
    auto enumerator = Enumerator();
    VcClearLogs();
    ComPtr<IMMDevice> device;
    ASSERT_HR(S_OK, Enumerate(enumerator.Get()));
    EXPECT_HR(kNotFound, enumerator->GetDevice(L"none", &device));
    ASSERT_EQ(2u, VcCallCount());
    VcCall call{};
    ASSERT_HR(S_OK, VcGetCall(0, &call));
    EXPECT_STREQ("IMMDeviceEnumerator", call.pszInterface);
    EXPECT_STREQ("EnumAudioEndpoints", call.pszMethod);
    EXPECT_HR(S_OK, call.hrInjected);
    EXPECT_EQ(::GetCurrentThreadId(), call.ThreadId);
    ASSERT_HR(S_OK, VcGetCall(1, &call));
    EXPECT_STREQ("GetDevice", call.pszMethod);
    EXPECT_HR(E_INVALIDARG, VcGetCall(2, &call));
    EXPECT_HR(E_INVALIDARG, VcGetCall(0, nullptr));
    EXPECT_EQ(2u, VcCountCalls("IMMDeviceEnumerator", "*"));
    EXPECT_EQ(2u, VcCountCalls("IMMDeviceEnumerator", nullptr));
    EXPECT_EQ(1u, VcCountCalls("IMMDeviceEnumerator", "GetDevice"));
    EXPECT_EQ(0u, VcCountCalls("IMMDevice", "GetDevice"));
    VcClearLogs();
    EXPECT_EQ(0u, VcCallCount());
}

// Creating a class of the virtual codec is a call of its own: it is logged
// and can be made to fail, and CoCreateInstance passes that failure on.
TEST_F(Control, ClassCreationIsACall)
{
    VcClearLogs();
    auto enumerator = Enumerator();
    ASSERT_TRUE(enumerator);
    EXPECT_EQ(1u, VcCountCalls("IClassFactory", "CreateInstance"));
    ASSERT_HR(S_OK, VcInjectFault("IClassFactory", "CreateInstance", 1, E_OUTOFMEMORY));
    IMMDeviceEnumerator* refused = reinterpret_cast<IMMDeviceEnumerator*>(0x1);
    EXPECT_HR(E_OUTOFMEMORY, ::CoCreateInstance(__uuidof(MMDeviceEnumerator), nullptr, CLSCTX_ALL,
                                                IID_PPV_ARGS(&refused)));
    EXPECT_EQ(nullptr, refused);
    EXPECT_TRUE(Enumerator()) << "only the next creation failed";
    EXPECT_EQ(3u, VcCountCalls("IClassFactory", "CreateInstance"));
}

// A reply that lies replaces the property's handler for every filter until it
// is taken back or a machine is loaded.
TEST_F(Control, KsReplyThatLies)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_NO_FATAL_FAILURE(Load(m));
    ComPtr<IKsControl> ks;
    ASSERT_HR(S_OK, GetDevice(mic.WaveId())->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, &ks));
    KSPROPERTY request{{{KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, KSPROPERTY_TYPE_GET}}};
    auto ask = [&](BYTE (&value)[24], ULONG* returned) {
        std::memset(value, 0xAB, sizeof(value));
        *returned = 0x1234;
        return ks->KsProperty(&request, sizeof(request), value, sizeof(value), returned);
    };
    BYTE value[24];
    ULONG returned = 0;
    ASSERT_HR(S_OK, ask(value, &returned));
    EXPECT_EQ(24u, returned);

    const BYTE lie[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    const VcKsReply reply{S_FALSE, 0xFFFFFFFF, lie, sizeof(lie)};
    ASSERT_HR(S_OK, VcSetKsReply(&KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, &reply));
    EXPECT_HR(S_FALSE, ask(value, &returned));
    EXPECT_EQ(0xFFFFFFFFu, returned);
    EXPECT_EQ(0xFF, value[3]);
    EXPECT_EQ(0xAB, value[4]) << "only the reply's bytes are written";

    const VcKsReply silent{S_OK, 0, nullptr, 0};
    ASSERT_HR(S_OK, VcSetKsReply(&KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, &silent));
    EXPECT_HR(S_OK, ask(value, &returned));
    EXPECT_EQ(0u, returned);
    EXPECT_EQ(0xAB, value[0]) << "a reply without a value leaves the buffer as it came";

    ASSERT_HR(S_OK, VcSetKsReply(&KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, nullptr));
    EXPECT_HR(S_OK, ask(value, &returned));
    EXPECT_EQ(24u, returned);
    ASSERT_HR(S_OK, VcSetKsReply(&KSNODETYPE_OrvKeywordDetector, KSPROPERTY_SOUNDDETECTOR_SUPPORTEDPATTERNS, &reply));
    ks.Reset();
    ASSERT_NO_FATAL_FAILURE(Load(m));
    ASSERT_HR(S_OK, GetDevice(mic.WaveId())->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, &ks));
    EXPECT_EQ(S_OK, ask(value, &returned)) << "a new machine takes the lie back";
    const VcKsReply bad{S_OK, 0, nullptr, 4};
    EXPECT_HR(E_INVALIDARG, VcSetKsReply(&KSNODETYPE_OrvKeywordDetector, 1, &bad));
    EXPECT_HR(E_INVALIDARG, VcSetKsReply(nullptr, 1, nullptr));
}

// An endpoint may report an ID through IMMDevice::GetId that the enumerator
// does not know it by.
TEST_F(Control, EndpointReportsAnotherId)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    m.Endpoint(mic.endpoint)["reportedId"] = "";
    ASSERT_NO_FATAL_FAILURE(Load(m));
    auto device = GetDevice(mic.EndpointId());
    ASSERT_TRUE(device);
    LPWSTR id = nullptr;
    ASSERT_HR(S_OK, device->GetId(&id));
    ASSERT_NE(nullptr, id);
    EXPECT_STREQ(L"", id);
    ::CoTaskMemFree(id);
    ComPtr<IMMDevice> none;
    EXPECT_HR(kNotFound, Enumerator()->GetDevice(L"", &none));
}

TEST_F(Control, FaultOnEveryCallUntilCleared)
{
    auto enumerator = Enumerator();
    ASSERT_HR(S_OK, VcInjectFault("IMMDeviceEnumerator", "EnumAudioEndpoints", 0, E_ACCESSDENIED));
    for (int i = 0; i < 3; ++i)
        EXPECT_HR(E_ACCESSDENIED, Enumerate(enumerator.Get()));
    ComPtr<IMMDevice> device;
    // Another method is not affected.
    EXPECT_HR(kNotFound, enumerator->GetDevice(L"none", &device));
    VcCall call{};
    ASSERT_HR(S_OK, VcGetCall(VcCallCount() - 2, &call));
    EXPECT_HR(E_ACCESSDENIED, call.hrInjected);
    VcClearFaults();
    EXPECT_HR(S_OK, Enumerate(enumerator.Get()));
}

TEST_F(Control, FaultOnTheNthCallOnly)
{
    auto enumerator = Enumerator();
    ASSERT_HR(S_OK, VcInjectFault("IMMDeviceEnumerator", "EnumAudioEndpoints", 3, E_OUTOFMEMORY));
    EXPECT_HR(S_OK, Enumerate(enumerator.Get()));
    EXPECT_HR(S_OK, Enumerate(enumerator.Get()));
    EXPECT_HR(E_OUTOFMEMORY, Enumerate(enumerator.Get()));
    EXPECT_HR(S_OK, Enumerate(enumerator.Get()));
}

TEST_F(Control, FaultForEveryMethodOfAnInterface)
{
    auto enumerator = Enumerator();
    ASSERT_HR(S_OK, VcInjectFault("IMMDeviceEnumerator", "*", 0, E_UNEXPECTED));
    ComPtr<IMMDevice> device;
    EXPECT_HR(E_UNEXPECTED, Enumerate(enumerator.Get()));
    EXPECT_HR(E_UNEXPECTED, enumerator->GetDevice(L"none", &device));
}

TEST_F(Control, RefusesFaultsAndBlocksWithoutInterface)
{
    EXPECT_HR(E_INVALIDARG, VcInjectFault(nullptr, "x", 0, E_FAIL));
    EXPECT_HR(E_INVALIDARG, VcInjectFault("", "x", 0, E_FAIL));
    EXPECT_HR(E_INVALIDARG, VcBlockCalls(nullptr, "x"));
    EXPECT_HR(E_INVALIDARG, VcUnblockCalls(nullptr, "x"));
    EXPECT_HR(E_INVALIDARG, VcWaitUntilBlocked(nullptr, "x", 0));
}

TEST_F(Control, BlockedCallWaitsUntilReleased)
{
    auto enumerator = Enumerator();
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_TIMEOUT), VcWaitUntilBlocked("IMMDeviceEnumerator", "GetDevice", 0));
    ASSERT_HR(S_OK, VcBlockCalls("IMMDeviceEnumerator", "GetDevice"));
    std::atomic<bool> finished{false};
    HRESULT result = E_FAIL;
    std::thread caller([&] {
        orv::test::ComScope com;
        ComPtr<IMMDevice> device;
        result = enumerator->GetDevice(L"none", &device);
        finished = true;
    });
    ASSERT_HR(S_OK, VcWaitUntilBlocked("IMMDeviceEnumerator", "GetDevice", 10000));
    EXPECT_HR(S_OK, VcWaitUntilBlocked("IMMDeviceEnumerator", "*", 0));
    EXPECT_FALSE(finished.load());
    // Other methods still run.
    EXPECT_HR(S_OK, Enumerate(enumerator.Get()));
    ASSERT_HR(S_OK, VcUnblockCalls("IMMDeviceEnumerator", "GetDevice"));
    caller.join();
    EXPECT_HR(kNotFound, result);
}

TEST_F(Control, ClearingFaultsReleasesBlockedCalls)
{
    auto enumerator = Enumerator();
    ASSERT_HR(S_OK, VcBlockCalls("IMMDeviceEnumerator", nullptr));
    HRESULT result = E_FAIL;
    std::thread caller([&] { result = Enumerate(enumerator.Get()); });
    ASSERT_HR(S_OK, VcWaitUntilBlocked("IMMDeviceEnumerator", "EnumAudioEndpoints", 10000));
    VcClearFaults();
    caller.join();
    EXPECT_HR(S_OK, result);
}

TEST_F(Control, BlockedCallThenFailsWithAnArmedFault)
{
    auto enumerator = Enumerator();
    ASSERT_HR(S_OK, VcBlockCalls("IMMDeviceEnumerator", "EnumAudioEndpoints"));
    ASSERT_HR(S_OK, VcInjectFault("IMMDeviceEnumerator", "EnumAudioEndpoints", 1, E_ABORT));
    HRESULT result = S_OK;
    std::thread caller([&] { result = Enumerate(enumerator.Get()); });
    ASSERT_HR(S_OK, VcWaitUntilBlocked("IMMDeviceEnumerator", "EnumAudioEndpoints", 10000));
    ASSERT_HR(S_OK, VcUnblockCalls("IMMDeviceEnumerator", "*"));
    caller.join();
    EXPECT_HR(E_ABORT, result);
}

TEST_F(Control, CountsLiveObjects)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, m.Load());
    EXPECT_EQ(0, VcLiveObjects());
    auto enumerator = Enumerator();
    EXPECT_EQ(1, VcLiveObjects());
    ComPtr<IMMDeviceCollection> devices;
    ASSERT_HR(S_OK, enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, &devices));
    EXPECT_EQ(2, VcLiveObjects());
    ComPtr<IMMDevice> device;
    ASSERT_HR(S_OK, devices->Item(0, &device));
    EXPECT_EQ(3, VcLiveObjects());
    devices.Reset();
    enumerator.Reset();
    EXPECT_EQ(1, VcLiveObjects()) << "the device lives on its own";
    device.Reset();
    EXPECT_EQ(0, VcLiveObjects());
}

TEST_F(Control, QueriesOfWhatTheMachineLacks)
{
    MachineBuilder m;
    auto mic = m.AddMicrophone("plain");
    ASSERT_NO_FATAL_FAILURE(Load(m));
    VcDetectorState detector{};
    EXPECT_HR(kNotFound, VcGetDetectorState(nullptr, &detector));
    EXPECT_HR(kNotFound, VcGetDetectorState(mic.EndpointId().c_str(), &detector));
    EXPECT_HR(E_INVALIDARG, VcGetDetectorState(nullptr, nullptr));
    UINT32 size = 0;
    EXPECT_HR(kNotFound, VcGetDetectorPattern(nullptr, nullptr, 0, &size));
    BOOL signalled = TRUE;
    EXPECT_HR(kNotFound, VcHearKeyword(nullptr, nullptr, 0, &signalled));
    EXPECT_FALSE(signalled);
    VcAudioClientState client{};
    // No audio client was made yet.
    EXPECT_HR(kNotFound, VcGetAudioClientState(mic.EndpointId().c_str(), &client));
    EXPECT_HR(E_INVALIDARG, VcGetAudioClientState(nullptr, &client));
    EXPECT_EQ(0u, VcBufferedSpeechFrames(mic.EndpointId().c_str()));
    EXPECT_EQ(0u, VcBufferedSpeechFrames(nullptr));
    EXPECT_HR(E_INVALIDARG, VcSetClockMode(static_cast<VcClockMode>(7)));
}

TEST_F(Control, ObjectsOutliveANewMachine)
{
    MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("old");
    ASSERT_HR(S_OK, m.Load());
    auto device = GetDevice(mic.EndpointId());
    ASSERT_HR(S_OK, VcResetMachine());
    LPWSTR id = nullptr;
    ASSERT_HR(S_OK, device->GetId(&id));
    EXPECT_EQ(mic.EndpointId(), id);
    ::CoTaskMemFree(id);
}

} // namespace
} // namespace vcodec::test
