// The runner's pieces: reading GoogleTest's listing and output, the filter,
// and the JUnit file.
#include <gtest/gtest.h>

#include "filter.h"
#include "gtest_stream.h"
#include "junit.h"
#include "text.h"

using namespace orv::runner;

TEST(CaseList, NamesEveryCaseOfEverySuiteAndDropsTheComments)
{
    const char* listing = "Running main() from gtest_main.cc\r\n"
                          "Detection.\r\n"
                          "  ArmsTheDetector\r\n"
                          "  FindsTheEndpoint\r\n"
                          "Typed/0.  # TypeParam = int\r\n"
                          "  Works\r\n"
                          "Values/Param.\r\n"
                          "  Case/0  # GetParam() = 1\r\n";
    EXPECT_EQ((std::vector<std::string>{"Detection.ArmsTheDetector", "Detection.FindsTheEndpoint", "Typed/0.Works",
                                        "Values/Param.Case/0"}),
              ParseCaseList(listing));
}

TEST(Results, EachCaseEndsWithItsOutcomeItsTimeAndWhatItPrinted)
{
    ResultParser p;
    for (const char* line : {"[==========] Running 3 tests from 1 test suite.", "[ RUN      ] S.A",
                             "[       OK ] S.A (12 ms)", "[ RUN      ] S.B", "x.cpp:3: Failure", "Expected: 1",
                             "[  FAILED  ] S.B (1500 ms)", "[ RUN      ] S.C", "x.cpp:9: Skipped", "why not", "",
                             "[  SKIPPED ] S.C (0 ms)", "[  FAILED  ] S.B", "[ RUN      ] S.D"})
        p.Line(line);
    const auto& done = p.finished();
    ASSERT_EQ(3u, done.size());
    EXPECT_EQ("S.A", done[0].name);
    EXPECT_EQ(Outcome::Passed, done[0].outcome);
    EXPECT_DOUBLE_EQ(0.012, done[0].seconds);
    EXPECT_EQ(Outcome::Failed, done[1].outcome);
    EXPECT_EQ("x.cpp:3: Failure\nExpected: 1\n", done[1].output);
    EXPECT_EQ("x.cpp:3: Expected: 1", FailureSummary(done[1].output));
    EXPECT_EQ(Outcome::Skipped, done[2].outcome);
    EXPECT_EQ("why not", SkipReason(done[2].output));
    EXPECT_EQ("S.D", p.running()) << "the summary's list of failures is no case's end";
    EXPECT_NE(std::string::npos, p.programOutput().find("Running 3 tests")) << p.programOutput();
}

TEST(Results, AFailureOfAddFailureIsSummedUpByItsMessage)
{
    EXPECT_EQ("x.cpp:54: the failure", FailureSummary("x.cpp:54: Failure\nFailed\nthe failure\n"));
    EXPECT_EQ("x.cpp:9: Failed", FailureSummary("x.cpp:9: Failure\nFailed\n"));
    EXPECT_EQ("", FailureSummary("nothing failed here\n"));
}

TEST(Results, AParameterisedCaseEndsUnderItsOwnName)
{
    ResultParser p;
    p.Line("[ RUN      ] P/Q.Case/1");
    EXPECT_TRUE(p.Line("[  FAILED  ] P/Q.Case/1, where GetParam() = 4 (3 ms)"));
    ASSERT_EQ(1u, p.finished().size());
    EXPECT_EQ("P/Q.Case/1", p.finished()[0].name);
    EXPECT_EQ(Outcome::Failed, p.finished()[0].outcome);
}

TEST(Results, ASkipWithoutAMessageHasNoReasonAndAMessageOfSeveralLinesIsOneLine)
{
    EXPECT_EQ("", SkipReason("x.cpp:1: Skipped\n\n"));
    EXPECT_EQ("needs an elevated run: HKLM", SkipReason("x.cpp:1: Skipped\nneeds an elevated run:\nHKLM\n\nmore\n"));
    EXPECT_EQ("", SkipReason("no skip here\n"));
}

