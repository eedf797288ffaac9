// orv-test: the test bundle's runner. Runs every test program of the bundle
// whole, several at once where they allow it, each case within its time limit
// and in a shuffled order whose seed it prints; prints a line for each case
// that failed or was skipped (with why) and last "N passed, M failed, K
// skipped"; writes a JUnit XML file; and checks that the run left nothing
// behind in the registry and the file system, and says where it looked.
// Exit code 0 when every case passed or was skipped and nothing was left
// behind, 1 otherwise, 2 for a wrong command line or bundle.
#include <windows.h>

#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "filter.h"
#include "junit.h"
#include "leftovers.h"
#include "manifest.h"
#include "program_run.h"
#include "support/elevation.h"
#include "text.h"

using namespace orv::runner;

namespace {

// Carries a run through fixed phases in wmain: parse the command line, read the manifest, snapshot
// the machine, list the programs' cases, filter them, run them, compare the machine with the
// snapshot, write the XML and print the summary. A program is known by its index in `programs`,
// and the vectors for listed cases, list errors, selected cases and results run parallel to it, so
// the worker threads write to separate elements without a lock. Printing and the finished count
// share a mutex. The snapshot comes before the first test program starts, since even listing the
// cases launches the programs.
struct Options
{
    std::vector<std::string> patterns;
    std::vector<std::string> excluded;
    bool stress = false;
    unsigned seed = 0;
    bool noShuffle = false;
    unsigned jobs = 0;
    std::string xml = "orv-test-results.xml";
    std::string manifest;
    bool list = false;
    bool verbose = false;
};

// The result keeps its trailing backslash, so a file name can be appended as it is. When the path
// does not fit, n equals MAX_PATH and p is empty; find_last_of then gives npos, npos + 1 wraps to
// 0, and the result is an empty folder, which makes the manifest name relative to the current
// directory.
std::wstring ProgramFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n < MAX_PATH ? n : 0);
    return p.substr(0, p.find_last_of(L"\\/") + 1);
}

// Resolves against the current directory, and gives the path back unchanged when the call fails or
// the result does not fit. wmain cuts the bundle folder out of the manifest path at its last
// slash, so a bare "my.json" needs its folder put in front here first.
std::wstring FullPath(const std::wstring& path)
{
    wchar_t full[MAX_PATH];
    const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    return n != 0 && n < MAX_PATH ? std::wstring(full, n) : path;
}

std::string SystemText()
{
    std::string text = "Windows";
    using RtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOW*);
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    // RtlGetVersion is looked up at run time and reports the real system version, where the
    // documented version calls answer according to the executable's own compatibility manifest. A
    // result of 0 is success; otherwise the text stays plain "Windows".
    if (auto get = reinterpret_cast<RtlGetVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "RtlGetVersion")))) {
        OSVERSIONINFOW v{sizeof(v)};
        if (get(&v) == 0)
            text += " " + std::to_string(v.dwMajorVersion) + "." + std::to_string(v.dwMinorVersion) + "." +
                    std::to_string(v.dwBuildNumber);
    }
    using WineVersion = const char*(CDECL*)();
    // Wine's ntdll exports this function and the one of Windows does not, so finding it is itself
    // the test for Wine.
    if (auto wine = reinterpret_cast<WineVersion>(reinterpret_cast<void*>(::GetProcAddress(ntdll, "wine_get_version"))))
        text += std::string(" (Wine ") + wine() + ")";
    return text;
}

// The remainder lies between 0 and 99998 and the added 1 moves it to 1 to 99999. That is the range
// --seed accepts, so a seed the run prints can be typed back in. The process id is mixed in so
// that runners started close together tend to get different seeds.
unsigned ChooseSeed()
{
    LARGE_INTEGER now;
    ::QueryPerformanceCounter(&now);
    // GoogleTest takes seeds from 1 to 99999 (0 asks it for one of its own).
    return static_cast<unsigned>((static_cast<unsigned long long>(now.QuadPart) ^ ::GetCurrentProcessId()) % 99999) + 1;
}

