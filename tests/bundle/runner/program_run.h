// One test program run whole: its cases listed, then run in one process with
// the selected cases, each within the program's time limit. A case that ends
// the process (a crash) or outlives its time is failed, and the program runs
// on from the cases still to run. Each process has a temporary folder of its
// own (TEMP and TMP), which must be empty when it ends; its current folder is
// the bundle's, where anything it writes there is found afterwards.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "gtest_stream.h"
#include "manifest.h"

namespace orv::runner {

struct RunSettings
{
    std::wstring bundleFolder; // the programs' current folder, with its final backslash
    std::wstring binFolder;    // the programs' folder, with its final backslash
    std::wstring tempFolder;   // the run's own temporary folder, with its final backslash
    bool shuffle = true;
    unsigned seed = 0;
    unsigned listTimeoutSeconds = 60;
};

// The name a program-level failure carries among the cases.
inline constexpr char kProgramCase[] = "(the program)";

struct ProgramResult
{
    ProgramInfo info;
    std::vector<CaseResult> cases; // every selected case, and program-level failures
    std::string output;            // what it printed outside its cases, every run of it
    std::vector<std::string> commandLines;
    double seconds = 0;
};

// The program's cases ("Suite.Case"), or false with *error.
bool ListCases(const ProgramInfo& program, const RunSettings& settings, std::vector<std::string>* cases,
               std::string* error);

// Runs the selected cases (all listed ones when `everything`).
ProgramResult RunProgram(const ProgramInfo& program, const std::vector<std::string>& selected, bool everything,
                         const RunSettings& settings);

// Deletes a folder with everything in it; the paths of what was in it, relative
// to it, into *found (when given).
void RemoveTree(const std::wstring& folder, std::vector<std::wstring>* found = nullptr,
                const std::wstring& prefix = {});

} // namespace orv::runner
