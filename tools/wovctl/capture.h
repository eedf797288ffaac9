// `wovctl capture FILE.json`: the machine it runs on, written as a machine
// description of the virtual codec.
#pragma once

#include "commands.h"

namespace orv::wovctl {

// The description as one JSON object (what the command writes), with the
// notes on what it could not represent in *notes.
Json CaptureMachine();

CommandResult Capture(const Options& options);

} // namespace orv::wovctl
