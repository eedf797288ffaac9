// The control API: machine loading, the call log, injected faults, blocking
// and the live-object count.
#include "sim_fixture.h"

#include <thread>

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
