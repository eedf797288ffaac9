// Releasing the API object on a single-threaded apartment while another thread
// of the object is inside a call into that apartment: the keyword adapter is of
// the single-threaded kind (the virtual codec's adapter registered without a
// threading model), so COM creates it in the process's main apartment, and a
// creation from the notification thread or the detection worker waits for the
// apartment's thread to deliver it. The release must let that call in, or it
// never ends. Only the registry gives a class that kind: the program uses the
// registered DLL and virtual codec, and skips where they are not registered.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "api/api_fixture.h"
#include "support/platform.h"
#include "support/virtual_codec_test.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"

namespace {

using orv::test::ComScope;

// The bound of a release that should take milliseconds; past it the release
// hangs and the process cannot end cleanly.
constexpr DWORD kReleaseBoundMs = 30000;

class ReleaseOnASingleThreadedApartment : public orv::test::VirtualCodecTest
{
protected:
    void SetUp() override
    {
        ORV_SKIP_UNLESS_REGISTERED(orv::test::ClassRegistered(CLSID_OrvWovApi), "OrvWovApi is not registered here");
        ORV_SKIP_UNLESS_REGISTERED(orv::test::ClassRegistered(CLSID_VirtualKeywordAdapterMainSta), "the virtual codec's keyword adapter of the single-threaded kind is not registered "
                            "here: COM creates a class in the main apartment only when its registration names no "
                            "threading model");
        ASSERT_NO_FATAL_FAILURE(VirtualCodecTest::SetUp());
        // COM keeps the class object through which the main apartment created
        // the adapter, past the apartment's end under Wine.
        m_liveAfterTheCase = 1;
        m_created = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        m_released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    void TearDown() override
    {
        if (!m_created)
            return;
        ::CloseHandle(m_created);
        ::CloseHandle(m_released);
        VirtualCodecTest::TearDown();
    }

    void LoadMicrophone(const char* state)
    {
        vcodec::MachineBuilder m;
        vcodec::MicOptions options;
        options.state = state;
        options.patternType = VC_ADAPTER_MAIN_STA_CLSID_STRING;
        m_mic = m.AddKeywordMicrophone("mic", options);
        ASSERT_EQ(S_OK, m.Load()) << ::VcLastError();
    }

    // The apartment: the process's first single-threaded one, so its main
    // apartment. It creates the object, waits until a call into the apartment
    // is pending (without delivering it), and then releases the object.
    void StartApartment()
    {
        m_apartment = std::thread([this] {
            ComScope sta(COINIT_APARTMENTTHREADED);
            IOrvWovApi* api = nullptr;
            m_hrCreate = ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER, IID_IOrvWovApi,
                                            reinterpret_cast<void**>(&api));
            ::SetEvent(m_created);
            if (FAILED(m_hrCreate))
                return;
            m_callPending = ::MsgWaitForMultipleObjectsEx(0, nullptr, kReleaseBoundMs, QS_ALLINPUT, 0) == WAIT_OBJECT_0;
            // The other thread is past everything before the adapter's creation.
            m_adaptersWhenPending = ::VcAdapterInstances();
            m_remaining = api->Release();
            ::SetEvent(m_released);
        });
    }

    // Waits for the release; a release that hangs ends the process, since the
    // threads it holds cannot be joined.
    void ExpectReleaseEnds()
    {
        if (::WaitForSingleObject(m_released, kReleaseBoundMs) != WAIT_OBJECT_0) {
            ADD_FAILURE() << "the release on the single-threaded apartment did not end";
            std::fflush(stdout);
            ::TerminateProcess(::GetCurrentProcess(), 1);
        }
        m_apartment.join();
        EXPECT_TRUE(m_callPending) << "no call into the apartment was pending when it released the object";
        EXPECT_EQ(0, m_adaptersWhenPending) << "the adapter was created before the release";
        EXPECT_EQ(0u, m_remaining);
        EXPECT_EQ(0u, ::VcNotificationClientCount());
        EXPECT_EQ(0, ::VcAdapterInstances());
    }

    vcodec::Shape m_mic;
    HANDLE m_created = nullptr;
    HANDLE m_released = nullptr;
    std::thread m_apartment;
    HRESULT m_hrCreate = E_FAIL;
    bool m_callPending = false;
    LONG m_adaptersWhenPending = -1;
    ULONG m_remaining = 1;
};

// The keyword microphone becomes active: the notification runs the refresh,
// which creates the adapter in the apartment, while the apartment releases the
// object. The platform's unregistration waits for that notification.
TEST_F(ReleaseOnASingleThreadedApartment, EndsWhileANotificationIsInACallIntoTheApartment)
{
    LoadMicrophone("disabled");
    StartApartment();
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_created, kReleaseBoundMs));
    ASSERT_HR(S_OK, m_hrCreate);
    HRESULT hrNotified = E_FAIL;
    std::thread notifier([&] { hrNotified = ::VcSetEndpointState(m_mic.EndpointId().c_str(), DEVICE_STATE_ACTIVE); });
    ExpectReleaseEnds();
    notifier.join();
    EXPECT_HR(S_OK, hrNotified);
}

// Another process announces changed detector parameters: the worker creates
// the adapter in the apartment to read them, while the apartment releases the
// object and waits for the worker to end.
TEST_F(ReleaseOnASingleThreadedApartment, EndsWhileTheWorkerIsInACallIntoTheApartment)
{
    LoadMicrophone("active");
    ORV_SKIP_IF_PARAMS_CHANGED_EVENT_EXISTS();
    ASSERT_HR(S_OK, ::VcCreateParamsChangedEvent());
    StartApartment();
    ASSERT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(m_created, kReleaseBoundMs));
    ASSERT_HR(S_OK, m_hrCreate);
    ASSERT_HR(S_OK, ::VcSignalParamsChangedEvent());
    ExpectReleaseEnds();
    EXPECT_HR(S_OK, ::VcCloseParamsChangedEvent());
}

} // namespace
