#include "wovctl_runner.h"

#include <windows.h>

#include <gtest/gtest.h>

#include "support/test_files.h"
#include "files.h"
#include "wov_client.h"

namespace orv::test {
namespace {

std::wstring ExeFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

std::wstring Quote(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring q = L"\"";
    for (wchar_t c : arg) {
        if (c == L'"')
            q += L'\\';
        q += c;
    }
    return q + L"\"";
}

} // namespace

WovctlRun RunWovctl(const std::vector<std::wstring>& args)
{
    return RunProgram(L"wovctl.exe", args);
}

std::unique_ptr<RunningProgram> StartProgram(const std::wstring& exe, const std::vector<std::wstring>& args,
                                             bool withErrors)
{
    return StartProgramAt(ExeFolder() + exe, args, withErrors);
}

std::unique_ptr<RunningProgram> StartProgramAt(const std::wstring& path, const std::vector<std::wstring>& args,
                                               bool withErrors)
{
    auto running = std::make_unique<RunningProgram>();
    std::wstring command = Quote(path);
    for (const auto& a : args)
        command += L" " + Quote(a);

    SECURITY_ATTRIBUTES sa{sizeof(sa), nullptr, TRUE};
    HANDLE readOut = nullptr, writeOut = nullptr;
    if (!::CreatePipe(&readOut, &writeOut, &sa, 0)) {
        ADD_FAILURE() << "CreatePipe failed: " << ::GetLastError();
        return running;
    }
    ::SetHandleInformation(readOut, HANDLE_FLAG_INHERIT, 0);
    // A file, not a pipe: the child never waits for the test to read it.
    static LONG serial = 0;
    const std::wstring errPath = TempPath(L"stderr-" + std::to_wstring(::InterlockedIncrement(&serial)) + L".txt");
    HANDLE err = ::CreateFileW(errPath.c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &sa, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (err == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "CreateFileW of the standard error file failed: " << ::GetLastError();
        ::CloseHandle(readOut);
        ::CloseHandle(writeOut);
        return running;
    }
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = nullptr;
    si.hStdOutput = writeOut;
    si.hStdError = withErrors ? writeOut : err;
    PROCESS_INFORMATION pi{};
    const BOOL started = ::CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                          nullptr, &si, &pi);
    ::CloseHandle(writeOut);
    if (!started) {
        ADD_FAILURE() << "CreateProcessW failed: " << ::GetLastError();
        ::CloseHandle(readOut);
        ::CloseHandle(err);
        return running;
    }
    ::CloseHandle(pi.hThread);
    running->m_process = pi.hProcess;
    running->m_output = readOut;
    running->m_error = err;
    return running;
}

WovctlRun RunningProgram::Finish()
{
    WovctlRun run;
    if (!m_process)
        return run;
    // Read to the end first: a child that fills the pipe would never end.
    char buffer[4096];
    DWORD n = 0;
    while (::ReadFile(m_output, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        run.out.append(buffer, n);
    ::CloseHandle(m_output);
    ::WaitForSingleObject(m_process, INFINITE);
    DWORD code = 0;
    ::GetExitCodeProcess(m_process, &code);
    ::CloseHandle(m_process);
    // The child shared the file's position: read it again from the start.
    ::SetFilePointer(m_error, 0, nullptr, FILE_BEGIN);
    while (::ReadFile(m_error, buffer, sizeof(buffer), &n, nullptr) && n > 0)
        run.err.append(buffer, n);
    ::CloseHandle(m_error);
    m_process = m_output = m_error = nullptr;
    run.exitCode = static_cast<int>(code);
    run.json = nlohmann::ordered_json::parse(run.out, nullptr, false);
    if (run.json.is_discarded())
        run.json = nullptr;
    return run;
}

WovctlRun RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args)
{
    return StartProgram(exe, args)->Finish();
}

WovctlRun RunProgramWithErrors(const std::wstring& exe, const std::vector<std::wstring>& args)
{
    return StartProgram(exe, args, true)->Finish();
}

namespace {

// Deletes a folder with everything in it.
void RemoveTree(const std::wstring& folder)
{
    WIN32_FIND_DATAW found;
    HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &found);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = found.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = folder + L"\\" + name;
            if ((found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                RemoveTree(path);
            } else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(find, &found));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(folder.c_str());
}

// The process's temporary folder, removed when the process ends: a test run
// leaves nothing in the user's temporary folder.
class TempFolder
{
public:
    TempFolder()
    {
        wchar_t base[MAX_PATH];
        ::GetTempPathW(MAX_PATH, base);
        m_folder = std::wstring(base) + L"wovctl-test-" + std::to_wstring(::GetCurrentProcessId());
        ::CreateDirectoryW(m_folder.c_str(), nullptr);
    }
    ~TempFolder() { RemoveTree(m_folder); }
    const std::wstring& path() const { return m_folder; }

private:
    std::wstring m_folder;
};

const std::wstring& TheTempFolder()
{
    static TempFolder folder;
    return folder.path();
}

bool Copy(const std::wstring& from, const std::wstring& to)
{
    if (::CopyFileW(from.c_str(), to.c_str(), FALSE))
        return true;
    ADD_FAILURE() << "copying " << orv::tools::Utf8(from.c_str()) << " failed: " << ::GetLastError();
    return false;
}

} // namespace

std::wstring TempPath(const std::wstring& name)
{
    return TheTempFolder() + L"\\" + name;
}

std::wstring TempMachine(const char* name)
{
    const std::wstring source = TestDataPath(L"machines\\" + orv::tools::Wide(name));
    std::vector<std::uint8_t> bytes;
    std::string error;
    if (!orv::tools::ReadFileBytes(source, &bytes, &error)) {
        ADD_FAILURE() << error;
        return source;
    }
    auto machine = nlohmann::ordered_json::parse(bytes.begin(), bytes.end(), nullptr, false);
    if (machine.is_discarded()) {
        ADD_FAILURE() << orv::tools::Utf8(source.c_str()) << " is no JSON";
        return source;
    }
    // The speech is named from the description's own folder.
    for (auto& endpoint : machine["endpoints"]) {
        auto& speech = endpoint["speech"];
        if (speech.is_object() && speech.contains("wav")) {
            std::wstring wav = orv::tools::Wide(speech["wav"].get<std::string>());
            if (wav.size() < 2 || wav[1] != L':')
                wav = TestDataPath(L"machines\\" + wav);
            speech["wav"] = orv::tools::Utf8(wav.c_str());
        }
    }
    const std::wstring stem = orv::tools::Wide(std::string(name).substr(0, std::string(name).find('.')));
    if (machine.contains("adapter")) {
        machine["adapter"].erase("persist");
        machine["adapter"]["stateFile"] = orv::tools::Utf8(TempPath(stem + L"-adapter-state.json").c_str());
    }
    const std::string text = machine.dump(2);
    const std::wstring path = TempPath(stem + L".json");
    if (!orv::tools::WriteFileBytes(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, &error))
        ADD_FAILURE() << error;
    return path;
}

std::wstring AppFolder()
{
    static const std::wstring folder = [] {
        const std::wstring app = TempPath(L"app\\");
        ::CreateDirectoryW(app.c_str(), nullptr);
        for (const wchar_t* file : {L"wovctl.exe", L"OrvWovApi.dll", L"OrvVirtualCodec.dll"})
            Copy(ExeFolder() + file, app + file);
        return app;
    }();
    return folder;
}

WovctlRun RunAppWovctl(const std::vector<std::wstring>& args)
{
    return StartAppWovctl(args)->Finish();
}

std::unique_ptr<RunningProgram> StartAppWovctl(const std::vector<std::wstring>& args)
{
    return StartProgramAt(AppFolder() + L"wovctl.exe", args);
}

bool RegistryKeyExists(HKEY root, const wchar_t* path)
{
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    ::RegCloseKey(key);
    return true;
}

bool RunCaseAlone()
{
    constexpr wchar_t kVariable[] = L"ORV_TEST_CASE_ALONE";
    wchar_t value[8];
    if (::GetEnvironmentVariableW(kVariable, value, 8) == 1 && value[0] == L'1')
        return true;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::wstring name = orv::tools::Wide(std::string(info->test_suite_name()) + "." + info->name());
    wchar_t self[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
    ::SetEnvironmentVariableW(kVariable, L"1");
    const auto run = StartProgramAt(std::wstring(self, n), {L"--gtest_filter=" + name}, true)->Finish();
    ::SetEnvironmentVariableW(kVariable, nullptr);
    EXPECT_EQ(0, run.exitCode) << "the case in a process of its own:\n" << run.out;
    EXPECT_NE(std::string::npos, run.out.find("[  PASSED  ] 1 test")) << run.out;
    return false;
}

} // namespace orv::test
