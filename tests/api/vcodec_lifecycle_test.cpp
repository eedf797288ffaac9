// The API object on the virtual codec: what it registers with the endpoint
// notifications and what it leaves alive of the audio stack.
#include <windows.h>

#include "api/api_fixture.h"
#include "vcodec/vcodec.h"

using orv::test::ApiObject;

namespace {

class ApiOnVirtualCodec : public ApiObject
{
protected:
    void SetUp() override
    {
        ApiObject::SetUp();
        ASSERT_HR(S_OK, VcResetMachine());
    }
};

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
