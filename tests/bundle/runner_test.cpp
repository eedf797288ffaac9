// orv-test run as a user runs it, over a bundle of its own made of a fake test
// program whose cases pass, fail, skip, end the process, hang and leave
// things behind as each case asks: what it prints, its exit code, its JUnit
// file, and what it finds left behind and removes.
#include <windows.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "tools/wovctl_runner.h"
#include "wov_client.h"

namespace {

using orv::test::TempPath;
using orv::tools::Utf8;

std::wstring RunnerProgram()
{
    // Beside the test programs in the build; at the top of the bundle.
    const std::wstring beside = orv::test::BesideTestProgram(L"orv-test.exe");
    // Falls back to the parent folder without checking it; if the program is not there either, the
    // copy in SetUp fails the test.
    return ::GetFileAttributesW(beside.c_str()) != INVALID_FILE_ATTRIBUTES ? beside
                                                                            : orv::test::BesideTestProgram(L"..\\orv-test.exe");
}

std::string Read(const std::wstring& path)
{
    // Binary mode keeps carriage returns as they are. A file that cannot be opened reads as an
    // empty string, which the callers' expectations then report.
    std::ifstream in(path.c_str(), std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The last line that is not empty, without its carriage return: "a\r\nb\r\n\r\n" gives "b". The
// runner's totals are read this way, so nothing may be printed after them.
std::string LastLine(const std::string& text)
{
    std::string last, line;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (!line.empty())
            last = line;
    }
    return last;
}

bool KeyExists(const wchar_t* path)
{
    return orv::test::RegistryKeyExists(HKEY_CURRENT_USER, path);
}

// SetUp builds the bundle with one program and a limit of 20 seconds; a test that needs another
// list calls Manifest again before Run. Run may be called several times in a test: the bundle
// stays the same and the record grows by a line for each run of the recording case.
class Runner : public ::testing::Test
{
protected:
    // A bundle in a folder whose name has a space and a letter beyond ASCII,
    // as a user may unpack it: the runner, its list, and the fake program
    // under the names the list gives.
    void SetUp() override
    {
        // Static because googletest makes a new fixture object for each test; the number keeps the
        // folders and record files of different tests apart.
        static int serial = 0;
        m_bundle = TempPath(L"bundle \u00e9 " + std::to_wstring(++serial) + L"\\");
        ASSERT_TRUE(::CreateDirectoryW(m_bundle.c_str(), nullptr));
        ASSERT_TRUE(::CreateDirectoryW((m_bundle + L"bin").c_str(), nullptr));
        ASSERT_TRUE(::CopyFileW(RunnerProgram().c_str(), (m_bundle + L"orv-test.exe").c_str(), FALSE));
        m_record = TempPath(L"record-" + std::to_wstring(serial) + L".txt");
        Manifest(R"({"name": "fake_cases", "timeout": 20})");
    }
    void TearDown() override
    {
        // The programs started inherit this process's environment, so a variable left set would
        // steer the next test. Run sets two of these itself, but not ORV_FAKE_SKIP_ALL.
        for (const char* name : {"ORV_FAKE_CASES", "ORV_FAKE_SKIP_ALL", "ORV_FAKE_RECORD"})
            ::SetEnvironmentVariableA(name, nullptr);
    }

    // The list of programs, each entry copied from the fake program.
    void Manifest(const std::string& entries)
    {
        const std::string text = R"({"version": "test", "folders": ["bin"], "programs": [)" + entries + "]}";
        std::ofstream((m_bundle + L"orv-test.json").c_str(), std::ios::binary) << text;
        // Matches the "name" fields and nothing else in the list, so two entries give two copies
        // of the same program under different names. The copies overwrite earlier ones, which
        // allows a second call in the same test.
        static const std::regex name(R"re("name": "([^"]+)")re");
        for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it)
            ASSERT_TRUE(::CopyFileW((orv::test::TestProgramFolder() + L"runner_fake_cases.exe").c_str(),
                                    (m_bundle + L"bin\\" + orv::tools::Wide((*it)[1]) + L".exe").c_str(), FALSE));
    }

    orv::test::WovctlRun Run(const char* cases, std::vector<std::wstring> args = {})
    {
        ::SetEnvironmentVariableA("ORV_FAKE_CASES", cases);
        ::SetEnvironmentVariableW(L"ORV_FAKE_RECORD", m_record.c_str());
        // Added after the test's own arguments, so the results of each run go into the bundle and
        // a later run's can replace them.
        args.insert(args.end(), {L"--xml", m_bundle + L"results.xml"});
        return orv::test::StartProgramAt(m_bundle + L"orv-test.exe", args, true)->Finish();
    }

    // Ends with a backslash, so file names are appended to it directly.
    std::wstring m_bundle;
    std::wstring m_record;
};

TEST_F(Runner, PrintsAFailedCaseASkippedOneWithItsReasonAndTheCountsLast)
{
    const auto run = Run("fail");
    EXPECT_EQ(1, run.exitCode) << run.out;
    // The wildcards leave room for the source folder and line number, which depend on the build.
    EXPECT_TRUE(std::regex_search(run.out, std::regex(R"(FAILED  fake_cases\.Fake\.Fails: .*runner_fake_cases\.cpp.*: the )"
                                                       R"(failure the runner must name)")))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find("SKIPPED fake_cases.Fake.SkipsWithAReason: a reason the runner must print"))
        << run.out;
    // Of the eight cases, Fails fails and SkipsWithAReason skips, which leaves six.
    EXPECT_EQ("6 passed, 1 failed, 1 skipped", LastLine(run.out)) << run.out;
}

TEST_F(Runner, ExitsZeroWhenNothingFailed)
{
    const auto run = Run("");
    // A skipped case alone does not make the exit code nonzero.
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_EQ("7 passed, 0 failed, 1 skipped", LastLine(run.out)) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("FAILED")) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("nothing is left behind")) << run.out;
}

