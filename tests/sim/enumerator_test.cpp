// IMMDeviceEnumerator and IMMDeviceCollection of the virtual codec, and the
// endpoint notifications, seen by a client of the Windows interfaces.
#include "notification_recorder.h"
#include "sim_fixture.h"

#include <cstring>
#include <thread>

namespace vcodec::test {
namespace {

class Enumerator : public SimTest
{
};

TEST_F(Enumerator, IsTheVirtualCodecInThisPrefix)
{
    auto enumerator = Enumerator::SimTest::Enumerator();
    ASSERT_TRUE(enumerator);
    ComPtr<IMMDeviceCollection> devices;
    ASSERT_HR(S_OK, enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &devices));
    EXPECT_EQ(1u, VcCountCalls("IMMDeviceEnumerator", "EnumAudioEndpoints"));
}

TEST_F(Enumerator, EmptyMachineHasNoEndpoints)
{
    auto enumerator = SimTest::Enumerator();
    ComPtr<IMMDeviceCollection> devices;
    ASSERT_HR(S_OK, enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &devices));
    UINT count = 0xdeadbeef;
    ASSERT_HR(S_OK, devices->GetCount(&count));
    EXPECT_EQ(0u, count);
    IMMDevice* device = reinterpret_cast<IMMDevice*>(0x1234);
    EXPECT_HR(E_INVALIDARG, devices->Item(0, &device));
    EXPECT_EQ(nullptr, device);

    device = reinterpret_cast<IMMDevice*>(0x1234);
    EXPECT_HR(kNotFound, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device));
    EXPECT_EQ(nullptr, device);
    device = reinterpret_cast<IMMDevice*>(0x1234);
    EXPECT_HR(kNotFound, enumerator->GetDevice(L"{0.0.1.00000000}.{nothing}", &device));
    EXPECT_EQ(nullptr, device);
}

TEST_F(Enumerator, RefusesBadArguments)
{
    auto enumerator = SimTest::Enumerator();
    IMMDeviceCollection* devices = reinterpret_cast<IMMDeviceCollection*>(0x1234);
    EXPECT_HR(E_INVALIDARG, enumerator->EnumAudioEndpoints(static_cast<EDataFlow>(3), DEVICE_STATE_ACTIVE, &devices));
    EXPECT_EQ(nullptr, devices);
    EXPECT_HR(E_INVALIDARG, enumerator->EnumAudioEndpoints(eCapture, 0x10, &devices));
    EXPECT_HR(E_POINTER, enumerator->EnumAudioEndpoints(eCapture, DEVICE_STATE_ACTIVE, nullptr));
    IMMDevice* device = nullptr;
    EXPECT_HR(E_INVALIDARG, enumerator->GetDefaultAudioEndpoint(eAll, eConsole, &device));
    EXPECT_HR(E_INVALIDARG, enumerator->GetDefaultAudioEndpoint(eCapture, static_cast<ERole>(3), &device));
    EXPECT_HR(E_POINTER, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, nullptr));
    EXPECT_HR(E_POINTER, enumerator->GetDevice(nullptr, &device));
    EXPECT_HR(E_POINTER, enumerator->GetDevice(L"x", nullptr));
    ComPtr<IMMDeviceCollection> collection;
    ASSERT_HR(S_OK, enumerator->EnumAudioEndpoints(eAll, DEVICE_STATEMASK_ALL, &collection));
    EXPECT_HR(E_POINTER, collection->GetCount(nullptr));
    EXPECT_HR(E_POINTER, collection->Item(0, nullptr));
}

// Endpoints of each flow and state, to check the filters of EnumAudioEndpoints.
class EnumeratorWithEndpoints : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        MachineBuilder m;
        m.AddKeywordMicrophone("mic");
        MicOptions disabled;
        disabled.state = "disabled";
        m.AddMicrophone("off", disabled);
        MicOptions unplugged;
        unplugged.state = "unplugged";
        m.AddMicrophone("gone", unplugged);
        m.AddRenderEndpoint("speakers");
        ASSERT_NO_FATAL_FAILURE(Load(m));
    }

    std::vector<std::wstring> Ids(EDataFlow flow, DWORD mask)
    {
        std::vector<std::wstring> ids;
        ComPtr<IMMDeviceCollection> devices;
        EXPECT_HR(S_OK, SimTest::Enumerator()->EnumAudioEndpoints(flow, mask, &devices));
        UINT count = 0;
        EXPECT_HR(S_OK, devices->GetCount(&count));
        for (UINT i = 0; i < count; ++i) {
            ComPtr<IMMDevice> device;
            EXPECT_HR(S_OK, devices->Item(i, &device));
            LPWSTR id = nullptr;
            EXPECT_HR(S_OK, device->GetId(&id));
            ids.push_back(id);
            ::CoTaskMemFree(id);
        }
        return ids;
    }

    static std::wstring Id(const char* tag) { return Shape::Wide(MachineBuilder::EndpointIdFor(tag)); }
};

