// Arming in two processes at once, through COM on the virtual codec: each
// process has its own API object and virtual codec, and the machine-wide
// arming mutex is all they share. The other process is a client whose arming
// is held up inside its first request to its driver (arming_client_child),
// so that it owns the mutex for as long as the test says.
// - When the other process holds the mutex past the wait of 5000 ms, arming
//   goes on without it, and leaves the other process's ownership alone.
// - While the mutex is honoured, the two disarm-and-arm sequences never
//   interleave: an arming that waits for it reaches its driver only after the
//   other arming's last request, or when its wait is over.
// - A mutex that a process ended holding is taken and given back.
// The cases take the machine-wide mutex: their program runs in a prefix of its
// own, one case at a time.
#include <windows.h>
#include <objbase.h>

#include <wrl/client.h>

#include <string>
#include <thread>

#include "OrvWovApi.h"
#include "support/kernel_objects.h"
#include "support/test_support.h"
#include "vcodec/machine_builder.h"
#include "vcodec/vcodec.h"

using Microsoft::WRL::ComPtr;

namespace {

constexpr wchar_t kArmingMutexName[] = L"Global\\{C93F1A06-2B7D-4E58-A4C9-D5E260B83F17}";
constexpr DWORD kWaitMs = 60000;
// The mutex's wait, with room for a wait that a timer tick ends early.
constexpr double kMutexWaitMs = 5000 - 100;
// The requests of one arming: disarm, three parameters, pattern, event, arm.
constexpr UINT32 kArmingRequests = 7;

const char* ChildResult(DWORD code)
{
    switch (code) {
    case 0:
        return "done";
    case 2:
        return "usage";
    case 3:
        return "no object";
    case 4:
        return "no machine";
    case 5:
        return "its arming never reached the driver";
    case 6:
        return "its arming reached the driver before the mutex's wait was over";
    case 7:
        return "its arming failed";
    case 8:
        return "its detector was left disarmed";
    case 9:
        return "it left the arming mutex owned";
    default:
        return "it ended otherwise";
    }
}

// The other process: a client that arms with its driver held up.
class OtherClient
{
public:
    OtherClient(const wchar_t* mode, const std::wstring& tag)
    {
        m_arming = Event(tag, L"arming");
        m_reached = Event(tag, L"reached");
        m_go = Event(tag, L"go");
        WCHAR self[MAX_PATH];
        ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring program(self);
        program = program.substr(0, program.find_last_of(L'\\') + 1) + L"api_arming_client_child.exe";
        std::wstring command = L"\"" + program + L"\" " + mode + L" " + tag;
        STARTUPINFOW si = {sizeof(si)};
        m_started = ::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                                     &m_process) != FALSE;
    }
    ~OtherClient()
    {
        if (m_started) {
            ::SetEvent(m_go);
            ::WaitForSingleObject(m_process.hProcess, kWaitMs);
            ::CloseHandle(m_process.hThread);
            ::CloseHandle(m_process.hProcess);
        }
        for (HANDLE h : {m_arming, m_reached, m_go})
            ::CloseHandle(h);
    }
    bool Started() const { return m_started; }
    // Waits for one of its events; false when it ended first.
    bool WaitFor(const wchar_t* what)
    {
        HANDLE event = std::wstring(what) == L"arming" ? m_arming : m_reached;
        HANDLE waits[] = {event, m_process.hProcess};
        return ::WaitForMultipleObjects(2, waits, FALSE, kWaitMs) == WAIT_OBJECT_0;
    }
    // Ends the process where it is, its arming still holding the mutex.
    void Kill()
    {
        ::TerminateProcess(m_process.hProcess, 0xDEAD);
        ::WaitForSingleObject(m_process.hProcess, kWaitMs);
    }
    // Lets its arming finish and waits for it to end: its exit code.
    DWORD Finish()
    {
        ::SetEvent(m_go);
        if (::WaitForSingleObject(m_process.hProcess, kWaitMs) != WAIT_OBJECT_0)
            return 0xFFFF;
        DWORD code = 0xFFFF;
        ::GetExitCodeProcess(m_process.hProcess, &code);
        return code;
    }

private:
    static HANDLE Event(const std::wstring& tag, const wchar_t* what)
    {
        return ::CreateEventW(nullptr, TRUE, FALSE, (L"Local\\orv-arming-" + tag + L"-" + what).c_str());
    }

    HANDLE m_arming = nullptr, m_reached = nullptr, m_go = nullptr;
    PROCESS_INFORMATION m_process{};
    bool m_started = false;
};

double MillisecondsSince(const LARGE_INTEGER& from)
{
    LARGE_INTEGER now{}, frequency{};
    ::QueryPerformanceCounter(&now);
    ::QueryPerformanceFrequency(&frequency);
    return static_cast<double>(now.QuadPart - from.QuadPart) * 1000.0 / static_cast<double>(frequency.QuadPart);
}

// Whether another thread of this process can take the arming mutex now.
bool ArmingMutexFree()
{
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, kArmingMutexName);
    if (!mutex)
        return false;
    const bool free = orv::test::MutexFree(mutex);
    ::CloseHandle(mutex);
    return free;
}

