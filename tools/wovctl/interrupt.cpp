#include "interrupt.h"

namespace orv::wovctl {
namespace {

// Manual-reset: every wait of the command sees it once it is set.
HANDLE g_interrupted = nullptr;
HANDLE g_finished = nullptr;

// When the console window closes, the system ends the process as soon as the
// handler returns (and after some seconds in any case): the handler waits
// this long for the command to write its file.
constexpr DWORD kCloseGraceMs = 4000;

} // namespace

ConsoleInterrupt::ConsoleInterrupt()
{
    // Made once: a handler thread may still hold them after an earlier object.
    if (!g_interrupted)
        g_interrupted = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_finished)
        g_finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (!g_interrupted || !g_finished)
        return;
    ::ResetEvent(g_interrupted);
    ::ResetEvent(g_finished);
    ::SetConsoleCtrlHandler(&ConsoleInterrupt::Handler, TRUE);
}

ConsoleInterrupt::~ConsoleInterrupt()
{
    ::SetConsoleCtrlHandler(&ConsoleInterrupt::Handler, FALSE);
    Finished();
}

HANDLE ConsoleInterrupt::Event() const
{
    return g_interrupted;
}

void ConsoleInterrupt::Finished()
{
    if (g_finished)
        ::SetEvent(g_finished);
}

BOOL WINAPI ConsoleInterrupt::Handler(DWORD type)
{
    switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
        return g_interrupted && ::SetEvent(g_interrupted);
    case CTRL_CLOSE_EVENT:
        if (!g_interrupted || !::SetEvent(g_interrupted))
            return FALSE;
        ::WaitForSingleObject(g_finished, kCloseGraceMs);
        return TRUE;
    default:
        return FALSE;
    }
}

} // namespace orv::wovctl