// The totals still add up to eight: cases finished before the crash are not counted twice, and
// those after it are run in a further process. Exit code 3 is the one the case passes to
// TerminateProcess.
TEST_F(Runner, ACaseThatEndsTheProcessFailsAndTheOthersStillRun)
{
    const auto run = Run("crash");
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("FAILED  fake_cases.Fake.EndsTheProcess: the program ended during the case, with exit code 3"))
        << run.out;
    EXPECT_EQ("6 passed, 1 failed, 1 skipped", LastLine(run.out)) << run.out;
}

TEST_F(Runner, ACaseThatOutlivesItsTimeLimitIsEndedAndTheOthersStillRun)
{
    // A limit of 2 seconds replaces the 20 from SetUp, so the test does not have to wait that long
    // for the hanging case.
    Manifest(R"({"name": "fake_cases", "timeout": 2})");
    const auto run = Run("hang");
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("FAILED  fake_cases.Fake.Hangs: timed out: the case ran longer than 2 s and was ended"))
        << run.out;
    EXPECT_EQ("6 passed, 1 failed, 1 skipped", LastLine(run.out)) << run.out;
}

TEST_F(Runner, AProgramThatFailsOutsideItsCasesFailsTheRun)
{
    // The process exits from the environment's TearDown, when its cases already have their
    // results. The failure is therefore an entry of its own, and the totals add up to nine: the
    // eight cases and "(the program)".
    const auto run = Run("exit");
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("FAILED  fake_cases.(the program): the program exited with code 5 "
                                              "although none of its cases failed"))
        << run.out;
    EXPECT_EQ("7 passed, 1 failed, 1 skipped", LastLine(run.out)) << run.out;
}

