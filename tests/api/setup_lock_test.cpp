// The object lock over set-up, white-box on the virtual codec: from the
// creation of the lock to the end of set-up the creating thread holds it, so
// that an endpoint notification arriving meanwhile waits until the object is
// whole. Set-up is held up inside a call of the virtual codec while the test
// looks at the lock.
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "api/orv_wov_api.h"
#include "detection/vcodec_fixture.h"
#include "support/api_peer.h"
#include "support/trace_check.h"
#include "trace/trace.h"
#include "trace_messages.h"

namespace {

namespace msg = orv::test::trace_msg::api;

constexpr DWORD kWaitMs = 10000;

// The API object without the module's creators: the test runs its set-up and
// release itself, and IUnknown does nothing.
class SetUpShell final : public COrvWovApi
{
public:
    STDMETHODIMP QueryInterface(REFIID, void** ppv) override
    {
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return 2; }
    STDMETHODIMP_(ULONG) Release() override { return 1; }
};

// Runs FinalConstruct on a thread of its own.
class SetUpThread
{
public:
    explicit SetUpThread(COrvWovApi& api)
        : m_thread([this, &api] {
              orv::test::ComScope com;
              m_hr = api.FinalConstruct();
          })
    {
    }
    HRESULT Join()
    {
        m_thread.join();
        return m_hr;
    }

private:
    std::atomic<HRESULT> m_hr{E_UNEXPECTED};
    std::thread m_thread;
};

class SetUpLock : public orv::test::VcodecTest
{
protected:
    void SetUp() override
    {
        VcodecTest::SetUp();
        vcodec::MachineBuilder m;
        m_mic = m.AddKeywordMicrophone("mic");
        ASSERT_HR(S_OK, Load(m));
    }
    void TearDown() override
    {
        VcClearFaults();
        VcodecTest::TearDown();
    }
    vcodec::Shape m_mic;
};

// Held up in the notification registration (the step before the first
// refresh) and at three points of that refresh, set-up holds the lock; once
// it has ended, the lock is free.
TEST_F(SetUpLock, IsHeldUntilSetUpEnds)
{
    struct Call
    {
        const char* iface;
        const char* method;
    };
    for (const Call& c : {Call{"IMMDeviceEnumerator", "RegisterEndpointNotificationCallback"},
                          Call{"IMMDeviceEnumerator", "EnumAudioEndpoints"}, Call{"IKsControl", "KsProperty"},
                          Call{"IOrvKwsAdapterSettings", "Initialize"}}) {
        SCOPED_TRACE(std::string(c.iface) + "::" + c.method);
        SetUpShell api;
        ASSERT_HR(S_OK, VcBlockCalls(c.iface, c.method));
        SetUpThread setUp(api);
        const HRESULT hrBlocked = VcWaitUntilBlocked(c.iface, c.method, kWaitMs);
        const bool held = hrBlocked == S_OK && orv::test::OwnedByAnotherThread(orv::test::ApiPeer::ObjectMutex(api).get());
        ASSERT_HR(S_OK, VcUnblockCalls(c.iface, c.method));
        ASSERT_HR(S_OK, setUp.Join());
        ASSERT_HR(S_OK, hrBlocked);
        EXPECT_TRUE(held) << "the object lock was free during set-up";
        EXPECT_FALSE(orv::test::OwnedByAnotherThread(orv::test::ApiPeer::ObjectMutex(api).get())) << "set-up kept the object lock";
        api.FinalRelease();
    }
}

// A notification that arrives while set-up runs its first refresh gets the
// lock only after set-up, and then finds the keyword endpoint already bound:
// it runs no refresh of its own beside the set-up's.
TEST_F(SetUpLock, ANotificationDuringSetUpWaitsForItsEnd)
{
    ASSERT_TRUE(orv::test::TraceCheckActive());
    SetUpShell api;
    HANDLE arrived = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> notificationThread{0};
    std::atomic<UINT64> setUpDone{0}, handlerLocked{0};
    std::atomic<INT32> handlerLockResult{-1};
    orv::test::TraceObserver observer([&](const orv::test::WrittenTrace& m) {
        if (m.Is(orv::trace::kApiUnit, msg::kOnDeviceStateChangedEntry)) {
            notificationThread = m.thread;
            ::SetEvent(arrived);
        } else if (m.Is(orv::trace::kApiUnit, msg::kSpeechStreamCreation)) {
            // set-up's last step before the lock is given up
            setUpDone = m.sequence;
        } else if (m.Is(orv::trace::kApiUnit, msg::kLockObjectExit) && m.thread == notificationThread &&
                   handlerLocked == 0) {
            handlerLocked = m.sequence; // the handler's LockObject exit
            handlerLockResult = m.Int(0);
        }
    });

    VcClearLogs();
    ASSERT_HR(S_OK, VcBlockCalls("IMMDeviceEnumerator", "EnumAudioEndpoints"));
    SetUpThread setUp(api);
    ASSERT_HR(S_OK, VcWaitUntilBlocked("IMMDeviceEnumerator", "EnumAudioEndpoints", kWaitMs));
    HRESULT hrNotify = E_UNEXPECTED;
    std::thread notifier([&] { hrNotify = VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_ACTIVE); });
    const DWORD arrival = ::WaitForSingleObject(arrived, kWaitMs);
    ASSERT_HR(S_OK, VcUnblockCalls("IMMDeviceEnumerator", "EnumAudioEndpoints"));
    ASSERT_HR(S_OK, setUp.Join());
    notifier.join();
    ASSERT_EQ(arrival, static_cast<DWORD>(WAIT_OBJECT_0)) << "the notification never arrived";
    EXPECT_HR(S_OK, hrNotify);

    EXPECT_EQ(handlerLockResult.load(), 0) << "the handler did not get the lock";
    EXPECT_NE(setUpDone.load(), 0u);
    EXPECT_GT(handlerLocked.load(), setUpDone.load()) << "the handler got the lock before set-up had ended";
    EXPECT_EQ(VcCountCalls("IMMDeviceEnumerator", "EnumAudioEndpoints"), 1u)
        << "the handler ran a refresh of its own during set-up";
    EXPECT_NE(orv::test::ApiPeer::KeywordDetector(api), nullptr);
    api.FinalRelease();
    ::CloseHandle(arrived);
}

} // namespace