class ArmingProcesses : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_HR(S_OK, m_com.hr());
        ASSERT_HR(S_OK, ::VcResetMachine());
        vcodec::MachineBuilder machine;
        machine.AddKeywordMicrophone("mic");
        ASSERT_HR(S_OK, machine.Load());
        ASSERT_HR(S_OK, ::CoCreateInstance(CLSID_OrvWovApi, nullptr, CLSCTX_INPROC_SERVER,
                                           IID_PPV_ARGS(m_api.GetAddressOf())));
        ::VcClearLogs();
        m_tag = std::to_wstring(::GetCurrentProcessId());
    }
    void TearDown() override
    {
        ::VcClearFaults();
        m_api.Reset();
        ::VcResetMachine();
    }
    // This process's arming, held up inside its first request while it owns
    // the mutex, on a thread of its own.
    void StartHeldArming()
    {
        ASSERT_HR(S_OK, ::VcBlockCalls("IKsControl", "KsProperty"));
        m_arming = std::thread([this] {
            orv::test::ComScope com;
            m_hrArming = m_api->ArmKeywordSpotter();
        });
        ASSERT_HR(S_OK, ::VcWaitUntilBlocked("IKsControl", "KsProperty", kWaitMs));
    }
    HRESULT FinishHeldArming()
    {
        ::VcUnblockCalls("IKsControl", "KsProperty");
        if (m_arming.joinable())
            m_arming.join();
        return m_hrArming;
    }

    orv::test::ComScope m_com;
    ComPtr<IOrvWovApi> m_api;
    std::wstring m_tag;
    std::thread m_arming;
    HRESULT m_hrArming = E_UNEXPECTED;
};

TEST_F(ArmingProcesses, AnArmingThatHoldsTheMutexPastItsWaitDelaysTheOtherWhichThenGoesOn)
{
    OtherClient other(L"hold", m_tag + L"-hold");
    ASSERT_TRUE(other.Started()) << ::GetLastError();
    ASSERT_TRUE(other.WaitFor(L"reached"))
        << "the other client's arming never held the mutex: " << ChildResult(other.Finish());
    ASSERT_FALSE(ArmingMutexFree());

    LARGE_INTEGER started{};
    ::QueryPerformanceCounter(&started);
    EXPECT_HR(S_OK, m_api->ArmKeywordSpotter());
    EXPECT_GE(MillisecondsSince(started), kMutexWaitMs) << "arming did not wait for the mutex";
    EXPECT_EQ(kArmingRequests, ::VcKsRequestCount()) << "arming did not go on after the wait";
    VcDetectorState state{};
    ASSERT_HR(S_OK, ::VcGetDetectorState(nullptr, &state));
    EXPECT_TRUE(state.fArmed);
    EXPECT_FALSE(ArmingMutexFree()) << "arming released a mutex the other process owns";

    const DWORD code = other.Finish();
    EXPECT_EQ(0u, code) << "the other client: " << ChildResult(code);
    EXPECT_TRUE(ArmingMutexFree()) << "the mutex stayed owned after both armings";
}

// The other process ends while its arming holds the mutex, which the system
// then hands to the next waiter as abandoned: this arming takes it, arms, and
// lets go of it, so that no later arming waits for a mutex nobody gives back.
TEST_F(ArmingProcesses, AMutexAbandonedByAProcessThatEndedIsTakenAndGivenBack)
{
    {
        OtherClient other(L"hold", m_tag + L"-abandon");
        ASSERT_TRUE(other.Started()) << ::GetLastError();
        ASSERT_TRUE(other.WaitFor(L"reached"));
        other.Kill();
    }
    EXPECT_HR(S_OK, m_api->ArmKeywordSpotter());
    EXPECT_EQ(kArmingRequests, ::VcKsRequestCount());
    EXPECT_TRUE(ArmingMutexFree()) << "the abandoned mutex stayed owned after the arming";
}

TEST_F(ArmingProcesses, TwoProcessesArmingsDoNotInterleaveWhileTheMutexIsHonoured)
{
    // This arming holds the mutex all along: the other one waits out the
    // mutex's wait before it reaches its driver, and then goes on.
    ASSERT_NO_FATAL_FAILURE(StartHeldArming());
    const UINT32 heldAt = ::VcKsRequestCount();
    {
        OtherClient other(L"late", m_tag + L"-late");
        ASSERT_TRUE(other.Started()) << ::GetLastError();
        EXPECT_TRUE(other.WaitFor(L"reached"));
        EXPECT_EQ(heldAt, ::VcKsRequestCount()) << "this arming got on while the other one's ran";
        const DWORD code = other.Finish();
        EXPECT_EQ(0u, code) << "the other client: " << ChildResult(code);
    }
    EXPECT_HR(S_OK, FinishHeldArming());
    EXPECT_EQ(kArmingRequests, ::VcKsRequestCount());

    // This arming lets go of the mutex while the other one waits for it: the
    // other reaches its driver after this one's last request.
    ::VcClearLogs();
    ASSERT_NO_FATAL_FAILURE(StartHeldArming());
    {
        OtherClient other(L"next", m_tag + L"-next");
        ASSERT_TRUE(other.Started()) << ::GetLastError();
        EXPECT_TRUE(other.WaitFor(L"arming"));
        ::VcUnblockCalls("IKsControl", "KsProperty");
        EXPECT_TRUE(other.WaitFor(L"reached"));
        // This process's arming lets go of the mutex after its last request.
        EXPECT_EQ(kArmingRequests, ::VcKsRequestCount()) << "the other arming began before this one ended";
        const DWORD code = other.Finish();
        EXPECT_EQ(0u, code) << "the other client: " << ChildResult(code);
    }
    EXPECT_HR(S_OK, FinishHeldArming());
    EXPECT_TRUE(ArmingMutexFree());
}

} // namespace
