#include "gtest_stream.h"

#include <cstdlib>

#include "text.h"

namespace orv::runner {
namespace {

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool StartsWith(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

bool EndsWith(std::string_view s, std::string_view suffix)
{
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// The case's name after a status tag, without the " (12 ms)" or ", where
// GetParam() = ..." that GoogleTest adds; and its time.
std::string_view NameAfter(std::string_view rest, double* seconds)
{
    *seconds = 0;
    size_t end = rest.find(", where ");
    const size_t time = rest.rfind(" (");
    if (time != std::string_view::npos && EndsWith(rest, " ms)")) {
        *seconds = std::strtod(std::string(rest.substr(time + 2)).c_str(), nullptr) / 1000.0;
        if (end == std::string_view::npos || time < end)
            end = time;
    }
    return Trim(rest.substr(0, end));
}

} // namespace

std::vector<std::string> ParseCaseList(std::string_view listing)
{
    std::vector<std::string> cases;
    std::string suite;
    for (const std::string& raw : SplitLines(listing)) {
        std::string_view line(raw);
        // A comment names the type or value parameter of a case.
        if (const size_t comment = line.find("  #"); comment != std::string_view::npos)
            line = line.substr(0, comment);
        if (Trim(line).empty())
            continue;
        if (line.front() != ' ') {
            line = Trim(line);
            // Lines that name no suite ("Running main() from ...") end
            // without the dot of a suite.
            suite = EndsWith(line, ".") ? std::string(line) : std::string();
            continue;
        }
        if (!suite.empty())
            cases.push_back(suite + std::string(Trim(line)));
    }
    return cases;
}

std::string SkipReason(std::string_view output)
{
    std::string reason;
    bool collecting = false;
    for (const std::string& raw : SplitLines(output)) {
        const std::string_view line = Trim(raw);
        if (EndsWith(line, ": Skipped") || line == "Skipped") {
            collecting = true;
            reason.clear();
            continue;
        }
        if (!collecting)
            continue;
        if (line.empty()) {
            // The message ends at the empty line after it.
            if (!reason.empty())
                collecting = false;
            continue;
        }
        if (!reason.empty())
            reason += ' ';
        reason += line;
    }
    return reason;
}

std::string FailureSummary(std::string_view output)
{
    const std::vector<std::string> lines = SplitLines(output);
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string_view line = Trim(lines[i]);
        if (!EndsWith(line, ": Failure"))
            continue;
        std::string summary(line.substr(0, line.rfind(": ")));
        for (size_t k = i + 1; k < lines.size(); ++k) {
            const std::string_view next = Trim(lines[k]);
            // ADD_FAILURE and FAIL put "Failed" before the message.
            if (!next.empty() && !(next == "Failed" && k + 1 < lines.size())) {
                summary += ": ";
                summary += next;
                break;
            }
        }
        return summary;
    }
    return {};
}

bool ResultParser::Line(std::string_view line)
{
    static constexpr std::string_view kRun = "[ RUN      ] ";
    static constexpr std::string_view kEnds[] = {"[       OK ] ", "[  FAILED  ] ", "[  SKIPPED ] "};
    static constexpr Outcome kOutcomes[] = {Outcome::Passed, Outcome::Failed, Outcome::Skipped};
    if (StartsWith(line, kRun)) {
        // A case that began and never ended was cut off (the program cannot
        // begin another otherwise): the caller sees it as running no more.
        if (!m_running.empty())
            m_finished.push_back({m_running, Outcome::Failed, 0, m_output + "(the case did not end)\n"});
        double ignored = 0;
        m_running = std::string(NameAfter(line.substr(kRun.size()), &ignored));
        m_output.clear();
        return true;
    }
    if (!m_running.empty()) {
        for (size_t i = 0; i < 3; ++i) {
            if (!StartsWith(line, kEnds[i]))
                continue;
            double seconds = 0;
            if (NameAfter(line.substr(kEnds[i].size()), &seconds) != m_running)
                continue;
            m_finished.push_back({m_running, kOutcomes[i], seconds, m_output});
            m_running.clear();
            m_output.clear();
            return true;
        }
        m_output.append(line);
        m_output += '\n';
        return false;
    }
    m_programOutput.append(line);
    m_programOutput += '\n';
    return false;
}

} // namespace orv::runner
