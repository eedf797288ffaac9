// Ctrl-C and Ctrl-Break in the console. Without a handler the system ends the
// process on the spot: a listen left a WAV file of 0 bytes, and no summary
// and no exit code of its own came out. With it, a command that waits stops
// at its next step, keeps what it has read and exits kExitInterrupted.
#pragma once

#include <windows.h>

namespace orv::wovctl {

// The handler for one process, for the life of the object.
class ConsoleInterrupt
{
public:
    ConsoleInterrupt();
    ~ConsoleInterrupt();
    ConsoleInterrupt(const ConsoleInterrupt&) = delete;
    ConsoleInterrupt& operator=(const ConsoleInterrupt&) = delete;

    // Set by Ctrl-C or Ctrl-Break (and when the console window closes).
    HANDLE Event() const;
    // The command has written what it had: a closing console may end the
    // process now.
    void Finished();

    // What the system calls, on a thread of its own: true for the events that
    // stop the command.
    static BOOL WINAPI Handler(DWORD type);
};

} // namespace orv::wovctl
