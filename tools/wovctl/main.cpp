// wovctl: the command-line client of OrvWovApi.dll.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "exit_codes.h"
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
    const orv::wovctl::CommandResult r = options.virtualCodec.empty()
                                             ? orv::wovctl::RunCommand(options, stderr)
                                             : orv::wovctl::RunOnVirtualCodec(options, stderr);
    const std::string text = options.json        ? r.result.dump(2) + "\n"
                             : !r.text.empty()   ? r.text
                                                 : orv::wovctl::RenderText(r.result);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return r.exitCode;
}