TEST_F(EnumeratorWithEndpoints, FiltersByFlowAndStateInDescriptionOrder)
{
    const std::wstring speakers = L"{0.0.0.00000000}.{vcodec-speakers}";
    struct Case
    {
        EDataFlow flow;
        DWORD mask;
        std::vector<std::wstring> expected;
    } cases[] = {
        {eCapture, DEVICE_STATE_ACTIVE, {Id("mic")}},
        {eCapture, DEVICE_STATE_DISABLED, {Id("off")}},
        {eCapture, DEVICE_STATE_UNPLUGGED | DEVICE_STATE_ACTIVE, {Id("mic"), Id("gone")}},
        {eCapture, DEVICE_STATEMASK_ALL, {Id("mic"), Id("off"), Id("gone")}},
        {eRender, DEVICE_STATE_ACTIVE, {speakers}},
        {eAll, DEVICE_STATE_ACTIVE, {Id("mic"), speakers}},
        {eAll, DEVICE_STATE_NOTPRESENT, {}},
        {eAll, 0, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.expected, Ids(c.flow, c.mask)) << "flow " << c.flow << " mask " << c.mask;
}

TEST_F(EnumeratorWithEndpoints, DefaultIsTheFirstActiveEndpointOfTheFlow)
{
    ComPtr<IMMDevice> device;
    ASSERT_HR(S_OK, SimTest::Enumerator()->GetDefaultAudioEndpoint(eCapture, eCommunications, &device));
    LPWSTR id = nullptr;
    ASSERT_HR(S_OK, device->GetId(&id));
    EXPECT_EQ(Id("mic"), id);
    ::CoTaskMemFree(id);
}

TEST_F(EnumeratorWithEndpoints, GetDeviceFindsEndpointsAndFilterDevices)
{
    auto enumerator = SimTest::Enumerator();
    ComPtr<IMMDevice> endpoint, filter;
    EXPECT_HR(S_OK, enumerator->GetDevice(Id("off").c_str(), &endpoint));
    EXPECT_HR(S_OK, enumerator->GetDevice(L"{2}.\\\\?\\VCODEC#mic#WAVE", &filter));
    // Device IDs compare exactly, as the platform's do.
    ComPtr<IMMDevice> none;
    EXPECT_HR(kNotFound, enumerator->GetDevice(L"{2}.\\\\?\\vcodec#mic#wave", &none));
}

// --- Notifications --------------------------------------------------------------

class Notifications : public EnumeratorWithEndpoints
{
protected:
    void TearDown() override
    {
        EXPECT_EQ(0u, VcNotificationClientCount()) << "a case left a client registered";
        EnumeratorWithEndpoints::TearDown();
    }
};

TEST_F(Notifications, RegistrationIsCountedWithoutReferences)
{
    auto enumerator = SimTest::Enumerator();
    NotificationRecorder client;
    EXPECT_HR(E_POINTER, enumerator->RegisterEndpointNotificationCallback(nullptr));
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&client));
    EXPECT_EQ(1u, VcNotificationClientCount());
    EXPECT_EQ(0, client.Refs());
    // Registrations belong to the process, not to one enumerator object.
    ASSERT_HR(S_OK, SimTest::Enumerator()->UnregisterEndpointNotificationCallback(&client));
    EXPECT_EQ(0u, VcNotificationClientCount());
    EXPECT_HR(kNotFound, enumerator->UnregisterEndpointNotificationCallback(&client));
    EXPECT_HR(E_POINTER, enumerator->UnregisterEndpointNotificationCallback(nullptr));
}

