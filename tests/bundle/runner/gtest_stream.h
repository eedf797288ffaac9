// What a GoogleTest program says on its standard output: the cases it lists
// (--gtest_list_tests), and, line by line as it runs, where each case begins
// and how it ended, with what it printed in between.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv::runner {

// "Suite.Case" for every case of the listing, in its order.
std::vector<std::string> ParseCaseList(std::string_view listing);

enum class Outcome
{
    Passed,
    Failed,
    Skipped,
};

struct CaseResult
{
    std::string name; // "Suite.Case"
    Outcome outcome = Outcome::Failed;
    double seconds = 0;
    std::string output; // what the case printed, its failures among it
    std::string reason; // why it failed or was skipped, on one line (set by the runner)
};

// Why a case was skipped, from what it printed: the text of GTEST_SKIP's
// message (after the "file(line): Skipped" line), on one line. Empty when it
// gave none.
std::string SkipReason(std::string_view output);

// Where and what a failure was, on one line: the first failure's location
// and the first line of its message ("file:3: Expected equality..."). Empty when the output holds no failure.
std::string FailureSummary(std::string_view output);

class ResultParser
{
public:
    // One line of the program's output, without its line end. True when it
    // began or ended a case.
    bool Line(std::string_view line);

    const std::vector<CaseResult>& finished() const { return m_finished; }
    // The case that began and has not ended, or empty.
    const std::string& running() const { return m_running; }
    const std::string& runningOutput() const { return m_output; }
    // What the program printed outside its cases (set-up, tear-down, summary).
    const std::string& programOutput() const { return m_programOutput; }

private:
    std::vector<CaseResult> m_finished;
    std::string m_running;
    std::string m_output;
    std::string m_programOutput;
};

} // namespace orv::runner
