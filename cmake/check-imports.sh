#!/bin/bash
# Every binary of the build imports Windows system DLLs only: the C++ runtime
# and winpthreads are linked in statically. A DLL of the build itself (the
# virtual codec, which tests link) is allowed: it is checked in its turn.
set -euo pipefail
bindir=$1
allowed='^(kernel32|user32|gdi32|advapi32|ole32|oleaut32|shell32|shlwapi|ntdll|msvcrt|ucrtbase|mfplat|mf|mfreadwrite|ksuser|uuid|winmm|version|comdlg32|winspool\.drv|setupapi|rpcrt4|propsys|api-ms-win-.*)\.dll$'
status=0
found=0
for f in "$bindir"/*.dll "$bindir"/*.exe; do
    [ -e "$f" ] || continue
    found=1
    while read -r dll; do
        if [ -e "$bindir/$dll" ]; then
            continue
        fi
        if ! echo "$dll" | tr 'A-Z' 'a-z' | grep -Eq "$allowed"; then
            echo "$(basename "$f") imports $dll"
            status=1
        fi
    done < <(x86_64-w64-mingw32-objdump -p "$f" | sed -n 's/^\s*DLL Name: //p')
done
[ $found -eq 1 ] || { echo "no binaries in $bindir"; exit 1; }
exit $status
