// vcodec-params: the parameters-changed event of the driver package for other
// processes.
//   vcodec-params hold     creates the event, prints "ready", then reads
//                          commands from standard input, one a line:
//                          "signal" sets the event, "quit" (or the end of the
//                          input) closes it and ends
//   vcodec-params signal   sets the event that another process holds
// Exit code 0 on success, 1 on a failure (printed), 2 on bad usage.
#include <windows.h>

#include "platform/components.h"

#include <cstdio>
#include <cstring>
#include <cwchar>

namespace {

int Fail(const char* what)
{
    std::fprintf(stderr, "vcodec-params: %s failed: error %lu\n", what, ::GetLastError());
    return 1;
}

int Hold()
{
    // Auto-reset: each signal wakes each waiting detection worker once.
    HANDLE event = ::CreateEventW(nullptr, FALSE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME);
    if (!event)
        return Fail("CreateEvent");
    std::printf("ready\n");
    std::fflush(stdout);
    char line[64];
    int status = 0;
    while (std::fgets(line, sizeof(line), stdin)) {
        line[std::strcspn(line, "\r\n")] = '\0';
        if (std::strcmp(line, "quit") == 0)
            break;
        if (std::strcmp(line, "signal") == 0) {
            if (!::SetEvent(event)) {
                status = Fail("SetEvent");
                break;
            }
            std::printf("signalled\n");
        } else {
            std::printf("unknown command: %s\n", line);
        }
        std::fflush(stdout);
    }
    ::CloseHandle(event);
    return status;
}

int Signal()
{
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, ORV_PARAMS_CHANGED_EVENT_NAME);
    if (!event)
        return Fail("OpenEvent");
    const BOOL ok = ::SetEvent(event);
    ::CloseHandle(event);
    return ok ? 0 : Fail("SetEvent");
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && std::wcscmp(argv[1], L"hold") == 0)
        return Hold();
    if (argc == 2 && std::wcscmp(argv[1], L"signal") == 0)
        return Signal();
    std::fprintf(stderr, "usage: vcodec-params hold | signal\n");
    return 2;
}
