/* The entry point a C runtime's start-up would be: the command line split into
 * arguments, wmain called, and its result the process's exit code (through
 * exit, which flushes the runtime's streams). */
#include <windows.h>
#include <shellapi.h>
#include <stdlib.h>

int __cdecl wmain(int argc, wchar_t** argv);

void __cdecl wmainCRTStartup(void)
{
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    exit(argv ? wmain(argc, argv) : 1);
}
