/*
 * Starts the test programs as child processes and turns what they print into a result for each
 * selected case. Run does the process work: it hands the output line by line to the parser in
 * Launch and ends the process when the parser sees no progress within the limit. ListCases and
 * RunProgram build the command lines, give the process an emptied temporary folder and clear it
 * with RemoveTree afterwards. When a crash or a time-out cuts a process off, RunProgram starts
 * another for the cases still missing, so one bad case does not cost the results of the rest.
 */
#include "program_run.h"

#include <algorithm>
#include <atomic>
#include <cwctype>
#include <map>
#include <set>

#include "text.h"

namespace orv::runner {
namespace {

// When `started` is false, startError says why and the rest keeps its defaults. `raw` holds the
// output whole, which the listing needs; the parser holds the same output sorted into cases.
struct Launch
{
    bool started = false;
    std::string startError;
    DWORD exitCode = 0;
    bool timedOut = false;
    double seconds = 0;
    std::string raw;
    ResultParser parser;
};

// Quotes one argument by the rules the C runtime splits a command line with. Backslashes are
// literal there unless a quote follows, so they are counted and written once the next character is
// known. An empty argument gets its quotes too, or it would vanish.
std::wstring Quote(const std::wstring& arg)
{
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos)
        return arg;
    std::wstring q = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
        } else if (c == L'"') {
            // Each backslash before a quote is doubled and one more escapes the quote itself: one
            // backslash and a quote become three backslashes and the quote.
            q.append(backslashes * 2 + 1, L'\\');
            backslashes = 0;
        } else {
            q.append(backslashes, L'\\');
            backslashes = 0;
        }
        if (c != L'\\')
            q += c;
    }
    q.append(backslashes * 2, L'\\');
    return q + L"\"";
}

bool NameIs(const std::wstring& entry, const wchar_t* name)
{
    const size_t n = std::wcslen(name);
    // The equals sign must come right after the name, so TEMP does not match TEMPLATE=x. The
    // length is tested first, which keeps entry[n] inside the string. Letter case is ignored, as
    // Windows does for variable names.
    if (entry.size() <= n || entry[n] != L'=')
        return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towupper(entry[i]) != std::towupper(name[i]))
            return false;
    return true;
}

// This process's environment with the program's own temporary folder, and
// without GoogleTest's variables: the runner gives its flags itself.
std::wstring EnvironmentFor(const std::wstring& temp)
{
    std::vector<std::wstring> entries;
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        // The block is a row of null-terminated strings that ends with an empty one.
        for (const wchar_t* p = block; *p; p += std::wcslen(p) + 1) {
            const std::wstring entry(p);
            if (NameIs(entry, L"TEMP") || NameIs(entry, L"TMP") ||
                (entry.size() > 6 && std::equal(entry.begin(), entry.begin() + 6, L"GTEST_",
                                                [](wchar_t a, wchar_t b) { return std::towupper(a) == b; })))
                continue;
            entries.push_back(entry);
        }
        ::FreeEnvironmentStringsW(block);
    }
    std::wstring folder = temp;
    // The trailing backslash is dropped, except from a drive root such as C:\, which is three
    // characters long and would mean something else without it.
    if (folder.size() > 3 && folder.back() == L'\\')
        folder.pop_back();
    entries.push_back(L"TEMP=" + folder);
    entries.push_back(L"TMP=" + folder);
    // Windows expects the block sorted by name without regard to case, and the two new entries
    // were put at the end.
    std::sort(entries.begin(), entries.end(), [](const std::wstring& a, const std::wstring& b) {
        return ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_LESS_THAN;
    });
    std::wstring out;
    for (const auto& e : entries)
        out += e + L'\0';
    // Each entry carries its own null; this further one ends the block.
    return out + L'\0';
}

