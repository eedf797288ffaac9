// The DLL unloaded by COM once its last object has gone, while the platform
// goes on sending endpoint notifications, through COM on the virtual codec:
// nothing calls into the unloaded code (the object took itself off the
// notifications and stopped its worker before it went), and an object made
// afterwards loads the DLL again and works. The program does not link the
// product library, so that only COM holds the DLL. COM unloads only a DLL that
// it loaded through the registry, so the cases run where OrvWovApi and the
// virtual codec are registered (the build's Wine prefix) and with the
// process's own installation of both taken back; elsewhere they skip.
#include <windows.h>
#include <objbase.h>

#include <nlohmann/json.hpp>
#include <wrl/client.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <thread>

#include "OrvWovApi.h"
#include "detection/event_set.h"
#include "stream/stream_machine.h"
#include "support/in_process.h"
#include "support/platform.h"
#include "vcodec/vcodec_components.h"

using Microsoft::WRL::ComPtr;
using orv::test::EventSet;
using orv::test::kStreamEndpoint;
using orv::test::StreamMachine;

namespace {

constexpr DWORD kWaitMs = 10000;
constexpr wchar_t kDll[] = L"OrvWovApi.dll";

// COM frees a DLL whose DllCanUnloadNow said S_OK at the call after the one
// that found it so, once its unload delay is over: with no delay, at most a
// few calls.
bool UnloadUnusedDlls()
{
    for (int i = 0; i < 4 && ::GetModuleHandleW(kDll); ++i)
        ::CoFreeUnusedLibrariesEx(0, 0);
    return ::GetModuleHandleW(kDll) == nullptr;
}

class Unload : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        ORV_SKIP_UNLESS_REGISTERED(orv::test::ClassRegisteredTo(CLSID_OrvWovApi, kDll) &&
                                       orv::test::ClassRegisteredTo(CLSID_MMDeviceEnumerator, L"OrvVirtualCodec.dll"),
                                   "COM unloads only a DLL it loaded through the registry, and OrvWovApi and the "
                                   "virtual codec are not registered here");
        m_registryOnly.emplace();
        VirtualCodecFixture::SetUp();
        Load(m_machine);
        m_clientsBefore = ::VcNotificationClientCount();
    }

    // A client's whole run: support, arming, a detection, a packet, release.
    void ClientRun()
    {
        ComPtr<IOrvWovApi> api;
        ASSERT_HR(S_OK,
                  ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(api.GetAddressOf())));
        ASSERT_NE(nullptr, ::GetModuleHandleW(kDll));
        // The DLL may not go while its object lives.
        EXPECT_HR(S_FALSE, CanUnloadNow());
        long supported = 0;
        ASSERT_HR(S_OK, api->IsKwsSupported(&supported));
        ASSERT_EQ(1, supported);
        EventSet keyword(1), status(1);
        ASSERT_HR(S_OK, api->RegisterKeywordDetectedEvent(keyword[0]));
        ASSERT_HR(S_OK, api->RegisterDeviecStatusChangeEvent(status[0]));
        ASSERT_HR(S_OK, api->ArmKeywordSpotter());
        BOOL signalled = FALSE;
        ASSERT_HR(S_OK, ::VcHearKeyword(nullptr, nullptr, 0, &signalled));
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(keyword[0], kWaitMs));
        HANDLE dataReady = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
        OrvWaveFormatEx* format = nullptr;
        unsigned int maxFrames = 0;
        ASSERT_HR(S_OK, api->OpenBufferedSpeechStream(dataReady, &format, &maxFrames));
        ::CoTaskMemFree(format);
        ASSERT_HR(S_OK, ::VcAdvanceClock(1));
        unsigned char* data = nullptr;
        unsigned int frames = 0;
        EXPECT_HR(S_OK, api->GetBuffer(&data, &frames));
        EXPECT_HR(S_OK, api->ReleaseBuffer(frames));
        // Armed again, and the stream left open: the release has both to undo.
        ASSERT_HR(S_OK, api->ArmKeywordSpotter());
        api.Reset();
        ::CloseHandle(dataReady);
        EXPECT_EQ(m_clientsBefore, ::VcNotificationClientCount()) << "the object is still a notification client";
    }
    // The DLL's own answer, through an export of the loaded DLL.
    static HRESULT CanUnloadNow()
    {
        HMODULE dll = ::GetModuleHandleW(kDll);
        FARPROC proc = dll ? ::GetProcAddress(dll, "DllCanUnloadNow") : nullptr;
        if (!proc)
            return E_UNEXPECTED;
        HRESULT(STDAPICALLTYPE * canUnload)() = nullptr;
        static_assert(sizeof(canUnload) == sizeof(proc));
        std::memcpy(&canUnload, &proc, sizeof(proc));
        return canUnload();
    }
    // Every kind of notification, and a detection of the detector the
    // released object left armed.
    void Notify()
    {
        EXPECT_HR(S_OK, ::VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_UNPLUGGED));
        EXPECT_HR(S_OK, ::VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_ACTIVE));
        EXPECT_HR(S_OK, ::VcFireDefaultDeviceChanged(eCapture, eConsole, kStreamEndpoint));
        const PROPERTYKEY formFactor = {{0x1da5d803, 0xd492, 0x4edd, {0x8c, 0x23, 0xe0, 0xc0, 0xff, 0xee, 0x7f, 0x0e}},
                                        0};
        EXPECT_HR(S_OK, ::VcFirePropertyValueChanged(kStreamEndpoint, &formFactor));
        EXPECT_HR(S_OK, ::VcRemoveEndpoint(kStreamEndpoint));
        const nlohmann::json described = nlohmann::json::parse(orv::test::StreamMachineJson(m_machine));
        EXPECT_HR(S_OK, ::VcAddEndpoints(nlohmann::json{{"endpoints", described["endpoints"]}}.dump().c_str()));
        BOOL signalled = TRUE;
        EXPECT_HR(S_OK, ::VcHearKeyword(nullptr, nullptr, 0, &signalled));
        EXPECT_FALSE(signalled) << "the driver still held the released object's event";
    }

    std::optional<orv::test::RegistryOnly> m_registryOnly;
    StreamMachine m_machine{};
    UINT32 m_clientsBefore = 0;
};

