#!/bin/bash
# Every DLL and executable given (or found in a folder given) is built for
# address-space randomisation above 4 GB and for no-execute data: its optional
# header sets HIGH_ENTROPY_VA, DYNAMIC_BASE and NX_COMPAT, and it carries base
# relocations, without which the loader cannot move an image it was told may
# move.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check-pe-hardening.sh FILE|FOLDER..."; exit 2; }
readonly HIGH_ENTROPY_VA=0x0020 DYNAMIC_BASE=0x0040 NX_COMPAT=0x0100
status=0
found=0
for given in "$@"; do
    files=("$given")
    [ -d "$given" ] && files=("$given"/*.dll "$given"/*.exe)
    for f in "${files[@]}"; do
        [ -e "$f" ] || continue
        found=1
        header=$(x86_64-w64-mingw32-objdump -p -h "$f")
        hex=$(sed -n 's/^DllCharacteristics\s*\([0-9a-fA-F]*\)$/\1/p' <<<"$header")
        if [ -z "$hex" ]; then
            echo "$(basename "$f"): no DllCharacteristics in its optional header"
            status=1
            continue
        fi
        value=$((16#$hex))
        for flag in HIGH_ENTROPY_VA DYNAMIC_BASE NX_COMPAT; do
            if (( (value & ${!flag}) == 0 )); then
                echo "$(basename "$f"): DllCharacteristics 0x$hex lacks $flag"
                status=1
            fi
        done
        if ! grep -q ' \.reloc ' <<<"$header"; then
            echo "$(basename "$f"): no base relocations (.reloc)"
            status=1
        fi
    done
done
[ $found -eq 1 ] || { echo "no binaries in $*"; exit 1; }
exit $status