struct Counts
{
    size_t passed = 0, failed = 0, skipped = 0;
    // Each comparison adds 0 or 1. Calls add up, which lets wmain gather the total over the
    // programs in one object.
    void Add(const std::vector<CaseResult>& cases)
    {
        for (const auto& c : cases) {
            passed += c.outcome == Outcome::Passed;
            failed += c.outcome == Outcome::Failed;
            skipped += c.outcome == Outcome::Skipped;
        }
    }
    std::string Text() const
    {
        return std::to_string(passed) + " passed, " + std::to_string(failed) + " failed, " + std::to_string(skipped) +
               " skipped";
    }
};

// Returns 0 to go on, -1 when the help was printed and the run should end with exit code 0, and 2
// for a wrong command line.
int Parse(int argc, wchar_t** argv, Options* o)
{
    CLI::App app{"orv-test: runs the OrvWovApi test bundle's programs on the virtual codec, where nothing is "
                 "registered, and checks that the run left nothing behind.\n"
                 "Exit codes: 0 every case passed or was skipped and nothing was left behind, 1 a case failed or "
                 "something was left, 2 a wrong command line or bundle.",
                 "orv-test"};
    // Keeps an argument that begins with a slash from being read as an option.
    app.allow_windows_style_options(false);
    app.add_option("patterns", o->patterns,
                   "the cases to run: PROGRAM or PROGRAM.Suite.Case, with * and ?, several joined by ':' (default: "
                   "all)")
        ->type_name("PATTERN");
    app.add_option("-x,--exclude", o->excluded, "cases not to run, in the same form (may be given again)")
        ->type_name("PATTERN");
    app.add_flag("--stress", o->stress, "run the long stress programs too (a pattern that names one runs it too)");
    app.add_option("--seed", o->seed, "shuffle the cases with this seed, to repeat the order of an earlier run")
        ->check(CLI::Range(1u, 99999u));
    app.add_flag("--no-shuffle", o->noShuffle, "run each program's cases in their order in the program");
    app.add_option("-j,--jobs", o->jobs, "programs to run at once (default: one per processor)")
        ->check(CLI::Range(1u, 256u));
    app.add_option("--xml", o->xml, "the JUnit XML file to write")->capture_default_str();
    app.add_flag("--list", o->list, "list the programs and cases that would run, and run nothing");
    app.add_flag("-v,--verbose", o->verbose, "print a line for every case, not only for the failed and skipped");
    app.add_option("--manifest", o->manifest, "the bundle's list of programs (default: orv-test.json beside "
                                              "orv-test.exe; the programs are in the bin folder beside it)");
    std::vector<std::string> args;
    // CLI11 takes its arguments from the back of the vector, so they are stored last first; in
    // natural order the patterns and option values would be read backwards. argv[0] is left out.
    for (int i = argc - 1; i >= 1; --i)
        args.push_back(Utf8(argv[i]));
    try {
        app.parse(args);
    } catch (const CLI::ParseError& e) {
        std::ostringstream out, err;
        // CLI11 reports a request for help as a parse error too, with code 0. Its text goes
        // through string streams so that it is printed by the runner's own functions.
        const int code = app.exit(e, out, err);
        Print(out.str());
        PrintError(err.str());
        return code == 0 ? -1 : 2;
    }
    // Exclusions join the patterns with a minus in front, so the filter is built from one list: -x
    // Foo becomes "-Foo".
    for (const auto& x : o->excluded)
        o->patterns.push_back("-" + x);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    Options o;
    if (const int parsed = Parse(argc, argv, &o))
        return parsed < 0 ? 0 : 2;

    const std::wstring manifestPath = o.manifest.empty() ? ProgramFolder() + L"orv-test.json" : FullPath(Wide(o.manifest));
    // The bundle is wherever the manifest lies, so --manifest moves the bin folder and the
    // programs' working folder along with it.
    const std::wstring bundle = manifestPath.substr(0, manifestPath.find_last_of(L"\\/") + 1);
    Manifest manifest;
    std::string error;
    if (!ReadManifest(manifestPath, &manifest, &error)) {
        PrintError("orv-test: " + error + "\n");
        return 2;
    }

    RunSettings settings;
    settings.bundleFolder = bundle;
    settings.binFolder = bundle + L"bin\\";
    settings.shuffle = !o.noShuffle;
    // 0 can stand for "not given" because the range check on --seed refuses it.
    settings.seed = o.seed ? o.seed : ChooseSeed();
    // hardware_concurrency may return 0 when the number is unknown; at least one worker is needed
    // or no program would be listed or run.
    const unsigned jobs = o.jobs ? o.jobs : std::max(1u, std::thread::hardware_concurrency());
    wchar_t tempBase[MAX_PATH];
    ::GetTempPathW(MAX_PATH, tempBase);
    // The process id keeps runners that work at the same time out of each other's folder. The
    // trailing backslash matters, as the programs' folder names are appended directly.
    settings.tempFolder = std::wstring(tempBase) + L"orv-test-" + std::to_wstring(::GetCurrentProcessId()) + L"\\";
    const Filter filter(o.patterns);

    std::vector<ProgramInfo> programs;
    size_t stressLeft = 0;
    for (const auto& p : manifest.programs) {
        // A stress program runs with --stress or when a pattern names it. The others are just
        // counted, for the first line of the output.
        if (p.stress && !o.stress && !filter.NamesProgram(p.name))
            ++stressLeft;
        else
            programs.push_back(p);
    }

    const std::wstring xmlPath = FullPath(Wide(o.xml));
    // Taken before the runner makes its temporary folder, and compared after that folder is
    // removed, so that the folder itself does not count as a change. The results file is left out
    // by its full path.
    const MachineState before = MachineState::Take(bundle, xmlPath);
    // A folder of that name may remain from an earlier process that had the same id; it is used as
    // it is.
    if (!::CreateDirectoryW(settings.tempFolder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
        PrintError("orv-test: cannot make the run's temporary folder " + Utf8(settings.tempFolder) + "\n");
        return 2;
    }

    // The cases of every program, listed several programs at once.
    std::vector<std::vector<std::string>> listed(programs.size());
    // An empty string here means that the listing worked. That is why a failed listing without a
    // message gets a general one below.
    std::vector<std::string> listErrors(programs.size());
    {
        // Workers take the next index from this counter, so no program is handled twice and a slow
        // one does not hold up the others. With more workers than programs, the extra ones draw an
        // index past the end and finish. Programs that must run alone are listed here too, since
        // listing runs none of their cases.
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        for (unsigned w = 0; w < jobs; ++w)
            workers.emplace_back([&] {
                for (size_t i = next++; i < programs.size(); i = next++)
                    if (!ListCases(programs[i], settings, &listed[i], &listErrors[i]) && listErrors[i].empty())
                        listErrors[i] = "its cases could not be listed";
            });
        // The vectors may be read from here on, once all workers have ended.
        for (auto& t : workers)
            t.join();
    }
    std::vector<size_t> chosen;
    std::vector<std::vector<std::string>> selected(programs.size());
    size_t caseCount = 0;
    for (size_t i = 0; i < programs.size(); ++i) {
        // Without a list there are no case names to match, so the program is tried with "*" as its
        // case. If the filter takes it, it stays chosen with no selected cases and runOne reports
        // the listing error as a failure, instead of the program dropping out silently.
        if (!listErrors[i].empty()) {
            if (filter.Takes(programs[i].name, "*"))
                chosen.push_back(i);
            continue;
        }
        for (const auto& c : listed[i])
            if (filter.Takes(programs[i].name, c))
                selected[i].push_back(c);
        if (!selected[i].empty()) {
            chosen.push_back(i);
            caseCount += selected[i].size();
        }
    }
    // The temporary folder exists by now, so this exit and the one after --list have to remove it
    // themselves.
    if (chosen.empty()) {
        RemoveTree(settings.tempFolder);
        PrintError("orv-test: no case matches the patterns given\n");
        return 2;
    }
    if (o.list) {
        for (size_t i : chosen) {
            Print(programs[i].name + (programs[i].exclusive ? " (runs alone)" : "") + "\n");
            for (const auto& c : selected[i])
                Print("  " + c + "\n");
        }
        RemoveTree(settings.tempFolder);
        return 0;
    }

    Print("orv-test " + manifest.version + ": " + std::to_string(chosen.size()) + " programs, " +
          std::to_string(caseCount) + " cases" +
          (stressLeft ? ", " + std::to_string(stressLeft) + (stressLeft == 1 ? " stress program" : " stress programs") +
                            " not run (--stress, or its name, runs them)"
                      : "") +
          "\n");
    Print(SystemText() + ", " +
          (orv::test::ProcessIsElevated() ? "elevated (machine-wide registration runs)"
                                          : "not elevated (machine-wide registration is skipped)") +
          ", " + std::to_string(jobs) + " programs at once\n");
    // The seed is printed before the first case runs, so even a run that is broken off can be
    // repeated.
    Print(settings.shuffle ? "seed " + std::to_string(settings.seed) + " (--seed " + std::to_string(settings.seed) +
                                 " repeats this order; --no-shuffle runs the cases in their order)\n"
                           : "the cases run in their order (no shuffle)\n");

    // Sized for all programs, not just the chosen ones, so that the same index fits everywhere.
    std::vector<ProgramResult> results(programs.size());
    std::mutex printing;
    size_t finished = 0;
    // Called from several workers at once and later from the main thread. The program runs outside
    // the lock; just the counting and printing happen inside it.
    auto runOne = [&](size_t i) {
        if (!listErrors[i].empty()) {
            results[i].info = programs[i];
            // One failed entry stands for the whole program: the full error text is its output,
            // and the first line alone is its reason, which keeps the printed line short.
            results[i].cases.push_back(
                {kProgramCase, Outcome::Failed, 0, listErrors[i] + "\n", SplitLines(listErrors[i]).front()});
        } else {
            // The third argument is true when no case was filtered out, say 12 selected of 12
            // listed. RunProgram can then start the program without naming its cases.
            results[i] = RunProgram(programs[i], selected[i], selected[i].size() == listed[i].size(), settings);
        }
        Counts c;
        c.Add(results[i].cases);
        // Held until the end of the function, so the lines of one program stay together and the
        // [3/20] positions rise in the order they are printed.
        std::lock_guard lock(printing);
        ++finished;
        char position[32];
        std::snprintf(position, sizeof(position), "[%zu/%zu] ", finished, chosen.size());
        Print(position + programs[i].name + ": " + c.Text() + " (" + Duration(results[i].seconds) + ")\n");
        for (const auto& r : results[i].cases) {
            const std::string name = programs[i].name + "." + r.name;
            if (r.outcome == Outcome::Failed)
                Print("  FAILED  " + name + (r.reason.empty() ? "" : ": " + r.reason) + "\n");
            else if (o.verbose)
                Print(std::string(r.outcome == Outcome::Passed ? "  passed  " : "  skipped ") + name + "\n");
        }
    };
    // The programs that may run beside others first, several at once; then
    // those that must run alone, one after the other.
    std::vector<size_t> together, alone;
    for (size_t i : chosen)
        (programs[i].exclusive ? alone : together).push_back(i);
    {
        std::atomic<size_t> next{0};
        std::vector<std::thread> workers;
        // No more threads than programs, so -j 8 with three programs starts three.
        for (unsigned w = 0; w < std::min<size_t>(jobs, together.size()); ++w)
            workers.emplace_back([&] {
                for (size_t k = next++; k < together.size(); k = next++)
                    runOne(together[k]);
            });
        // This join is what keeps the exclusive programs alone: they start after the last of the
        // others has ended.
        for (auto& t : workers)
            t.join();
    }
    for (size_t i : alone)
        runOne(i);

    RemoveTree(settings.tempFolder);
    const MachineState after = MachineState::Take(bundle, xmlPath);
    auto changes = after.CompareAndClean(before);
    // RemoveTree reports no failure, so the folder is looked for here. If it is still there, for
    // instance because a file in it is open, the run counts it as something left behind.
    if (::GetFileAttributesW(settings.tempFolder.c_str()) != INVALID_FILE_ATTRIBUTES)
        changes.push_back({Utf8(settings.tempFolder) + ": the run's temporary folder could not be removed", false});

    RunReport report;
    report.name = "OrvWovApi test bundle " + manifest.version;
    report.properties = {{"seed", settings.shuffle ? std::to_string(settings.seed) : "none"},
                         {"system", SystemText()},
                         {"elevated", orv::test::ProcessIsElevated() ? "yes" : "no"}};
    Counts total;
    std::vector<std::string> failedPrograms;
    std::string skippedLines, failedLines;
    // `chosen` follows the manifest, so the report and the summary come in the same order from run
    // to run, whichever program finished first.
    for (size_t i : chosen) {
        SuiteReport suite{programs[i].name, results[i].seconds, results[i].cases, results[i].output};
        total.Add(results[i].cases);
        bool failed = false;
        for (const auto& r : results[i].cases) {
            const std::string name = programs[i].name + "." + r.name;
            if (r.outcome == Outcome::Skipped)
                skippedLines += "SKIPPED " + name + ": " + r.reason + "\n";
            if (r.outcome == Outcome::Failed) {
                failedLines += "FAILED  " + name + (r.reason.empty() ? "" : ": " + r.reason) + "\n";
                failed = true;
            }
        }
        if (failed)
            failedPrograms.push_back(programs[i].name);
        report.suites.push_back(std::move(suite));
    }
    // What the run left behind counts as a failure of the run, as CI sees it.
    SuiteReport leftovers{"leftovers", 0, {}, {}};
    std::string leftText;
    // Used twice, as the output of the leftovers case in the XML and in the text printed at the
    // end.
    for (const auto& c : changes)
        leftText += "  " + c.what + (c.repaired ? " (undone by the runner)" : " (the runner could not undo it)") + "\n";
    const std::string things = std::to_string(changes.size()) + (changes.size() == 1 ? " thing" : " things");
    leftovers.cases.push_back({"NothingIsLeftBehind", changes.empty() ? Outcome::Passed : Outcome::Failed, 0, leftText,
                               changes.empty() ? "" : "the run left " + things + " behind"});
    // Counted among the cases only when it fails: it is a check of the run.
    if (!changes.empty())
        total.Add(leftovers.cases);
    // The suite goes into the report even when it passed. With 40 passed cases and nothing left
    // behind, the report therefore holds 41 entries while the last line says "40 passed".
    report.suites.push_back(leftovers);
    if (!changes.empty())
        failedLines += "FAILED  leftovers.NothingIsLeftBehind: the run left " + things + " behind\n";

    std::string end;
    if (!skippedLines.empty())
        end += "\nskipped, and why:\n" + skippedLines;
    end += "\nlooked for what the run left behind in:\n";
    for (const auto& place : after.Places())
        end += "  " + place + "\n";
    end += "  the programs' own temporary folders, in " + Utf8(settings.tempFolder) + "\n";
    end += changes.empty() ? "nothing is left behind\n" : "left behind:\n" + leftText;
    const std::string xml = JUnitXml(report);
    // Replaces the results of an earlier run. The mode 0 for sharing keeps other processes from
    // opening the file while it is written.
    HANDLE file = ::CreateFileW(xmlPath.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    // A short write counts as a failure too, since a truncated XML file could not be read.
    const bool wrote = file != INVALID_HANDLE_VALUE &&
                       ::WriteFile(file, xml.data(), static_cast<DWORD>(xml.size()), &written, nullptr) &&
                       written == xml.size();
    if (file != INVALID_HANDLE_VALUE)
        ::CloseHandle(file);
    end += wrote ? "results: " + Utf8(xmlPath) + "\n"
                 : "the results could not be written to " + Utf8(xmlPath) + " (error " +
                       std::to_string(::GetLastError()) + ")\n";
    if (!failedLines.empty()) {
        end += "\n" + failedLines;
        // The hint needs the shuffle, because without it no seed decides the order. It names whole
        // programs rather than the failed cases, so that a failure that depends on the cases
        // before it can show again. Leftovers alone give no hint, as they belong to no program.
        if (!failedPrograms.empty() && settings.shuffle) {
            end += "to run the failed programs again in the same order: orv-test --seed " +
                   std::to_string(settings.seed);
            for (const auto& p : failedPrograms)
                end += " " + p;
            end += "\n";
        }
    }
    end += total.Text() + "\n";
    // Everything is printed in one piece with the totals as its last line.
    Print(end);
    // Leftovers are already in total.failed. A results file that could not be written fails the
    // run even when all cases passed.
    return total.failed == 0 && wrote ? 0 : 1;
}