TEST_F(Notifications, StateChangeReachesEveryClientFromTheCodecThread)
{
    auto enumerator = SimTest::Enumerator();
    NotificationRecorder first, second;
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&first));
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&second));

    ASSERT_HR(S_OK, VcSetEndpointState(Id("mic").c_str(), DEVICE_STATE_DISABLED));

    for (NotificationRecorder* client : {&first, &second}) {
        auto calls = client->Calls();
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ("state", calls[0].kind);
        EXPECT_EQ(Id("mic"), calls[0].id);
        EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_DISABLED), calls[0].state);
        EXPECT_NE(::GetCurrentThreadId(), calls[0].threadId);
        EXPECT_EQ(APTTYPE_MTA, calls[0].apartment);
    }
    EXPECT_EQ(Ids(eCapture, DEVICE_STATE_DISABLED), (std::vector<std::wstring>{Id("mic"), Id("off")}));
    ASSERT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&first));
    ASSERT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&second));
}

TEST_F(Notifications, ControlCallReturnsOnlyAfterEveryCallbackReturned)
{
    auto enumerator = SimTest::Enumerator();
    NotificationRecorder client;
    HANDLE entered = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> callbackReturned{false};
    client.onCall = [&](const Notification&) {
        ::SetEvent(entered);
        ::WaitForSingleObject(release, INFINITE);
        callbackReturned = true;
    };
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&client));

    bool returnedAfterCallback = false;
    std::thread control([&] {
        EXPECT_HR(S_OK, VcSetEndpointState(Id("mic").c_str(), DEVICE_STATE_UNPLUGGED));
        returnedAfterCallback = callbackReturned.load();
    });
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(entered, 10000));
    ::SetEvent(release);
    control.join();
    EXPECT_TRUE(returnedAfterCallback);

    ASSERT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&client));
    ::CloseHandle(entered);
    ::CloseHandle(release);
}

TEST_F(Notifications, UnregisteredClientIsNotCalledAndMayUnregisterInItsCallback)
{
    auto enumerator = SimTest::Enumerator();
    NotificationRecorder stays, leaves, gone;
    leaves.onCall = [&](const Notification&) {
        EXPECT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&leaves));
    };
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&gone));
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&leaves));
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&stays));
    ASSERT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&gone));

    ASSERT_HR(S_OK, VcSetEndpointState(Id("mic").c_str(), DEVICE_STATE_DISABLED));
    ASSERT_HR(S_OK, VcSetEndpointState(Id("mic").c_str(), DEVICE_STATE_ACTIVE));

    EXPECT_EQ(0u, gone.Calls().size());
    EXPECT_EQ(1u, leaves.Calls().size());
    EXPECT_EQ(2u, stays.Calls().size());
    ASSERT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&stays));
}

TEST_F(Notifications, AddRemoveDefaultAndPropertyNotifications)
{
    auto enumerator = SimTest::Enumerator();
    NotificationRecorder client;
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&client));

    MachineBuilder extra;
    extra.AddKeywordMicrophone("usb");
    ASSERT_EQ(S_OK, extra.AddToMachine()) << VcLastError();
    EXPECT_EQ(Ids(eCapture, DEVICE_STATE_ACTIVE), (std::vector<std::wstring>{Id("mic"), Id("usb")}));

    ASSERT_HR(S_OK, VcFireDefaultDeviceChanged(eCapture, eConsole, Id("usb").c_str()));
    ComPtr<IMMDevice> device;
    ASSERT_HR(S_OK, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device));
    LPWSTR id = nullptr;
    ASSERT_HR(S_OK, device->GetId(&id));
    EXPECT_EQ(Id("usb"), id);
    ::CoTaskMemFree(id);

    const PROPERTYKEY key = {{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}}, 0};
    ASSERT_HR(S_OK, VcFirePropertyValueChanged(Id("usb").c_str(), &key));
    ASSERT_HR(S_OK, VcRemoveEndpoint(Id("usb").c_str()));
    EXPECT_EQ(Ids(eCapture, DEVICE_STATEMASK_ALL), (std::vector<std::wstring>{Id("mic"), Id("off"), Id("gone")}));
    // The removed endpoint was the default: the first active one takes over.
    device.Reset();
    ASSERT_HR(S_OK, enumerator->GetDefaultAudioEndpoint(eCapture, eConsole, &device));

    auto calls = client.Calls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ("added", calls[0].kind);
    EXPECT_EQ(Id("usb"), calls[0].id);
    EXPECT_EQ("default", calls[1].kind);
    EXPECT_EQ(eCapture, calls[1].flow);
    EXPECT_EQ(eConsole, calls[1].role);
    EXPECT_EQ(Id("usb"), calls[1].id);
    EXPECT_EQ("property", calls[2].kind);
    EXPECT_TRUE(IsEqualGUID(key.fmtid, calls[2].key.fmtid));
    EXPECT_EQ(key.pid, calls[2].key.pid);
    EXPECT_EQ("removed", calls[3].kind);
    EXPECT_EQ(Id("usb"), calls[3].id);
    ASSERT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&client));
}

