// The publisher of the parameters-changed event: the control API in this
// process and vcodec-params.exe in another.
#include "components_fixture.h"
#include "support/test_files.h"

#include <string>

namespace vcodec::test {
namespace {

class ParamsEventTest : public ComponentsTest
{
protected:
    void SetUp() override
    {
        ORV_SKIP_IF_PARAMS_CHANGED_EVENT_EXISTS();
        ComponentsTest::SetUp();
    }
    void TearDown() override
    {
        VcCloseParamsChangedEvent();
        ComponentsTest::TearDown();
    }
    static HANDLE Open() { return ::OpenEventW(SYNCHRONIZE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME); }
};

TEST_F(ParamsEventTest, ExistsOnlyWhileCreated)
{
    EXPECT_EQ(nullptr, Open());
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), ::GetLastError());
    EXPECT_HR(HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND), VcSignalParamsChangedEvent());
    ASSERT_HR(S_OK, VcCreateParamsChangedEvent());
    HANDLE event = Open();
    ASSERT_NE(nullptr, event);
    ::CloseHandle(event);
    EXPECT_HR(S_OK, VcCloseParamsChangedEvent());
    EXPECT_HR(S_FALSE, VcCloseParamsChangedEvent());
    EXPECT_EQ(nullptr, Open());
}

TEST_F(ParamsEventTest, EachSignalWakesOneWaitOnce)
{
    ASSERT_HR(S_OK, VcCreateParamsChangedEvent());
    HANDLE event = Open();
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(event, 0));
    ASSERT_HR(S_OK, VcSignalParamsChangedEvent());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(event, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), ::WaitForSingleObject(event, 0)) << "auto-reset";
    ::CloseHandle(event);
}

// vcodec-params.exe with pipes on its standard input and output.
class ParamsProcess
{
public:
    ParamsProcess()
    {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE childIn = nullptr, childOut = nullptr;
        if (!::CreatePipe(&childIn, &m_in, &inherit, 0) || !::CreatePipe(&m_out, &childOut, &inherit, 0))
            return;
        ::SetHandleInformation(m_in, HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(m_out, HANDLE_FLAG_INHERIT, 0);
        STARTUPINFOW si{sizeof(si)};
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = childIn;
        si.hStdOutput = childOut;
        si.hStdError = childOut;
        std::wstring command = L"\"" + orv::test::BesideTestProgram(L"vcodec-params.exe") + L"\" hold";
        m_started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &m_pi);
        ::CloseHandle(childIn);
        ::CloseHandle(childOut);
    }
    ~ParamsProcess()
    {
        if (m_in)
            ::CloseHandle(m_in);
        if (m_started) {
            ::WaitForSingleObject(m_pi.hProcess, 10000);
            ::CloseHandle(m_pi.hProcess);
            ::CloseHandle(m_pi.hThread);
        }
        if (m_out)
            ::CloseHandle(m_out);
    }
    bool Started() const { return m_started; }
    void Send(const char* line)
    {
        DWORD written = 0;
        ::WriteFile(m_in, line, static_cast<DWORD>(std::strlen(line)), &written, nullptr);
    }
    // The next line of its output, without the line end.
    std::string ReadLine()
    {
        std::string line;
        char c = 0;
        DWORD read = 0;
        while (::ReadFile(m_out, &c, 1, &read, nullptr) && read == 1 && c != '\n') {
            if (c != '\r')
                line += c;
        }
        return line;
    }
    DWORD ExitCode()
    {
        ::CloseHandle(m_in);
        m_in = nullptr;
        DWORD code = 999;
        if (::WaitForSingleObject(m_pi.hProcess, 10000) == WAIT_OBJECT_0)
            ::GetExitCodeProcess(m_pi.hProcess, &code);
        return code;
    }

private:
    HANDLE m_in = nullptr, m_out = nullptr;
    PROCESS_INFORMATION m_pi{};
    bool m_started = false;
};

TEST_F(ParamsEventTest, AnotherProcessHoldsAndSignalsIt)
{
    ParamsProcess publisher;
    ASSERT_TRUE(publisher.Started());
    ASSERT_EQ("ready", publisher.ReadLine());
    HANDLE event = Open();
    ASSERT_NE(nullptr, event) << "the event exists while the publisher holds it";
    publisher.Send("signal\n");
    EXPECT_EQ("signalled", publisher.ReadLine());
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(event, 5000));
    ASSERT_HR_MSG(S_OK, VcSignalParamsChangedEvent(), "this process can signal the other's event too");
    EXPECT_EQ(WAIT_OBJECT_0, ::WaitForSingleObject(event, 5000));
    ASSERT_HR(S_OK, VcCloseParamsChangedEvent());
    publisher.Send("quit\n");
    EXPECT_EQ(0u, publisher.ExitCode());
    ::CloseHandle(event);
    EXPECT_EQ(nullptr, Open()) << "gone with its last handle";
}

} // namespace
} // namespace vcodec::test
