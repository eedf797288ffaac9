// The API object on the virtual codec: what it registers with the endpoint
// notifications and what it leaves alive of the audio stack.
#include <windows.h>

#include "api/api_fixture.h"
#include "vcodec/vcodec.h"

using orv::test::ApiObject;

namespace {

using ApiOnVirtualCodec = ApiObject;

TEST_F(ApiOnVirtualCodec, RegistersOneNotificationClientForItsLifetime)
{
    const UINT32 before = VcNotificationClientCount();
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, Create(&api));
    EXPECT_EQ(before + 1, VcNotificationClientCount());
    EXPECT_EQ(1u, VcCountCalls("IMMDeviceEnumerator", "RegisterEndpointNotificationCallback"));
    EXPECT_EQ(0u, api->Release());
    EXPECT_EQ(before, VcNotificationClientCount());
    EXPECT_EQ(1u, VcCountCalls("IMMDeviceEnumerator", "UnregisterEndpointNotificationCallback"));
}

TEST_F(ApiOnVirtualCodec, LeavesNoVirtualCodecObjectAliveAfterRelease)
{
    const LONG before = VcLiveObjects();
    for (int i = 0; i < 3; ++i) {
        IOrvWovApi* api = nullptr;
        ASSERT_HR(S_OK, Create(&api));
        api->Release();
        EXPECT_EQ(before, VcLiveObjects()) << "cycle " << i;
    }
}

// Release takes the object off the notification list through the enumerator
// it registered with: even when no class can be created any more, the
// platform is left holding nothing, and a following device change reaches no
// destroyed object.
TEST_F(ApiOnVirtualCodec, ReleaseUnregistersWithoutCreatingAnEnumerator)
{
    const UINT32 before = VcNotificationClientCount();
    IOrvWovApi* api = nullptr;
    ASSERT_HR(S_OK, Create(&api));
    ASSERT_EQ(before + 1, VcNotificationClientCount());
    const UINT32 creations = VcCountCalls("IClassFactory", "CreateInstance");
    ASSERT_HR(S_OK, VcInjectFault("IClassFactory", "CreateInstance", 0, E_OUTOFMEMORY));
    EXPECT_EQ(0u, api->Release());
    VcClearFaults();
    EXPECT_EQ(creations, VcCountCalls("IClassFactory", "CreateInstance")) << "release created a class";
    EXPECT_EQ(1u, VcCountCalls("IMMDeviceEnumerator", "UnregisterEndpointNotificationCallback"));
    ASSERT_EQ(before, VcNotificationClientCount()) << "the platform still holds the released object";
    EXPECT_HR(S_OK, VcFireDefaultDeviceChanged(eCapture, eConsole, nullptr));
    EXPECT_EQ(0, VcLiveObjects());
}

TEST_F(ApiOnVirtualCodec, FailedNotificationRegistrationFailsCreationAndCleansUp)
{
    const HRESULT injected = E_OUTOFMEMORY;
    ASSERT_HR(S_OK, VcInjectFault("IMMDeviceEnumerator", "RegisterEndpointNotificationCallback", 1, injected));
    IOrvWovApi* api = reinterpret_cast<IOrvWovApi*>(0x1);
    EXPECT_HR(injected, Create(&api));
    EXPECT_EQ(nullptr, api);
    EXPECT_EQ(0u, VcNotificationClientCount());
    EXPECT_EQ(0, VcLiveObjects());
    VcClearFaults();
}

} // namespace