TEST_F(Unload, NotificationsAfterTheUnloadCallNothingOfTheDll)
{
    ASSERT_NO_FATAL_FAILURE(ClientRun());
    EXPECT_HR(S_OK, CanUnloadNow());
    ASSERT_TRUE(UnloadUnusedDlls()) << "COM kept the DLL after its last object";
    ASSERT_NO_FATAL_FAILURE(Notify());
    // Loaded again, the DLL works as before.
    ASSERT_NO_FATAL_FAILURE(ClientRun());
    EXPECT_TRUE(UnloadUnusedDlls());
}

// Notifications keep arriving from the platform's thread while the object
// goes and COM unloads the DLL, and for a while after.
TEST_F(Unload, NotificationsArrivingWhileTheObjectGoesAndTheDllUnloads)
{
    std::atomic<bool> unloaded{false};
    std::atomic<int> afterUnload{0};
    HANDLE enoughAfter = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread platform([&] {
        while (!stop) {
            ::VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_DISABLED);
            ::VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_ACTIVE);
            if (unloaded && ++afterUnload == 20)
                ::SetEvent(enoughAfter);
        }
    });
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        ComPtr<IOrvWovApi> api;
        ASSERT_HR(S_OK,
                  ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(api.GetAddressOf())));
        EventSet status(1);
        ASSERT_HR(S_OK, api->RegisterDeviecStatusChangeEvent(status[0]));
        // The object is among the clients the changes reach.
        EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(status[0], kWaitMs));
        long supported = 0;
        EXPECT_HR(S_OK, api->IsKwsSupported(&supported));
        api.Reset();
        ASSERT_TRUE(UnloadUnusedDlls()) << "COM kept the DLL after its last object";
    }
    unloaded = true;
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(enoughAfter, 60000));
    stop = true;
    platform.join();
    ::CloseHandle(enoughAfter);
    EXPECT_EQ(m_clientsBefore, ::VcNotificationClientCount());
}

} // namespace
