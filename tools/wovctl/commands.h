// wovctl's commands. Each builds one result object and answers an exit code.
#pragma once

#include <cstdio>

#include "cli.h"
#include "output.h"

namespace orv::wovctl {

struct CommandResult
{
    int exitCode = 0;
    Json result;
};

// Runs the command; progress lines go to `progress` (null: none).
CommandResult RunCommand(const Options& options, std::FILE* progress);

} // namespace orv::wovctl