TEST_F(Runner, AProgramThatCannotBeListedFailsTheRunAndTheOthersRun)
{
    Manifest(R"({"name": "fake_cases", "timeout": 20})");
    // Written by hand because Manifest would copy a program for each name, and not_there must have
    // no file in bin. The stream is a temporary, closed at the end of the statement, so the list
    // is complete before the runner starts.
    std::ofstream((m_bundle + L"orv-test.json").c_str(), std::ios::binary)
        << R"({"version": "test", "programs": [{"name": "fake_cases"}, {"name": "not_there"}]})";
    const auto run = Run("");
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("FAILED  not_there.(the program): CreateProcess failed")) << run.out;
    // The seven passes and the skip come from fake_cases; the one failure stands for the program
    // that could not be started.
    EXPECT_EQ("7 passed, 1 failed, 1 skipped", LastLine(run.out)) << run.out;
}

// The skip comes from the environment's SetUp, before any case body runs, yet the runner must
// report the reason for each case. All eight count as skipped, including the one that would skip
// by itself, and the exit code stays 0.
TEST_F(Runner, CasesAnEnvironmentSkippedAreSkippedWithItsReason)
{
    ::SetEnvironmentVariableA("ORV_FAKE_SKIP_ALL", "1");
    const auto run = Run("");
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos,
              run.out.find("SKIPPED fake_cases.Fake.Passes: the environment's reason for skipping everything"))
        << run.out;
    EXPECT_EQ("0 passed, 0 failed, 8 skipped", LastLine(run.out)) << run.out;
}

TEST_F(Runner, ShufflesWithThePrintedSeedOrNotAtAll)
{
    // The three runs append to one record, and their order here fixes the indexes used below: a
    // given seed, no shuffling, and a seed the runner chose.
    auto run = Run("", {L"--seed", L"4242"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("seed 4242 (--seed 4242 repeats this order")) << run.out;
    run = Run("", {L"--no-shuffle"});
    EXPECT_EQ(0, run.exitCode) << run.out;
    run = Run("");
    const std::string record = Read(m_record);
    static const std::regex line(R"re(shuffle=(\d) seed=(\d+) temp=([^\n]*) folder=([^\n]*))re");
    // Each match holds iterators into record, so record must outlive this vector and stay
    // unchanged.
    std::vector<std::smatch> lines;
    for (std::sregex_iterator it(record.begin(), record.end(), line), end; it != end; ++it)
        lines.push_back(*it);
    // Three lines, no more: listing the cases does not run them and so leaves no trace in the
    // record.
    ASSERT_EQ(3u, lines.size()) << record;
    EXPECT_EQ("1", lines[0][1].str());
    EXPECT_EQ("4242", lines[0][2].str());
    EXPECT_EQ("0", lines[1][1].str());
    EXPECT_EQ("1", lines[2][1].str());
    std::smatch printed;
    // Here run holds the output of the third run, whose line in the record is lines[2].
    ASSERT_TRUE(std::regex_search(run.out, printed, std::regex(R"(seed (\d+) )")));
    EXPECT_EQ(printed[1].str(), lines[2][2].str()) << "the seed printed is the one the program got";
}

TEST_F(Runner, EachProgramRunsInATemporaryFolderOfItsOwnThatGoesAfterIt)
{
    const auto run = Run("");
    EXPECT_EQ(0, run.exitCode) << run.out;
    std::smatch m;
    const std::string record = Read(m_record);
    // The dot does not match line endings, so the second group stops before the carriage return
    // that a file written in text mode has there. The first group keeps the final backslash of the
    // temporary folder.
    ASSERT_TRUE(std::regex_search(record, m, std::regex(R"(temp=(.*\\orv-test-\d+\\fake_cases\\) folder=(.*))")))
        << record;
    // GetCurrentDirectoryW gives the folder without a final backslash, while m_bundle has one.
    EXPECT_EQ(Utf8(m_bundle.c_str()), m[2].str() + "\\") << "its current folder is the bundle's";
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, ::GetFileAttributesW(orv::tools::Wide(m[1].str()).c_str()))
        << "gone after the run";
    EXPECT_NE(std::string::npos, run.out.find("the programs' own temporary folders")) << run.out;
}