TEST(Filter, TakesProgramsCasesAndExclusions)
{
    struct Row
    {
        std::vector<std::string> patterns;
        const char* program;
        const char* testCase;
        bool taken;
    };
    const Row rows[] = {
        {{}, "detection_com_test", "Detection.Arms", true},
        {{"detection_*"}, "detection_com_test", "Detection.Arms", true},
        {{"detection_*"}, "stream_unit_test", "Stream.Reads", false},
        {{"*.Detection.Arms"}, "detection_com_test", "Detection.Arms", true},
        {{"*.Detection.Arm"}, "detection_com_test", "Detection.Arms", false},
        {{"detection_com_test.Detection.A?ms"}, "detection_com_test", "Detection.Arms", true},
        {{"-*Sweep*"}, "reliability_fault_sweep_test", "Sweep.All", false},
        {{"-*Sweep*"}, "detection_com_test", "Detection.Arms", true},
        {{"stream_*:detection_*", "-*.Slow*"}, "detection_com_test", "Detection.SlowOne", false},
        {{"stream_*:detection_*", "-*.Slow*"}, "detection_com_test", "Detection.Fast", true},
        {{"settings_recording_from-program-files_test"}, "settings_recording_from-program-files_test", "R.X", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.program) + "." + r.testCase);
        EXPECT_EQ(r.taken, Filter(r.patterns).Takes(r.program, r.testCase));
    }
    EXPECT_TRUE(Filter({"reliability_*"}).NamesProgram("reliability_soak_test"));
    EXPECT_FALSE(Filter({"*.Soak.*"}).NamesProgram("reliability_soak_test")) << "a case pattern names no program";
    EXPECT_FALSE(Filter().NamesProgram("reliability_soak_test"));
    EXPECT_TRUE(GlobMatch("a*b*c", "aXXbYYc"));
    EXPECT_FALSE(GlobMatch("a*b*c", "aXXbYY"));
    EXPECT_TRUE(GlobMatch("*", ""));
}

TEST(JUnit, EveryOutcomeWithItsTextEscapedAndValidUtf8)
{
    RunReport r;
    r.name = "bundle";
    r.properties = {{"seed", "42"}};
    SuiteReport s{"prog", 1.5, {}, "set-up said <this> & \x01that\n"};
    s.cases.push_back({"S.Ok", Outcome::Passed, 0.25, "", ""});
    s.cases.push_back({"S.Bad", Outcome::Failed, 1, "x.cpp:3: Failure\n\"a\" < 'b'\n", "x.cpp:3: \"a\" < 'b'"});
    s.cases.push_back({"S.Later", Outcome::Skipped, 0, "", "needs \xC3\xA9levation \xFF"});
    r.suites.push_back(s);
    const std::string x = JUnitXml(r);
    EXPECT_NE(std::string::npos, x.find("<testsuites name=\"bundle\" tests=\"3\" failures=\"1\" errors=\"0\" skipped=\"1\""))
        << x;
    EXPECT_NE(std::string::npos, x.find("<testcase classname=\"prog.S\" name=\"Ok\" time=\"0.250\"/>")) << x;
    EXPECT_NE(std::string::npos, x.find("<failure message=\"x.cpp:3: &quot;a&quot; &lt; &apos;b&apos;\">")) << x;
    EXPECT_NE(std::string::npos, x.find("<skipped message=\"needs \xC3\xA9levation \xEF\xBF\xBD\"/>")) << x;
    EXPECT_NE(std::string::npos, x.find("<property name=\"seed\" value=\"42\"/>")) << x;
    EXPECT_NE(std::string::npos, x.find("set-up said &lt;this&gt; &amp; \xEF\xBF\xBDthat")) << x;
    EXPECT_EQ(std::string::npos, x.find('\x01'));
}

TEST(Text, CleanUtf8KeepsTextAndReplacesWhatIsNone)
{
    EXPECT_EQ("a\xC3\xA9z", CleanUtf8("a\xC3\xA9z"));
    EXPECT_EQ("\xEF\xBF\xBD" "a", CleanUtf8("\xC3" "a"));
    EXPECT_EQ("\xEF\xBF\xBD\xEF\xBF\xBD", CleanUtf8("\xC0\x80"));
    EXPECT_EQ("\xF0\x9F\x98\x80", CleanUtf8("\xF0\x9F\x98\x80"));
}
