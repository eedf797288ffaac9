// The run as a JUnit XML file, as CI systems read it: one testsuite per
// program, one testcase per case, with each failure's and skip's text.
#pragma once

#include <string>
#include <vector>

#include "gtest_stream.h"

namespace orv::runner {

struct SuiteReport
{
    std::string name;   // the program
    double seconds = 0;
    std::vector<CaseResult> cases;
    std::string output; // what the program printed outside its cases
};

struct RunReport
{
    std::string name;
    std::vector<std::pair<std::string, std::string>> properties; // seed, system, ...
    std::vector<SuiteReport> suites;
};

std::string XmlEscape(const std::string& text);
std::string JUnitXml(const RunReport& report);

} // namespace orv::runner