TEST_F(Notifications, RemovedEndpointIsGoneForHeldObjectsToo)
{
    auto device = GetDevice(Id("mic"));
    ASSERT_HR(S_OK, VcRemoveEndpoint(Id("mic").c_str()));
    DWORD state = 0;
    ASSERT_HR(S_OK, device->GetState(&state));
    EXPECT_EQ(static_cast<DWORD>(DEVICE_STATE_NOTPRESENT), state);
    ComPtr<IMMDevice> again;
    EXPECT_HR(kNotFound, SimTest::Enumerator()->GetDevice(Id("mic").c_str(), &again));
    // Its filters stay, now connected to nothing on the endpoint's side.
    auto filter = GetDevice(L"{2}.\\\\?\\VCODEC#mic#TOPOLOGY");
    ASSERT_TRUE(filter);
    ComPtr<IDeviceTopology> topology;
    ASSERT_HR(S_OK, filter->Activate(__uuidof(IDeviceTopology), CLSCTX_ALL, nullptr, &topology));
    ComPtr<IConnector> jack;
    ASSERT_HR(S_OK, topology->GetConnector(0, &jack));
    BOOL connected = TRUE;
    ASSERT_HR(S_OK, jack->IsConnected(&connected));
    EXPECT_FALSE(connected);
}

TEST_F(Notifications, AddedDescriptionMayNotRewireTheRunningMachine)
{
    MachineBuilder extra;
    extra.AddDevice({{"id", "extra"}, {"parts", {MachineBuilder::Connector("c", 0, "software_fixed", "out", "", "c")}}});
    extra.Connect("extra", "c", MachineBuilder::EndpointIdFor("off"), "connector");
    EXPECT_HR(E_INVALIDARG, extra.AddToMachine());
    EXPECT_NE(nullptr, std::strstr(VcLastError(), "running machine"));
    MachineBuilder duplicate;
    duplicate.AddKeywordMicrophone("mic");
    EXPECT_HR(E_INVALIDARG, duplicate.AddToMachine());
}

TEST_F(Notifications, NotifyingFromACallbackIsRefusedInsteadOfDeadlocking)
{
    auto enumerator = SimTest::Enumerator();
    NotificationRecorder client;
    HRESULT nested = S_OK;
    client.onCall = [&](const Notification& n) {
        if (n.state == DEVICE_STATE_DISABLED)
            nested = VcSetEndpointState(Id("mic").c_str(), DEVICE_STATE_ACTIVE);
    };
    ASSERT_HR(S_OK, enumerator->RegisterEndpointNotificationCallback(&client));
    ASSERT_HR(S_OK, VcSetEndpointState(Id("mic").c_str(), DEVICE_STATE_DISABLED));
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_POSSIBLE_DEADLOCK), nested);
    ASSERT_HR(S_OK, enumerator->UnregisterEndpointNotificationCallback(&client));
}

TEST_F(Notifications, ControlCallsRefuseUnknownEndpointsAndBadStates)
{
    EXPECT_HR(kNotFound, VcSetEndpointState(L"{0.0.1.00000000}.{none}", DEVICE_STATE_ACTIVE));
    EXPECT_HR(E_INVALIDARG, VcSetEndpointState(Id("mic").c_str(), 3));
    EXPECT_HR(E_INVALIDARG, VcSetEndpointState(nullptr, DEVICE_STATE_ACTIVE));
    EXPECT_HR(kNotFound, VcRemoveEndpoint(L"{0.0.1.00000000}.{none}"));
    EXPECT_HR(kNotFound, VcFireDefaultDeviceChanged(eRender, eConsole, Id("mic").c_str()));
    EXPECT_HR(E_INVALIDARG, VcFireDefaultDeviceChanged(eAll, eConsole, nullptr));
}

} // namespace
} // namespace vcodec::test
