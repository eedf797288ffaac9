// Handles the virtual codec opens for a client are closed when the client
// releases what it was given.
#include "sim_fixture.h"

#include <audioclient.h>
#include <devicetopology.h>
#include <ks.h>

#include "platform/ks_audio.h"

namespace vcodec::test {
namespace {

class Handles : public SimTest
{
protected:
    void SetUp() override
    {
        SimTest::SetUp();
        m_mic = m_machine.AddKeywordMicrophone("mic");
        ASSERT_NO_FATAL_FAILURE(Load(m_machine));
        ASSERT_HR(S_OK, VcSetClockMode(VcClockStepped));
        m_event = ::CreateEventW(nullptr, FALSE, FALSE, nullptr);
    }
    void TearDown() override
    {
        ::CloseHandle(m_event);
        SimTest::TearDown();
    }

    // A started event-driven stream that received one packet, then released.
    void StreamOnce()
    {
        ComPtr<IAudioClient> client;
        ASSERT_HR(S_OK, GetDevice(m_mic.EndpointId())->Activate(__uuidof(IAudioClient), CLSCTX_ALL, nullptr, &client));
        WAVEFORMATEX* mix = nullptr;
        ASSERT_HR(S_OK, client->GetMixFormat(&mix));
        const HRESULT hr = client->Initialize(AUDCLNT_SHAREMODE_SHARED, AUDCLNT_STREAMFLAGS_EVENTCALLBACK, 5000000, 0,
                                              mix, nullptr);
        ::CoTaskMemFree(mix);
        ASSERT_HR(S_OK, hr);
        ASSERT_HR(S_OK, client->SetEventHandle(m_event));
        ComPtr<IAudioCaptureClient> capture;
        ASSERT_HR(S_OK, client->GetService(IID_PPV_ARGS(&capture)));
        ASSERT_HR(S_OK, client->Start());
        ASSERT_HR(S_OK, VcAdvanceClock(1));
    }

    // The detector's event registered and, with unregister, taken back.
    void RegisterEvent(bool unregister)
    {
        ComPtr<IKsControl> ks;
        ASSERT_HR(S_OK, GetDevice(m_mic.WaveId())->Activate(__uuidof(IKsControl), CLSCTX_ALL, nullptr, &ks));
        KSP_PIN request{};
        request.Property.Set = KSPROPSETID_OrvWovDetector;
        request.Property.Id = KSPROPERTY_ORVWOV_REGISTER_EVENT;
        request.Property.Flags = KSPROPERTY_TYPE_SET;
        request.PinId = 2;
        ULONG returned = 0;
        ASSERT_HR(S_OK, ks->KsProperty(&request.Property, sizeof(request), &m_event, sizeof(m_event), &returned));
        if (unregister) {
            request.Property.Id = KSPROPERTY_ORVWOV_UNREGISTER_EVENT;
            ASSERT_HR(S_OK, ks->KsProperty(&request.Property, sizeof(request), &m_event, sizeof(m_event), &returned));
        }
    }

    MachineBuilder m_machine;
    Shape m_mic;
    HANDLE m_event = nullptr;
};

// Each check repeats its step more often than the platform's own threads may
// open handles meanwhile (none under Wine), so that a handle left per step
// shows.
constexpr int kRepeats = 40;

TEST_F(Handles, ReleasedAudioClientKeepsNoHandleOfTheEvent)
{
    // The first stream starts the clock thread and its synchronisation
    // objects, once for the process.
    ASSERT_NO_FATAL_FAILURE(StreamOnce());
    const ULONG before = orv::test::CountProcessHandles();
    for (int i = 0; i < kRepeats; ++i)
        ASSERT_NO_FATAL_FAILURE(StreamOnce());
    EXPECT_LE(orv::test::CountProcessHandles(), before + orv::test::BackgroundAllowance().handles);
}

TEST_F(Handles, DetectorHoldsOneReferenceUntilUnregisteredOrReplaced)
{
    const size_t allowance = orv::test::BackgroundAllowance().handles;
    ASSERT_NO_FATAL_FAILURE(RegisterEvent(true));
    const ULONG before = orv::test::CountProcessHandles();
    for (int i = 0; i < kRepeats; ++i)
        ASSERT_NO_FATAL_FAILURE(RegisterEvent(true));
    EXPECT_LE(orv::test::CountProcessHandles(), before + allowance);
    for (int i = 0; i < kRepeats; ++i)
        ASSERT_NO_FATAL_FAILURE(RegisterEvent(false));
    const ULONG held = orv::test::CountProcessHandles();
    EXPECT_LE(held, before + 1 + allowance) << "a second registration replaces the first";
    EXPECT_GE(held + allowance, before + 1) << "the detector holds a reference of its own";
    ASSERT_HR(S_OK, VcResetMachine());
    EXPECT_LE(orv::test::CountProcessHandles(), before + allowance) << "the reference goes with the machine";
}

} // namespace
} // namespace vcodec::test
