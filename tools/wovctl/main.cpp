// wovctl: the command-line client of OrvWovApi.dll.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "exit_codes.h"
#include "wov_client.h"

int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i)
        args.push_back(orv::tools::Utf8(argv[i]));
    orv::wovctl::Options options;
    const orv::wovctl::ParseOutcome parsed = orv::wovctl::ParseCommandLine(args, &options);
    if (!parsed.run) {
        std::fputs(parsed.text.c_str(), parsed.exitCode == 0 ? stdout : stderr);
        return parsed.exitCode;
    }
    const orv::wovctl::CommandResult r = orv::wovctl::RunCommand(options, stderr);
    const std::string text = options.json ? r.result.dump(2) + "\n" : orv::wovctl::RenderText(r.result);
    std::fputs(text.c_str(), stdout);
    std::fflush(stdout);
    return r.exitCode;
}
