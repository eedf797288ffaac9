// Exit codes of wovctl, for scripts. Documented in README.md and `wovctl codes`.
#pragma once

namespace orv::wovctl {

enum ExitCode : int
{
    kExitOk = 0,          // the command did what it was asked
    kExitFailed = 1,      // a call of the DLL or of the system failed; the HRESULT is shown
    kExitUsage = 2,       // the command line is wrong
    kExitTimeout = 3,     // no keyword was detected within the time-out
    kExitUnsupported = 4, // no keyword-spotting endpoint, or it went away while waiting
    kExitNoObject = 5,    // the OrvWovApi object could not be created (not registered, DLL missing)
    kExitFile = 6,        // a file could not be read or written
    kExitInterrupted = 7, // Ctrl-C or Ctrl-Break stopped the command; what was read is kept
    kExitNothingEnabled = 8, // no keyword is enabled, so nothing can be heard
};

struct ExitCodeInfo
{
    int code;
    const char* name;
    const char* meaning;
};

inline constexpr ExitCodeInfo kExitCodes[] = {
    {kExitOk, "ok", "the command did what it was asked"},
    {kExitFailed, "failed", "a call of the DLL or of the system failed; the HRESULT is shown"},
    {kExitUsage, "usage", "the command line is wrong"},
    {kExitTimeout, "timeout", "no keyword was detected within the time-out"},
    {kExitUnsupported, "unsupported", "no keyword-spotting endpoint, or it went away while waiting"},
    {kExitNoObject, "no-object", "the OrvWovApi object could not be created (not registered, DLL missing)"},
    {kExitFile, "file", "a file could not be read or written"},
    {kExitInterrupted, "interrupted", "Ctrl-C or Ctrl-Break stopped the command; what was read is kept"},
    {kExitNothingEnabled, "nothing-enabled",
     "no keyword is enabled (default keyword off, no trained user keyword on), so nothing can be heard"},
};

} // namespace orv::wovctl