// Runs the command with its output into a pipe read as it comes; a time limit
// that starts again at every case's beginning and end (or, without cases,
// runs from the start).
Launch Run(const std::wstring& exe, const std::wstring& arguments, const std::wstring& temp,
           const std::wstring& folder, DWORD limitMs)
{
    Launch launch;
    // Several workers are in this function at once, so the pipe name needs a number beside the
    // process id.
    static std::atomic<unsigned> serial{0};
    const std::wstring pipeName = L"\\\\.\\pipe\\orv-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                  std::to_wstring(++serial);
    // A named pipe is used because an anonymous one allows no overlapped reading, and the loop
    // below has to wait for output and for the end of the process together.
    HANDLE server = ::CreateNamedPipeW(pipeName.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                                                              FILE_FLAG_FIRST_PIPE_INSTANCE,
                                       PIPE_TYPE_BYTE | PIPE_WAIT, 1, 0, 1 << 16, 0, nullptr);
    if (server == INVALID_HANDLE_VALUE) {
        launch.startError = "CreateNamedPipe failed: error " + std::to_string(::GetLastError());
        return launch;
    }
    // The ends the child uses are opened as inheritable. The server end is created without these
    // attributes and stays with the runner.
    SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
    HANDLE client =
        ::CreateFileW(pipeName.c_str(), GENERIC_WRITE, 0, &inherit, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // A program that reads its standard input gets the end of file at once instead of waiting for
    // a person.
    HANDLE input = ::CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                                 0, nullptr);
    if (client == INVALID_HANDLE_VALUE || input == INVALID_HANDLE_VALUE) {
        launch.startError = "opening the output pipe failed: error " + std::to_string(::GetLastError());
        for (HANDLE h : {server, client, input})
            if (h != INVALID_HANDLE_VALUE)
                ::CloseHandle(h);
        return launch;
    }
    // Kept in a variable because CreateProcessW may write into the command line it is given.
    std::wstring command = Quote(exe) + L" " + arguments;
    std::wstring environment = EnvironmentFor(temp);
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = input;
    si.hStdOutput = client;
    si.hStdError = client;
    PROCESS_INFORMATION pi{};
    const ULONGLONG start = ::GetTickCount64();
    // Started suspended so that it is in the job before its first instruction; a child it launched
    // earlier than that would escape the job. The runner then closes its own client handle,
    // without which the pipe would not end when the program does.
    const BOOL created = ::CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, TRUE,
                                          CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW,
                                          environment.data(), folder.c_str(), &si, &pi);
    ::CloseHandle(client);
    ::CloseHandle(input);
    if (!created) {
        launch.startError = "CreateProcess failed: error " + std::to_string(::GetLastError());
        ::CloseHandle(server);
        return launch;
    }
    // The job holds the program's own children too, so that a time-out ends
    // all of them.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    // Without a job the run still goes on, but a time-out then ends the program alone and not its
    // children.
    if (job && !::AssignProcessToJobObject(job, pi.hProcess)) {
        ::CloseHandle(job);
        job = nullptr;
    }
    ::ResumeThread(pi.hThread);
    ::CloseHandle(pi.hThread);
    launch.started = true;

    OVERLAPPED ov{};
    ov.hEvent = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    char buffer[1 << 16];
    std::string partial;
    bool reading = true;
    // Output comes in pieces that need not end at a line, so the rest is kept in `partial`. The
    // pieces "ab\nc" and "d\n" give the lines "ab" and "cd". Returns whether one of the lines was
    // progress to the parser.
    auto feed = [&](const char* data, size_t n) -> bool {
        launch.raw.append(data, n);
        partial.append(data, n);
        bool progress = false;
        size_t at = 0;
        for (size_t nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n', at)) {
            std::string_view line(partial.data() + at, nl - at);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            // The parser is called before the "or": the other way round, it would miss the lines
            // after the first progress in a piece.
            progress = launch.parser.Line(line) || progress;
            at = nl + 1;
        }
        partial.erase(0, at);
        return progress;
    };
    // Starts the next read; false when the pipe has ended.
    auto next = [&]() -> bool {
        ::ResetEvent(ov.hEvent);
        // A read that completes at once also sets the event, so both cases are collected in the
        // same place with GetOverlappedResult. The buffer belongs to the read until then.
        if (::ReadFile(server, buffer, sizeof(buffer), nullptr, &ov))
            return true; // done at once: the event is set
        return ::GetLastError() == ERROR_IO_PENDING;
    };
    reading = next();
    ULONGLONG deadline = ::GetTickCount64() + limitMs;
    bool exited = false;
    while (!exited) {
        const ULONGLONG now = ::GetTickCount64();
        if (now >= deadline) {
            launch.timedOut = true;
            // The whole job is ended if there is one; the process alone is the fallback. The wait
            // after it makes sure that the exit code is final.
            if (!job || !::TerminateJobObject(job, ERROR_TIMEOUT))
                ::TerminateProcess(pi.hProcess, ERROR_TIMEOUT);
            ::WaitForSingleObject(pi.hProcess, INFINITE);
            break;
        }
        HANDLE waits[2] = {pi.hProcess, ov.hEvent};
        // The check above has made sure that deadline - now is positive. The process comes first
        // in the array, so when both are signalled the loop ends and the output still in the pipe
        // is left to the loop below. Once the pipe has ended, the process is all there is to wait
        // for.
        const DWORD w = ::WaitForMultipleObjects(reading ? 2 : 1, waits, FALSE, static_cast<DWORD>(deadline - now));
        if (w == WAIT_OBJECT_0) {
            exited = true;
        } else if (w == WAIT_OBJECT_0 + 1) {
            DWORD n = 0;
            if (::GetOverlappedResult(server, &ov, &n, FALSE)) {
                // Only progress moves the deadline, not output as such, so a case that hangs while
                // it keeps printing still times out.
                if (feed(buffer, n))
                    deadline = ::GetTickCount64() + limitMs;
                reading = next();
            } else {
                reading = false; // the pipe ended: every writer closed it
            }
        }
    }
    // What the program wrote is in the pipe now; a child it left running may
    // still hold the pipe open, so the reading stops where the pipe is empty.
    while (reading) {
        if (::WaitForSingleObject(ov.hEvent, 0) == WAIT_OBJECT_0) {
            DWORD n = 0;
            if (!::GetOverlappedResult(server, &ov, &n, FALSE))
                break;
            feed(buffer, n);
            reading = next();
            continue;
        }
        DWORD available = 0;
        // Nothing is in the pipe, so the pending read is cancelled. The wait for its end is needed
        // because the system may write to `buffer` and `ov` until then, and both live on this
        // stack. If data came in between the look and the cancelling, the read succeeds and its
        // bytes are still used.
        if (!::PeekNamedPipe(server, nullptr, 0, nullptr, &available, nullptr) || available == 0) {
            ::CancelIoEx(server, &ov);
            DWORD n = 0;
            if (::GetOverlappedResult(server, &ov, &n, TRUE))
                feed(buffer, n);
            break;
        }
        ::WaitForSingleObject(ov.hEvent, INFINITE);
    }
    // A program that died in the middle of a line left no line end; adding one lets the parser see
    // that last line.
    if (!partial.empty())
        feed("\n", 1);
    ::GetExitCodeProcess(pi.hProcess, &launch.exitCode);
    launch.seconds = static_cast<double>(::GetTickCount64() - start) / 1000.0;
    ::CloseHandle(ov.hEvent);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(server);
    if (job)
        ::CloseHandle(job);
    return launch;
}