TEST_F(Runner, WhatTheRunLeftIsNamedRemovedAndFailsTheRun)
{
    // If the key were there already, the run would not have made it and there would be nothing to
    // report.
    ASSERT_FALSE(KeyExists(L"Software\\Orvane\\RunnerTest"));
    // The topmost key the run made is the one named and removed.
    const bool vendorKey = KeyExists(L"Software\\Orvane");
    // Without Software\Orvane beforehand, creating RunnerTest makes both levels and the report
    // names Orvane. With it, RunnerTest is the one new key.
    const std::string made = vendorKey ? "HKEY_CURRENT_USER\\Software\\Orvane\\RunnerTest" : "HKEY_CURRENT_USER\\Software\\Orvane";
    const auto run = Run("file,key");
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("left in its temporary folder (removed by the runner): leftover.txt"))
        << run.out;
    EXPECT_NE(std::string::npos, run.out.find(made + ": made by the run (undone by the runner)")) << run.out;
    EXPECT_FALSE(KeyExists(L"Software\\Orvane\\RunnerTest"));
    // The parent key must be as it was before: kept if it existed, gone if the run made it.
    EXPECT_EQ(vendorKey, KeyExists(L"Software\\Orvane"));
    // Where it looked, by name.
    for (const char* place : {"looked for what the run left behind in:", "HKEY_CURRENT_USER\\Software\\Orvane",
                              "HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{BCDE0395-E52F-467C-8E3D-C4579291692E}",
                              "HKEY_CURRENT_USER\\Software\\Classes\\CLSID\\{3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}"})
        EXPECT_NE(std::string::npos, run.out.find(place)) << place << "\n" << run.out;
    // None of the program's cases fails here, so the failure is reported under a suite of its own.
    EXPECT_NE(std::string::npos, run.out.find("FAILED  leftovers.NothingIsLeftBehind")) << run.out;
}

TEST_F(Runner, ValuesTheRunChangedOrRemovedArePutBack)
{
    // Remembered before the key below is created, since creating RunnerKept may make its parent
    // too, and the end of the test removes the parent just in that case.
    const bool vendorKey = KeyExists(L"Software\\Orvane");
    HKEY key = nullptr;
    // Made before the run, so the key and its two values belong to the state the runner has to
    // restore. One value is overwritten by the fake program and the other deleted, and they differ
    // in type, which covers both kinds of change.
    ASSERT_EQ(ERROR_SUCCESS, ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Orvane\\RunnerKept", 0, nullptr, 0,
                                               KEY_ALL_ACCESS, nullptr, &key, nullptr));
    const wchar_t before[] = L"before";
    const DWORD number = 7;
    // The size of a string value is in bytes and includes the terminator, which sizeof of the
    // array gives.
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key, L"value", 0, REG_SZ, reinterpret_cast<const BYTE*>(before),
                                              sizeof(before)));
    ASSERT_EQ(ERROR_SUCCESS, ::RegSetValueExW(key, L"gone", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number),
                                              sizeof(number)));
    const auto run = Run("change");
    EXPECT_EQ(1, run.exitCode) << run.out;
    for (const char* said : {"RunnerKept value \"value\": changed by the run (undone by the runner)",
                             "RunnerKept value \"gone\": removed by the run (undone by the runner)"})
        EXPECT_NE(std::string::npos, run.out.find(said)) << said << "\n" << run.out;
    wchar_t value[32] = {};
    DWORD size = sizeof(value);
    EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(key, nullptr, L"value", RRF_RT_REG_SZ, nullptr, value, &size));
    EXPECT_STREQ(before, value);
    DWORD got = 0;
    // The call above stored the string's size here, so it is set again for the DWORD. The type
    // flags make each read fail if a value came back with another type.
    size = sizeof(got);
    EXPECT_EQ(ERROR_SUCCESS, ::RegGetValueW(key, nullptr, L"gone", RRF_RT_REG_DWORD, nullptr, &got, &size));
    EXPECT_EQ(number, got);
    ::RegCloseKey(key);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\Orvane\\RunnerKept");
    if (!vendorKey)
        ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\Orvane");
}

