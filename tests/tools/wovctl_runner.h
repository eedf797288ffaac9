// Runs wovctl.exe (beside the test executable) as a child process and
// collects its exit code and standard output.
#pragma once

#include <windows.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "support/platform.h"
#include "support/test_files.h"

namespace orv::test {

struct WovctlRun
{
    int exitCode = -1;
    std::string out;
    std::string err; // standard error (the progress line, messages)
    nlohmann::ordered_json json; // parsed standard output when it is JSON, else null
};

// A child process started and not yet waited for. Finish waits for it to end
// and collects its output; the destructor of an unfinished one does the same.
class RunningProgram
{
public:
    RunningProgram() = default;
    RunningProgram(const RunningProgram&) = delete;
    RunningProgram& operator=(const RunningProgram&) = delete;
    ~RunningProgram() { Finish(); }

    bool started() const { return m_process != nullptr; }
    WovctlRun Finish();

private:
    friend std::unique_ptr<RunningProgram> StartProgram(const std::wstring&, const std::vector<std::wstring>&, bool);
    friend std::unique_ptr<RunningProgram> StartProgramAt(const std::wstring&, const std::vector<std::wstring>&, bool);
    void* m_process = nullptr;
    void* m_output = nullptr;
    void* m_error = nullptr; // a temporary file the child writes its standard error into
};

// Starts a program by its full path (StartProgramAt), or beside the test
// executable; its standard output goes to a
// pipe, its standard error into a file that Finish reads into `err` (as a
// user who redirects it would see it), or with withErrors into the same pipe.
std::unique_ptr<RunningProgram> StartProgram(const std::wstring& exe, const std::vector<std::wstring>& args,
                                             bool withErrors = false);
std::unique_ptr<RunningProgram> StartProgramAt(const std::wstring& path, const std::vector<std::wstring>& args,
                                               bool withErrors = false);

WovctlRun RunWovctl(const std::vector<std::wstring>& args);
// The same for another program beside the test executable.
WovctlRun RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args);
// The same with its standard error in `out` too, after or among its output.
WovctlRun RunProgramWithErrors(const std::wstring& exe, const std::vector<std::wstring>& args);

// A file name in a fresh temporary folder of this process, which goes with
// everything in it when the process ends.
std::wstring TempPath(const std::wstring& name);

// A copy of a shipped machine description (sim/machines) in the temporary
// folder, with its speech named by full path and the keyword adapter's state
// kept in a file of that folder: what the cases change of it goes with the
// folder, and programs that run at the same time keep theirs apart.
std::wstring TempMachine(const char* name);

// wovctl.exe with OrvWovApi.dll and the virtual codec copied into a folder of
// its own in the temporary folder, for the cases that place the capture
// library beside the application: the test programs' folder stays as it is.
// Returns the folder, with its final backslash.
std::wstring AppFolder();
// wovctl.exe of AppFolder().
WovctlRun RunAppWovctl(const std::vector<std::wstring>& args);
std::unique_ptr<RunningProgram> StartAppWovctl(const std::vector<std::wstring>& args);

// Whether a registry key exists.
bool RegistryKeyExists(HKEY root, const wchar_t* path);

// Cases whose process must be fresh (a process settles the virtual codec's
// default machine once, at its first use) run again in a process of this
// program of their own: RunCaseAlone returns true in that process, where the
// case goes on; elsewhere it starts it, fails here with its output if it
// failed there, and returns false (the case then ends).
bool RunCaseAlone();

} // namespace orv::test