std::string ExitCodeText(DWORD code)
{
    char text[32];
    // Codes from 0xC0000000 up are system error statuses, which people know in hex: an access
    // violation shows as 0xC0000005 rather than 3221225477. Ordinary codes such as 1 stay decimal.
    if (code >= 0xC0000000u)
        std::snprintf(text, sizeof(text), "0x%08lX", static_cast<unsigned long>(code));
    else
        std::snprintf(text, sizeof(text), "%lu", static_cast<unsigned long>(code));
    return text;
}

std::wstring BaseArguments(const RunSettings& settings)
{
    // Colour codes would stand in front of the markers the parser looks for.
    std::wstring args = L"--gtest_color=no";
    if (settings.shuffle)
        args += L" --gtest_shuffle --gtest_random_seed=" + std::to_wstring(settings.seed);
    return args;
}

// What the program printed outside its cases that tells why it ran none
// (an environment that skipped them, say), on one line.
std::string ProgramReason(const std::string& output)
{
    std::string reason;
    bool inSetUp = false;
    for (const std::string& line : SplitLines(output)) {
        // Tested before the bracket below, because this line begins with a bracket itself and
        // would otherwise end the section it opens.
        if (line.find("Global test environment set-up") != std::string::npos) {
            inSetUp = true;
            continue;
        }
        // The next marker line ends the section. What stands between the two was printed by the
        // environment, and its non-blank lines are joined with spaces.
        if (line.rfind("[", 0) == 0) {
            inSetUp = false;
            continue;
        }
        if (inSetUp && line.find_first_not_of(" \t") != std::string::npos) {
            if (!reason.empty())
                reason += ' ';
            reason += line;
        }
    }
    return reason;
}