TEST_F(Runner, PatternsChooseProgramsAndCases)
{
    // Both names are copies of the same program, so the totals show which were chosen: eight for
    // one program, sixteen for both.
    Manifest(R"({"name": "fake_cases", "timeout": 20}, {"name": "fake_other", "timeout": 20})");
    // A bare program name selects all of its cases.
    auto run = Run("fail", {L"fake_other"});
    EXPECT_EQ(1, run.exitCode) << run.out;
    EXPECT_EQ("6 passed, 1 failed, 1 skipped", LastLine(run.out)) << run.out;
    EXPECT_EQ(std::string::npos, run.out.find("fake_cases.Fake")) << run.out;
    // A colon separates patterns. Both match in either program, and --exclude then drops
    // fake_other, leaving one pass and one failure from fake_cases.
    run = Run("fail", {L"*.Fake.Passes:*.Fake.Fails", L"--exclude", L"fake_other"});
    EXPECT_EQ("1 passed, 1 failed, 0 skipped", LastLine(run.out)) << run.out;
    // A pattern that starts with a minus excludes, with the same outcome as --exclude above.
    run = Run("fail", {L"*.Fake.Passes:*.Fake.Fails:-fake_other"});
    EXPECT_EQ("1 passed, 1 failed, 0 skipped", LastLine(run.out)) << run.out;
    run = Run("", {L"no_such_program"});
    // Choosing nothing gives 2, distinct from the 1 of a run with failures, so a mistyped name
    // does not pass for success.
    EXPECT_EQ(2, run.exitCode) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("no case matches")) << run.out;
}

TEST_F(Runner, StressProgramsRunOnlyWhenAskedFor)
{
    // The label alone keeps fake_long out of a plain run; it is otherwise the same program, so
    // each copy that runs adds seven passes and one skip.
    Manifest(R"({"name": "fake_cases", "timeout": 20}, {"name": "fake_long", "timeout": 20, "labels": ["stress"]})");
    auto run = Run("");
    EXPECT_EQ("7 passed, 0 failed, 1 skipped", LastLine(run.out)) << run.out;
    EXPECT_NE(std::string::npos, run.out.find("1 stress program not run (--stress, or its name, runs them)"))
        << run.out;
    run = Run("", {L"--stress"});
    // Both programs run: 2 x 7 passed and 2 x 1 skipped.
    EXPECT_EQ("14 passed, 0 failed, 2 skipped", LastLine(run.out)) << run.out;
    run = Run("", {L"fake_long"});
    EXPECT_EQ("7 passed, 0 failed, 1 skipped", LastLine(run.out)) << "named, it runs: " << run.out;
    EXPECT_NE(std::string::npos, run.out.find("fake_long: 7 passed")) << run.out;
}

TEST_F(Runner, WritesTheResultsAsJUnitXml)
{
    const auto run = Run("fail");
    const std::string xml = Read(m_bundle + L"results.xml");
    // Position 0, not merely found: an XML declaration must be the very first thing in the file.
    EXPECT_EQ(0u, xml.find("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << xml;
    // The tests attribute counts all eight cases, the failed and the skipped one included.
    EXPECT_NE(std::string::npos, xml.find("<testsuite name=\"fake_cases\" tests=\"8\" failures=\"1\" errors=\"0\" "
                                          "skipped=\"1\""))
        << xml;
    EXPECT_NE(std::string::npos, xml.find("<testcase classname=\"fake_cases.Fake\" name=\"Fails\"")) << xml;
    // [^"]* cannot cross a quote, so the place of the failure and its text must lie within one
    // message attribute.
    EXPECT_TRUE(std::regex_search(xml, std::regex(R"(<failure message="[^"]*: the failure the runner must name">)")))
        << xml;
    EXPECT_NE(std::string::npos, xml.find("<skipped message=\"a reason the runner must print\"/>")) << xml;
    // This suite is written even though the run asked for nothing to be left behind.
    EXPECT_NE(std::string::npos, xml.find("<testsuite name=\"leftovers\"")) << xml;
    EXPECT_NE(std::string::npos, run.out.find("results: " + Utf8((m_bundle + L"results.xml").c_str()))) << run.out;
}

} // namespace
