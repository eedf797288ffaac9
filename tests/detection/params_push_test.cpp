// The parameters-changed event of another process pushes the adapter's Cortana
// parameters into the detector. The event is machine-wide, so this runs alone.
#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "platform/ks_audio.h"
#include "support/test_support.h"
#include "vcodec/vcodec_components.h"
#include "vcodec_fixture.h"

using Microsoft::WRL::ComPtr;
using orv::test::KsRequest;
using orv::test::KsRequests;
using orv::test::PropertyBytes;
using orv::test::Words;

namespace {

constexpr ULONG kSet = KSPROPERTY_TYPE_SET;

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

    const auto requests = KsRequests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].property, PropertyBytes(KSPROPSETID_OrvWovDetector, 9, kSet));
    EXPECT_EQ(requests[0].valueIn, Words({1}));
    EXPECT_EQ(requests[1].property, PropertyBytes(KSPROPSETID_OrvWovDetector, 10, kSet));
    EXPECT_EQ(requests[1].valueIn, Words({VC_KWS_CORTANA_PARAM_B, VC_KWS_CORTANA_PARAM_C}));
    m_api.Reset();
    ASSERT_HR(S_OK, VcCloseParamsChangedEvent());
}

} // namespace
