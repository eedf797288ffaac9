// The detector parameter pushes on the virtual codec, white-box: the worker's
// push of the Cortana parameters on a parameters-changed event (every row of
// its failure table, the pair still sent when the single value is refused,
// the object lock held throughout), and the object lock around the settings'
// own pushes. The worker is woken through an event of the test's instead of
// the machine-wide one, so these cases need no prefix of their own.
#include <windows.h>

#include <gtest/gtest.h>
#include <wrl/client.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/import_patch.h"
#include "api_shell.h"
#include "detection/keyword_detector.h"
#include "detection/worker.h"
#include "ks_operations.h"
#include "module/class_factory.h"
#include "support/trace_check.h"
#include "trace/trace.h"
#include "trace_messages.h"
#include "vcodec_fixture.h"

using Microsoft::WRL::ComPtr;
using orv::test::ApiPeer;
using orv::test::ApiShell;
using orv::test::ImportPatch;
using orv::test::CortanaPushOperations;
using orv::test::KsOperations;
using orv::test::KsRequests;

namespace {

namespace msg = orv::test::trace_msg::api;

const HRESULT kInjected = HRESULT_FROM_WIN32(ERROR_GEN_FAILURE);
constexpr DWORD kWaitMs = 10000;

// The property ids of the requests that reached the driver.
std::vector<ULONG> SentPropertyIds()
{
    std::vector<ULONG> ids;
    for (const auto& r : KsRequests())
        ids.push_back(r.id);
    return ids;
}

// An object bound to the keyword microphone by a refresh, with a worker
// that waits on a parameters-changed event of the test's.
class ParamsPush : public orv::test::VcodecTest
{
protected:
    void SetUp() override
    {
        VcodecTest::SetUp();
        vcodec::MachineBuilder m;
        m.AddKeywordMicrophone("mic");
        ASSERT_HR(S_OK, Load(m));
        VcAdapterState state{};
        ASSERT_HR(S_OK, VcGetAdapterState(&state));
        state.fWakeupCortana = TRUE;
        ASSERT_HR(S_OK, VcSetAdapterState(&state));

        m_api = std::make_unique<ApiShell>();
        ASSERT_EQ(m_api->LockObject(), static_cast<DWORD>(WAIT_OBJECT_0));
        ASSERT_HR(S_OK, m_api->RefreshKwsEndpoint());
        m_api->UnlockObject();
        ApiPeer::ParamsChangedEvent(*m_api).reset(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
        m_api->StartWorker();
        ASSERT_TRUE(orv::test::TraceCheckActive());
    }
    void TearDown() override
    {
        VcClearFaults();
        m_observer.reset();
        m_api.reset();
        ::CloseHandle(m_pushed);
        EXPECT_EQ(VcAdapterInstances(), 0) << "a keyword adapter was not released";
        VcodecTest::TearDown();
    }

    // Signals the parameters-changed event and waits until the push has
    // ended, as its exit statement tells, with its result, also when the lock
    // was not obtained. The push releases the adapter after that statement,
    // so the wait then stops the worker too: once it has ended, every release
    // of the push is done.
    void Push()
    {
        if (!ApiPeer::WorkerThread(*m_api))
            m_api->StartWorker();
        m_exit = {};
        m_observer = std::make_unique<orv::test::TraceObserver>([this](const orv::test::WrittenTrace& m) {
            if (m.Is(orv::trace::kApiUnit, msg::kApplyCortanaDetectorParamsObjectLockNotObtained))
                m_exit.lockNotObtained = true;
            if (!m.Is(orv::trace::kApiUnit, msg::kApplyCortanaDetectorParamsExit))
                return;
            m_exit.seen = true;
            m_exit.hr = m.Int(0);
            ::SetEvent(m_pushed);
        });
        VcClearLogs();
        VcClearAdapterCalls();
        ::SetEvent(ApiPeer::ParamsChangedEvent(*m_api).get());
    }
    void WaitForPush()
    {
        ASSERT_EQ(::WaitForSingleObject(m_pushed, kWaitMs), WAIT_OBJECT_0) << "the push did not end";
        ASSERT_TRUE(m_api->StopWorker()) << "the worker did not end after the push";
        m_observer.reset();
    }
    bool LockHeldElsewhere() { return orv::test::OwnedByAnotherThread(ApiPeer::ObjectMutex(*m_api).get()); }

    struct Exit
    {
        bool seen = false;
        HRESULT hr = S_OK;
        bool lockNotObtained = false;
    };

    std::unique_ptr<ApiShell> m_api;
    HANDLE m_pushed = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::unique_ptr<orv::test::TraceObserver> m_observer;
    Exit m_exit;
};

// The Cortana parameters, single value then pair, are the push's.
TEST_F(ParamsPush, SendsTheSingleValueThenThePair)
{
    Push();
    WaitForPush();
    EXPECT_HR(S_OK, m_exit.hr);
    EXPECT_EQ(KsOperations(), CortanaPushOperations(1, VC_KWS_CORTANA_PARAM_B, VC_KWS_CORTANA_PARAM_C));
}

// Every row of the push's failure table: what reaches the driver, and the
// push's result.
TEST_F(ParamsPush, EachFailureSendsWhatItsRowSays)
{
    struct Row
    {
        const char* name;
        const char* iface;       // a fault injected for the push, or null
        const char* method;
        UINT32 nth;
        std::function<void(ApiShell&)> arrange; // a state of the object for the push
        HRESULT result;
        std::vector<ULONG> sent;  // property ids that reached the driver
        UINT32 requests;          // KsProperty calls, refused ones included
        UINT32 parameterReads;    // GetCortanaDetectorParams calls
        bool lockNotObtained = false;
    };
    orv::unique_handle savedLock;
    const Row rows[] = {
        {"the single value refused: the pair still goes", "IKsControl", "KsProperty", 1, nullptr, S_OK, {10}, 2, 1},
        {"the pair refused", "IKsControl", "KsProperty", 2, nullptr, kInjected, {9}, 2, 1},
        {"the adapter cannot be created", "IOrvKwsAdapterSettings", "Initialize", 1, nullptr, kInjected, {}, 0, 0},
        {"the parameters cannot be read", "IOrvKwsAdapterSettings", "GetCortanaDetectorParams", 1, nullptr,
         kInjected, {}, 0, 1},
        {"no detector", nullptr, nullptr, 0,
         [](ApiShell& api) {
             ApiPeer::KeywordDetector(api).reset();
         },
         S_OK, {}, 0, 1},
        // A lock routine without its mutex answers "not obtained" at once.
        {"the object lock not obtained", nullptr, nullptr, 0,
         [&savedLock](ApiShell& api) { std::swap(savedLock, ApiPeer::ObjectMutex(api)); }, E_FAIL, {}, 0, 0, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.iface)
            ASSERT_HR(S_OK, VcInjectFault(row.iface, row.method, row.nth, kInjected));
        if (row.arrange)
            row.arrange(*m_api);
        Push();
        WaitForPush();
        VcClearFaults();
        if (savedLock)
            std::swap(savedLock, ApiPeer::ObjectMutex(*m_api));
        EXPECT_HR(row.result, m_exit.hr);
        EXPECT_EQ(row.lockNotObtained, m_exit.lockNotObtained);
        EXPECT_EQ(SentPropertyIds(), row.sent);
        EXPECT_EQ(VcCountCalls("IKsControl", "KsProperty"), row.requests);
        EXPECT_EQ(VcCountCalls("IOrvKwsAdapterSettings", "GetCortanaDetectorParams"), row.parameterReads);
        EXPECT_EQ(VcAdapterInstances(), 0);
        if (!ApiPeer::KeywordDetector(*m_api)) {
            ASSERT_EQ(m_api->LockObject(), static_cast<DWORD>(WAIT_OBJECT_0));
            m_api->ResetKwsEndpoint();
            ASSERT_HR(S_OK, m_api->RefreshKwsEndpoint());
            m_api->UnlockObject();
        }
    }
}

// From the adapter's creation to the last request the push holds the object
// lock: while any of its calls is held up, the lock is not to be had.
TEST_F(ParamsPush, HoldsTheObjectLockThroughout)
{
    struct Call
    {
        const char* iface;
        const char* method;
    };
    for (const Call& c : {Call{"IOrvKwsAdapterSettings", "Initialize"},
                          Call{"IOrvKwsAdapterSettings", "GetCortanaDetectorParams"},
                          Call{"IKsControl", "KsProperty"}}) {
        SCOPED_TRACE(std::string(c.iface) + "::" + c.method);
        ASSERT_HR(S_OK, VcBlockCalls(c.iface, c.method));
        Push();
        ASSERT_HR(S_OK, VcWaitUntilBlocked(c.iface, c.method, kWaitMs));
        EXPECT_TRUE(LockHeldElsewhere());
        ASSERT_HR(S_OK, VcUnblockCalls(c.iface, c.method));
        WaitForPush();
        EXPECT_FALSE(LockHeldElsewhere());
        EXPECT_EQ(SentPropertyIds(), (std::vector<ULONG>{9, 10}));
    }
}

// The worker's waits: whether each one had the parameters event in its set.
ImportPatch* g_waitPatch = nullptr;
HANDLE g_watchedKeyword = nullptr;
HANDLE g_watchedParams = nullptr;
std::mutex g_waitsLock;
std::vector<bool> g_paramsWaitedOn;
DWORD WINAPI WatchedWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs)
{
    if (count >= 2 && handles[1] == g_watchedKeyword) {
        const std::lock_guard<std::mutex> lock(g_waitsLock);
        g_paramsWaitedOn.push_back(count == 3 && handles[2] == g_watchedParams);
    }
    return g_waitPatch->Original<decltype(&WatchedWaitForMultipleObjects)>()(count, handles, all, timeoutMs);
}

// A parameters-changed event left signalled (manual-reset, never reset):
// the worker pushes once for it, and then, however often it wakes for
// detections, neither waits on it nor pushes again until the event has been
// reset. The worker runs with no recheck interval, so that only a reset
// brings the event back.
TEST_F(ParamsPush, AnEventLeftSignalledPushesOnceUntilItIsReset)
{
    ASSERT_TRUE(m_api->StopWorker());
    orv::unique_handle& params = ApiPeer::ParamsChangedEvent(*m_api);
    params.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    orv::unique_handle client(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    ASSERT_HR(S_OK, m_api->RegisterKeywordDetectedEvent(client.get()));
    std::atomic<int> pushes{0};
    orv::unique_handle waitedAgain(::CreateEventW(nullptr, FALSE, FALSE, nullptr));
    m_observer = std::make_unique<orv::test::TraceObserver>([&](const orv::test::WrittenTrace& m) {
        if (m.Is(orv::trace::kApiUnit, msg::kApplyCortanaDetectorParamsExit)) {
            ++pushes;
            ::SetEvent(m_pushed);
        } else if (m.Is(orv::trace::kApiUnit, msg::kParametersChangedEventResetWaitedOnAgain)) {
            ::SetEvent(waitedAgain.get());
        }
    });
    ImportPatch waitPatch("WaitForMultipleObjects", reinterpret_cast<void*>(WatchedWaitForMultipleObjects));
    ASSERT_TRUE(waitPatch.Applied());
    g_waitPatch = &waitPatch;
    g_watchedKeyword = ApiPeer::KeywordEvent(*m_api).get();
    g_watchedParams = params.get();
    g_paramsWaitedOn.clear();
    orv::detection::DetectionWorkerContext context{
        ApiPeer::StopEvent(*m_api).get(), ApiPeer::KeywordEvent(*m_api).get(), params.get(),
        &ApiPeer::ClientEvents(*m_api), &ApiPeer::Endpoint(*m_api), INFINITE};
    ApiPeer::WorkerThread(*m_api).reset(
        ::CreateThread(nullptr, 0, orv::detection::DetectionWorkerProc, &context, 0, nullptr));
    ASSERT_TRUE(ApiPeer::WorkerThread(*m_api));
    // Detections, each waited for by the client: every one is a pass of the
    // worker's loop, in which a signalled event in its wait would push.
    const auto detections = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ::SetEvent(ApiPeer::KeywordEvent(*m_api).get());
            ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(client.get(), kWaitMs)) << "detection " << i;
        }
    };

    ::SetEvent(params.get());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_pushed, kWaitMs)) << "no push";
    detections(20);
    EXPECT_EQ(1, pushes.load()) << "the worker pushed again for an event it had already served";
    {
        const std::lock_guard<std::mutex> lock(g_waitsLock);
        // The first wait, with the event in it, ended in the push; the
        // detections' passes waited without it.
        ASSERT_GE(g_paramsWaitedOn.size(), 21u);
        EXPECT_TRUE(g_paramsWaitedOn.front());
        EXPECT_EQ(std::vector<bool>(g_paramsWaitedOn.size() - 1, false),
                  std::vector<bool>(g_paramsWaitedOn.begin() + 1, g_paramsWaitedOn.end()))
            << "the worker waited on the event it had just pushed for";
    }

    // Reset, it is waited on again (as the worker finds at its next pass):
    // the next signal is pushed for once more.
    ::ResetEvent(params.get());
    ::SetEvent(ApiPeer::KeywordEvent(*m_api).get());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(waitedAgain.get(), kWaitMs)) << "the reset was not seen";
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(client.get(), kWaitMs));
    ::SetEvent(params.get());
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_pushed, kWaitMs)) << "no push after the reset";
    detections(20);
    EXPECT_EQ(2, pushes.load());

    ASSERT_TRUE(m_api->StopWorker());
    g_waitPatch = nullptr;
    m_observer.reset();
    EXPECT_HR(S_OK, m_api->UnregisterKeywordDetectedEvent(client.get()));
}

