// wovctl: the command-line client of OrvWovApi.dll.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "exit_codes.h"
#include "interrupt.h"
#include "virtual_codec.h"
#include "wov_client.h"

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(orv::tools::Utf8(argv[i]));
    orv::wovctl::Options options;
    const orv::wovctl::ParseOutcome parsed = orv::wovctl::ParseCommandLine(args, &options);
    if (!parsed.run) {
        // Every command promises one JSON object with --json, a usage error too;
        // people read the message on standard error.
        if (parsed.json)
            std::fputs((orv::wovctl::ParseResult(parsed).result.dump(2) + "\n").c_str(), stdout);
        if (!parsed.json || parsed.exitCode != orv::wovctl::kExitOk)
            std::fputs(parsed.text.c_str(), parsed.exitCode == orv::wovctl::kExitOk ? stdout : stderr);
        return parsed.exitCode;
    }
    // The commands that wait stop on Ctrl-C with what they have; the others
    // end as any program does.
    std::optional<orv::wovctl::ConsoleInterrupt> interrupt;
    if (options.command == orv::wovctl::Command::Wait || options.command == orv::wovctl::Command::Listen ||
        options.command == orv::wovctl::Command::Record ||
        (options.command == orv::wovctl::Command::Doctor && options.listen)) {
        interrupt.emplace();
        options.interrupt = interrupt->Event();
    }
    const orv::wovctl::CommandResult r = options.virtualCodec.empty()
                                             ? orv::wovctl::RunCommand(options, stderr)
                                             : orv::wovctl::RunOnVirtualCodec(options, stderr);
    if (options.json) {
        std::fputs((r.result.dump(2) + "\n").c_str(), stdout);
        std::fflush(stdout);
        if (interrupt)
            interrupt->Finished();
        return r.exitCode;
    }
    // In text the report goes to standard output and what went wrong to
    // standard error, where people and scripts look for it.
    orv::wovctl::Json report = r.result;
    report.erase("error");
    std::fputs((!r.text.empty() ? r.text : orv::wovctl::RenderText(report)).c_str(), stdout);
    std::fflush(stdout);
    if (r.result.contains("error")) {
        std::fprintf(stderr, "wovctl %s: %s\n", r.result.value("command", "").c_str(),
                     orv::wovctl::ErrorText(r.result["error"]).c_str());
        std::fflush(stderr);
    }
    if (interrupt)
        interrupt->Finished();
    return r.exitCode;
}
