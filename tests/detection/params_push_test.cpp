// The parameters-changed event of another process pushes the adapter's Cortana
// parameters into the detector. The event is machine-wide, so this runs alone.
#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "api/name_squatter.h"
#include "support/kernel_objects.h"
#include "common/resource.h"
#include "platform/ks_audio.h"
#include "support/test_support.h"
#include "vcodec/vcodec_components.h"
#include "ks_operations.h"
#include "vcodec_fixture.h"

using Microsoft::WRL::ComPtr;
using orv::test::CortanaPushOperations;
using orv::test::KsOperations;

namespace {

using Detection = orv::test::ApiTest;

// --- Parameters pushed by another process -------------------------------------------

TEST_F(Detection, TheParametersChangedEventPushesTheCortanaParameters)
{
    vcodec::MachineBuilder m;
    auto mic = m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    ORV_SKIP_IF_PARAMS_CHANGED_EVENT_EXISTS();
    ASSERT_HR(S_OK, VcCreateParamsChangedEvent());
    ASSERT_HR(S_OK, Create());
    VcAdapterState state{};
    ASSERT_HR(S_OK, VcGetAdapterState(&state));
    state.fWakeupCortana = TRUE;
    ASSERT_HR(S_OK, VcSetAdapterState(&state));
    VcClearLogs();

    // The push holds the object lock; blocking its first request and then
    // asking the object something that takes the lock shows when it is done.
    ASSERT_HR(S_OK, VcBlockCalls("IKsControl", "KsProperty"));
    ASSERT_HR(S_OK, VcSignalParamsChangedEvent());
    ASSERT_HR(S_OK, VcWaitUntilBlocked("IKsControl", "KsProperty", 5000));
    ASSERT_HR(S_OK, VcUnblockCalls("IKsControl", "KsProperty"));
    EXPECT_EQ(Supported(), 1);

    EXPECT_EQ(KsOperations(), CortanaPushOperations(1, VC_KWS_CORTANA_PARAM_B, VC_KWS_CORTANA_PARAM_C));
    m_api.Reset();
    ASSERT_HR(S_OK, VcCloseParamsChangedEvent());
}

// Another process took the event's name first, as a manual-reset event left
// signalled: the object serves it, detections still reach the client, and the
// worker pushes at most once a second instead of at every pass of its loop.
TEST_F(Detection, AParametersEventLeftSignalledByAnotherProcessCostsAtMostOnePushASecond)
{
    vcodec::MachineBuilder m;
    m.AddKeywordMicrophone("mic");
    ASSERT_HR(S_OK, Load(m));
    orv::test::NameSquatter squatter(L"event", orv::test::kParamsChangedName);
    ASSERT_TRUE(squatter.Holding());
    const ULONGLONG start = ::GetTickCount64();
    ASSERT_HR(S_OK, Create());
    orv::unique_handle client(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_HR(S_OK, m_api->RegisterKeywordDetectedEvent(client.get()));
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        ASSERT_HR(S_OK, m_api->ArmKeywordSpotter());
        BOOL signalled = FALSE;
        ASSERT_HR(S_OK, VcHearKeyword(nullptr, nullptr, 0, &signalled));
        ASSERT_TRUE(signalled);
        ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(client.get(), 10000));
    }
    EXPECT_HR(S_OK, m_api->UnregisterKeywordDetectedEvent(client.get()));
    m_api.Reset();
    const ULONGLONG elapsedMs = ::GetTickCount64() - start;

    // Each push ends with the pair of property 10; each arming sends one too.
    UINT32 pairs = 0;
    for (const auto& op : KsOperations())
        pairs += op.rfind("SetCortanaParamPair(", 0) == 0;
    ASSERT_GE(pairs, 20u);
    const UINT32 pushes = pairs - 20;
    EXPECT_GE(pushes, 1u) << "the signalled event was never served";
    EXPECT_LE(pushes, 2 + elapsedMs / 1000) << pushes << " pushes in " << elapsedMs << " ms";
    EXPECT_EQ(0u, squatter.LetGo());
}

} // namespace