std::wstring FolderOf(const std::wstring& temp, const std::string& name)
{
    return temp + Wide(name) + L"\\";
}

} // namespace

// Removes the folder with all it holds and, when `found` is given, notes what was there as paths
// relative to the top: "a", then "a\b.txt". A folder that is missing is no error. Failures are not
// reported, so callers that care have to look whether the folder is still there.
void RemoveTree(const std::wstring& folder, std::vector<std::wstring>* found, const std::wstring& prefix)
{
    std::wstring base = folder;
    if (!base.empty() && base.back() == L'\\')
        base.pop_back();
    WIN32_FIND_DATAW data;
    HANDLE find = ::FindFirstFileW((base + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..")
                continue;
            const std::wstring path = base + L"\\" + name;
            if (found)
                found->push_back(prefix + name);
            // A junction or a link to a folder is removed as such and not entered; going into it
            // would delete files outside this tree.
            if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) &&
                !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
                RemoveTree(path, found, prefix + name + L"\\");
            } else if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                ::RemoveDirectoryW(path.c_str());
            } else {
                ::SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_NORMAL);
                ::DeleteFileW(path.c_str());
            }
        } while (::FindNextFileW(find, &data));
        ::FindClose(find);
    }
    ::RemoveDirectoryW(base.c_str());
}

bool ListCases(const ProgramInfo& program, const RunSettings& settings, std::vector<std::string>* cases,
               std::string* error)
{
    // The suffix gives the listing a folder name apart from the one the program's cases run in.
    const std::wstring temp = FolderOf(settings.tempFolder, program.name + ".list");
    ::CreateDirectoryW(temp.c_str(), nullptr);
    const Launch launch =
        Run(settings.binFolder + Wide(program.name) + L".exe", L"--gtest_list_tests", temp, settings.bundleFolder,
            settings.listTimeoutSeconds * 1000);
    RemoveTree(temp);
    if (!launch.started) {
        *error = launch.startError;
        return false;
    }
    // The first line says what went wrong and the program's output follows. The caller depends on
    // this order, as it shows the first line as the reason.
    if (launch.timedOut || launch.exitCode != 0) {
        *error = launch.timedOut ? "listing its cases took longer than " + std::to_string(settings.listTimeoutSeconds) +
                                       " s"
                                 : "listing its cases ended with exit code " + ExitCodeText(launch.exitCode);
        *error += "\n" + launch.raw;
        return false;
    }
    *cases = ParseCaseList(launch.raw);
    return true;
}

