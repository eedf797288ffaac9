// Two clients of the one keyword detector in one process, through COM on the
// virtual codec: two API objects, each with its own keyword-detected and
// status events. The driver signals one event, so the object whose arming
// is in force is the one woken; the other sees nothing of the detection and
// takes the detector back by arming. Releasing one object leaves the other
// working: an arming of its own still wakes it. Endpoint changes reach both.
#include <windows.h>
#include <mmdeviceapi.h>

#include <wrl/client.h>

#include <string>
#include <vector>

#include "OrvWovApi.h"
#include "detection/event_set.h"
#include "stream/stream_machine.h"
#include "vcodec/vcodec_components.h"

using Microsoft::WRL::ComPtr;
using orv::test::EventSet;
using orv::test::kStreamEndpoint;
using orv::test::StreamMachine;

namespace {

constexpr DWORD kWaitMs = 10000;
const HRESULT kNotFound = HRESULT_FROM_WIN32(ERROR_NOT_FOUND);

// One client: its object and its two events.
struct Client
{
    ComPtr<IOrvWovApi> api;
    EventSet keyword{1};
    EventSet status{1};
};

class TwoClients : public orv::test::VirtualCodecFixture
{
protected:
    void SetUp() override
    {
        VirtualCodecFixture::SetUp();
        Load(StreamMachine{});
        for (Client* c : {&m_first, &m_second}) {
            ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER,
                                               IID_PPV_ARGS(c->api.GetAddressOf())));
            ASSERT_HR(S_OK, c->api->RegisterKeywordDetectedEvent(c->keyword[0]));
            ASSERT_HR(S_OK, c->api->RegisterDeviecStatusChangeEvent(c->status[0]));
        }
    }
    void TearDown() override
    {
        m_first.api.Reset();
        m_second.api.Reset();
        EXPECT_EQ(0, ::VcAdapterInstances()) << "a keyword adapter was not released";
        VirtualCodecFixture::TearDown();
    }

    // The keyword is spoken: true when the detector was armed and signalled.
    static bool Hear()
    {
        BOOL signalled = FALSE;
        EXPECT_HR(S_OK, ::VcHearKeyword(nullptr, nullptr, 0, &signalled));
        return signalled != FALSE;
    }
    // Whether the client's keyword event is set now, and resets it. The
    // worker sets it after the driver's event, so a set one is waited for.
    static bool Woken(Client& c, DWORD waitMs) { return ::WaitForSingleObject(c.keyword[0], waitMs) == WAIT_OBJECT_0; }
    // After a detection that woke `woken`, `other` saw nothing: both objects'
    // workers have served every detection by the time the woken client's
    // event is set, since the driver signals one event per detection.
    void ExpectOnlyWoken(Client& woken, Client& other)
    {
        EXPECT_TRUE(Woken(woken, kWaitMs)) << "the client whose arming is in force was not woken";
        EXPECT_FALSE(Woken(other, 0)) << "a client whose arming was superseded was woken";
    }

    Client m_first, m_second;
};

TEST_F(TwoClients, TheClientWhoseArmingIsInForceIsWoken)
{
    ASSERT_HR(S_OK, m_first.api->ArmKeywordSpotter());
    ASSERT_TRUE(Hear());
    ExpectOnlyWoken(m_first, m_second);

    ASSERT_HR(S_OK, m_second.api->ArmKeywordSpotter());
    ASSERT_TRUE(Hear());
    ExpectOnlyWoken(m_second, m_first);

    // Both arm; the later arming is the one in force.
    ASSERT_HR(S_OK, m_second.api->ArmKeywordSpotter());
    ASSERT_HR(S_OK, m_first.api->ArmKeywordSpotter());
    ASSERT_TRUE(Hear());
    ExpectOnlyWoken(m_first, m_second);
    EXPECT_FALSE(Hear()) << "the detector armed itself again";
}

// The other object goes while the first one's arming is in force: the first
// is still woken.
TEST_F(TwoClients, ReleasingTheOtherLeavesAnArmedClientWoken)
{
    ASSERT_HR(S_OK, m_second.api->ArmKeywordSpotter());
    ASSERT_HR(S_OK, m_first.api->ArmKeywordSpotter());
    m_second.api.Reset();
    ASSERT_TRUE(Hear());
    EXPECT_TRUE(Woken(m_first, kWaitMs)) << "the other object's release took the first one's detections";
}

// The object whose arming was in force goes: the detector serves nobody
// until the remaining client arms; then that client is woken.
TEST_F(TwoClients, AfterTheArmedClientGoesTheOtherArmsAndIsWoken)
{
    ASSERT_HR(S_OK, m_first.api->ArmKeywordSpotter());
    ASSERT_HR(S_OK, m_second.api->ArmKeywordSpotter());
    m_second.api.Reset();
    ASSERT_HR(S_OK, m_first.api->ArmKeywordSpotter());
    ASSERT_TRUE(Hear());
    EXPECT_TRUE(Woken(m_first, kWaitMs)) << "arming again did not bring the detections back";
}

// An endpoint change reaches both objects: each sets its client's status
// event, forgets the endpoint and finds it again.
TEST_F(TwoClients, EndpointChangesReachBoth)
{
    ASSERT_HR(S_OK, ::VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_UNPLUGGED));
    for (Client* c : {&m_first, &m_second}) {
        EXPECT_TRUE(c->status.AllSignalled(0));
        unsigned short* id = nullptr;
        EXPECT_HR(kNotFound, c->api->GetEndpointID(&id));
    }
    ASSERT_HR(S_OK, ::VcSetEndpointState(kStreamEndpoint, DEVICE_STATE_ACTIVE));
    for (Client* c : {&m_first, &m_second}) {
        EXPECT_TRUE(c->status.AllSignalled(0));
        long supported = 0;
        EXPECT_HR(S_OK, c->api->IsKwsSupported(&supported));
        EXPECT_EQ(1, supported);
    }
    // Each found the endpoint anew and can be woken by an arming of its own.
    ASSERT_HR(S_OK, m_second.api->ArmKeywordSpotter());
    ASSERT_TRUE(Hear());
    ExpectOnlyWoken(m_second, m_first);
}

} // namespace
