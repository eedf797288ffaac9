// Runs api_name_squatter.exe (beside the test) for the life of a scope: the
// machine-wide name is taken when the constructor returns, and let go by
// LetGo() or at the end of the scope.
#pragma once

#include <windows.h>

#include <string>

namespace orv::test {

class NameSquatter
{
public:
    NameSquatter(const wchar_t* kind, const wchar_t* name)
    {
        const std::wstring tag = std::to_wstring(::GetCurrentProcessId()) + L"-" + kind;
        const std::wstring readyName = L"Local\\orv-squatter-ready-" + tag;
        const std::wstring goName = L"Local\\orv-squatter-go-" + tag;
        m_ready = ::CreateEventW(nullptr, TRUE, FALSE, readyName.c_str());
        m_go = ::CreateEventW(nullptr, TRUE, FALSE, goName.c_str());
        wchar_t self[MAX_PATH];
        const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring program(self, n);
        program = program.substr(0, program.find_last_of(L'\\') + 1) + L"api_name_squatter.exe";
        std::wstring command = L"\"" + program + L"\" " + kind + L" " + name + L" " + readyName + L" " + goName;
        STARTUPINFOW si = {sizeof(si)};
        if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                              &m_process))
            return;
        ::CloseHandle(m_process.hThread);
        HANDLE waits[] = {m_ready, m_process.hProcess};
        m_holding = ::WaitForMultipleObjects(2, waits, FALSE, 60000) == WAIT_OBJECT_0;
    }
    ~NameSquatter()
    {
        LetGo();
        ::CloseHandle(m_ready);
        ::CloseHandle(m_go);
    }
    NameSquatter(const NameSquatter&) = delete;
    NameSquatter& operator=(const NameSquatter&) = delete;

    // Whether the second process holds the name.
    bool Holding() const { return m_holding; }
    // Lets the name go and waits until the second process has ended; its
    // exit code (0 when it did as told).
    DWORD LetGo()
    {
        if (!m_process.hProcess)
            return m_exitCode;
        ::SetEvent(m_go);
        ::WaitForSingleObject(m_process.hProcess, 60000);
        ::GetExitCodeProcess(m_process.hProcess, &m_exitCode);
        ::CloseHandle(m_process.hProcess);
        m_process.hProcess = nullptr;
        m_holding = false;
        return m_exitCode;
    }

private:
    HANDLE m_ready = nullptr;
    HANDLE m_go = nullptr;
    PROCESS_INFORMATION m_process = {};
    bool m_holding = false;
    DWORD m_exitCode = 99;
};

} // namespace orv::test