// Runs the selected cases in as many processes as it takes and leaves none of them without a
// result. `done` collects results by case name, while result.cases holds the entries about the
// program as a whole until both are joined at the end. Seconds and output add up over the
// processes.
ProgramResult RunProgram(const ProgramInfo& program, const std::vector<std::string>& selected, bool everything,
                         const RunSettings& settings)
{
    ProgramResult result;
    result.info = program;
    const std::wstring exe = settings.binFolder + Wide(program.name) + L".exe";
    const std::wstring temp = FolderOf(settings.tempFolder, program.name);
    std::map<std::string, CaseResult> done;
    std::vector<std::string> remaining = selected;
    bool ranBefore = false;
    while (!remaining.empty()) {
        std::wstring arguments = BaseArguments(settings);
        // A first process that runs everything needs no filter, which keeps the command line
        // short. A later one has to name what is left, as in A.One:A.Two, or the finished cases
        // would run again.
        if (!everything || ranBefore) {
            std::string filter;
            for (const auto& name : remaining)
                filter += (filter.empty() ? "" : ":") + name;
            arguments += L" " + Quote(L"--gtest_filter=" + Wide(filter));
        }
        ranBefore = true;
        ::CreateDirectoryW(temp.c_str(), nullptr);
        result.commandLines.push_back(Utf8(exe) + " " + Utf8(arguments));
        Launch launch = Run(exe, arguments, temp, settings.bundleFolder, program.timeoutSeconds * 1000);
        result.seconds += launch.seconds;
        result.output += launch.parser.programOutput();

        // A program must leave its temporary folder as it found it: empty.
        std::vector<std::wstring> left;
        RemoveTree(temp, &left);
        if (!launch.started) {
            // Cases that finished in an earlier process keep their results; the ones still open
            // fail with the reason for the failed start.
            for (const auto& name : remaining)
                done[name] = {name, Outcome::Failed, 0, launch.startError + "\n", "the program did not start: " + launch.startError};
            break;
        }
        bool anyFailed = false;
        // Remembered so that the end of the loop can tell whether this process got any further.
        const size_t before = done.size();
        for (CaseResult r : launch.parser.finished()) {
            // A result is taken only for a case that is still open, so a finished one is not
            // overwritten.
            if (std::find(remaining.begin(), remaining.end(), r.name) == remaining.end())
                continue;
            if (r.outcome == Outcome::Skipped)
                r.reason = SkipReason(r.output);
            else if (r.outcome == Outcome::Failed)
                r.reason = FailureSummary(r.output);
            anyFailed = anyFailed || r.outcome == Outcome::Failed;
            done[r.name] = std::move(r);
        }
        const std::string& running = launch.parser.running();
        // A case that began and did not end means that the process died in it. A time-out may also
        // strike with no case open, hence the two conditions.
        const bool cutOff = launch.timedOut || !running.empty();
        if (!running.empty()) {
            const std::string why = launch.timedOut
                                        ? "timed out: the case ran longer than " +
                                              std::to_string(program.timeoutSeconds) + " s and was ended"
                                        : "the program ended during the case, with exit code " +
                                              ExitCodeText(launch.exitCode);
            done[running] = {running, Outcome::Failed, 0, launch.parser.runningOutput() + why + "\n", why};
            anyFailed = true;
        }
        // Counts as a failure of the program, not of a case, because the folder is looked at after
        // the process has ended and the file could come from any of them.
        if (!left.empty()) {
            std::string list;
            for (const auto& f : left)
                list += (list.empty() ? "" : ", ") + Utf8(f);
            const std::string why = "left in its temporary folder (removed by the runner): " + list;
            result.cases.push_back({kProgramCase, Outcome::Failed, 0, why + "\n", why});
        }
        if (launch.timedOut && running.empty()) {
            const std::string why = "timed out: the program began no case and did not end within " +
                                    std::to_string(program.timeoutSeconds) + " s";
            result.cases.push_back({kProgramCase, Outcome::Failed, 0, launch.parser.programOutput() + why + "\n", why});
        } else if (!cutOff && launch.exitCode != 0 && !anyFailed) {
            const std::string why = "the program exited with code " + ExitCodeText(launch.exitCode) +
                                    " although none of its cases failed";
            result.cases.push_back({kProgramCase, Outcome::Failed, 0, launch.parser.programOutput() + why + "\n", why});
        }
        // Takes out what has a result now. With A, B and C selected and a crash in B, A has its
        // own result and B was entered as failed above, so C alone goes to the next process. As
        // the case that was running counts as done, a crash inside a selected case is progress.
        remaining.erase(std::remove_if(remaining.begin(), remaining.end(),
                                       [&](const std::string& name) { return done.count(name) != 0; }),
                        remaining.end());
        if (remaining.empty())
            break;
        // Cut off with cases still to run: they run in a new process, as
        // long as each process gets further than the one before.
        if (cutOff && done.size() > before)
            continue;
        // Tells two kinds of missing case apart: after a clean end the program chose not to run
        // them and they are skipped, otherwise they failed because the program ended too early.
        const bool normalEnd = !cutOff && launch.exitCode == 0;
        // An environment that skipped them said why, as a case does.
        std::string programReason = SkipReason(launch.parser.programOutput());
        if (programReason.empty())
            programReason = ProgramReason(launch.parser.programOutput());
        for (const auto& name : remaining) {
            if (normalEnd)
                done[name] = {name, Outcome::Skipped, 0, launch.parser.programOutput(),
                              programReason.empty() ? "the program did not run it and gave no reason" : programReason};
            else
                done[name] = {name, Outcome::Failed, 0, launch.parser.programOutput(),
                              "did not run: the program ended first, with exit code " +
                                  ExitCodeText(launch.exitCode)};
        }
        break;
    }
    // In the order of the selection, program-level entries after the cases.
    std::vector<CaseResult> ordered;
    // Puts the results back in the order of the selection, whatever order the shuffle ran them in.
    for (const auto& name : selected)
        if (auto it = done.find(name); it != done.end())
            ordered.push_back(std::move(it->second));
    ordered.insert(ordered.end(), result.cases.begin(), result.cases.end());
    result.cases = std::move(ordered);
    return result;
}

} // namespace orv::runner
