// Runs wovctl.exe (beside the test executable) as a child process and
// collects its exit code and standard output.
#pragma once

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace orv::test {

struct WovctlRun
{
    int exitCode = -1;
    std::string out;
    nlohmann::ordered_json json; // parsed standard output when it is JSON, else null
};

WovctlRun RunWovctl(const std::vector<std::wstring>& args);
// The same for another program beside the test executable.
WovctlRun RunProgram(const std::wstring& exe, const std::vector<std::wstring>& args);

// The Windows path of a Linux path of the build machine (drive Z:).
std::wstring WindowsPath(const std::string& linuxPath);

// A file name in a fresh temporary folder of this process.
std::wstring TempPath(const std::wstring& name);

} // namespace orv::test
