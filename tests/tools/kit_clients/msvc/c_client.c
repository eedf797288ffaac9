/* A C client compiled in MSVC mode: the kit's header and IIDs are C as well. */
#include <windows.h>
#include <stdio.h>

#include "OrvWovApi.h"

int __cdecl wmain(int argc, wchar_t** argv)
{
    wchar_t clsid[40];
    (void)argc;
    (void)argv;
    StringFromGUID2(&CLSID_OrvWovApi, clsid, 40);
    printf("CLSID_OrvWovApi %ls, OrvWaveFormatEx %u bytes\n", clsid, (unsigned)sizeof(OrvWaveFormatEx));
    return 0;
}
