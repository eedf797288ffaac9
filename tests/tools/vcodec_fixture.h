// wovctl's commands run in the test's own process against a machine of the
// virtual codec (its machine is per process; the program installs the virtual
// codec and the DLL in itself, as every test program on the virtual codec
// does): the shipped machine files, a speaker that says the keyword once the
// detector is armed, and a fixture.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "cli.h"
#include "support/test_support.h"
#include "vcodec/vcodec.h"
#include "vcodec/vcodec_components.h"
#include "wov_client.h"
#include "wovctl_runner.h"

namespace orv::test {

inline constexpr wchar_t kLaptopMic[] = L"{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}";


inline orv::wovctl::Options Make(orv::wovctl::Command command)
{
    orv::wovctl::Options o;
    o.command = command;
    o.quiet = true;
    return o;
}

// Half a second of speech that no sample of is zero.
inline std::vector<float> Speech()
{
    std::vector<float> speech(8000);
    for (std::size_t i = 0; i < speech.size(); ++i)
        speech[i] = 0.4f * std::sin(0.02f * static_cast<float>(i)) + 0.01f;
    return speech;
}

// Speaks the keyword as soon as the detector is armed; waits for the arming
// by watching the virtual detector's state.
class Speaker
{
public:
    explicit Speaker(std::vector<float> speech)
        : m_speech(std::move(speech)), m_thread([this] { Run(); })
    {
    }
    ~Speaker()
    {
        m_stop = true;
        m_thread.join();
    }
    bool signalled() const { return m_signalled; }

private:
    void Run()
    {
        const ULONGLONG deadline = ::GetTickCount64() + 20000;
        VcDetectorState state{};
        while (!m_stop && ::GetTickCount64() < deadline) {
            if (SUCCEEDED(::VcGetDetectorState(nullptr, &state)) && state.fArmed) {
                BOOL signalled = FALSE;
                ::VcHearKeyword(nullptr, m_speech.data(), static_cast<UINT32>(m_speech.size()), &signalled);
                m_signalled = signalled != FALSE;
                if (m_signalled)
                    return;
            }
            ::SwitchToThread();
        }
    }

    std::vector<float> m_speech;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_signalled{false};
    std::thread m_thread;
};

class WovctlOnVirtualCodec : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_HR(S_OK, m_com.hr());
        ASSERT_HR(S_OK, ::VcResetMachine());
    }
    void TearDown() override
    {
        ::VcResetAdapterState();
        ::VcResetCaptureSpeech();
        ::VcResetMachine();
    }
    void Load(const char* name)
    {
        ASSERT_EQ(S_OK, ::VcLoadMachineFile(TempMachine(name).c_str())) << ::VcLastError();
    }

    orv::test::ComScope m_com;
};

} // namespace orv::test