// --- The settings' own pushes ------------------------------------------------------

// An object made by the module's creator from the product library, so that
// its fields can be seen.
class SettingsPush : public orv::test::VcodecTest
{
protected:
    void SetUp() override
    {
        VcodecTest::SetUp();
        vcodec::MachineBuilder m;
        m.AddKeywordMicrophone("mic");
        ASSERT_HR(S_OK, Load(m));
        ASSERT_HR(S_OK, orv::module::CreateOrvWovApiInstance(nullptr, IID_IOrvWovSettings,
                                                             reinterpret_cast<void**>(m_settings.GetAddressOf())));
        m_impl = static_cast<COrvWovApi*>(m_settings.Get());
    }
    void TearDown() override
    {
        VcClearFaults();
        m_settings.Reset();
        EXPECT_EQ(VcAdapterInstances(), 0) << "a keyword adapter was not released";
        VcodecTest::TearDown();
    }

    ComPtr<IOrvWovSettings> m_settings;
    COrvWovApi* m_impl = nullptr;
};

// While a setting's detector property is on its way, the object lock is held.
TEST_F(SettingsPush, HoldTheObjectLockAroundTheDetectorProperties)
{
    struct Setter
    {
        const char* name;
        HRESULT (STDMETHODCALLTYPE IOrvWovSettings::*method)(long, int*);
    };
    for (const Setter& s : {Setter{"SetWakeupCortana", &IOrvWovSettings::SetWakeupCortana},
                            Setter{"SetAutoLogon", &IOrvWovSettings::SetAutoLogon}}) {
        SCOPED_TRACE(s.name);
        ASSERT_HR(S_OK, VcBlockCalls("IKsControl", "KsProperty"));
        HRESULT hr = E_UNEXPECTED;
        std::thread caller([&] {
            orv::test::ComScope com;
            int error = 0;
            hr = (m_settings.Get()->*s.method)(1, &error);
        });
        const HRESULT hrBlocked = VcWaitUntilBlocked("IKsControl", "KsProperty", kWaitMs);
        const bool held = hrBlocked == S_OK && orv::test::OwnedByAnotherThread(ApiPeer::ObjectMutex(*m_impl).get());
        ASSERT_HR(S_OK, VcUnblockCalls("IKsControl", "KsProperty"));
        caller.join();
        ASSERT_HR(S_OK, hrBlocked);
        EXPECT_TRUE(held) << "the lock was free while a property was sent";
        EXPECT_HR(S_OK, hr);
    }
}

} // namespace
