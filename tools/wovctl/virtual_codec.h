// wovctl --virtual-codec MACHINE: the command run on the virtual codec in
// wovctl's own process, with OrvWovApi.dll beside wovctl reached without its
// registration (what a user without the hardware runs on Windows).
#pragma once

#include <cstdio>

#include "commands.h"

namespace orv::wovctl {

// Installs the virtual codec in this process, loads the machine and runs the
// command on it; the result tells which machine and which DLL ran. A codec
// or machine file that does not load exits 6, a DLL that gives no class
// object 5.
CommandResult RunOnVirtualCodec(const Options& options, std::FILE* progress);

} // namespace orv::wovctl
