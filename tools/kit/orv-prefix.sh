#!/bin/bash
# The OrvWovApi kit under Wine: makes a Wine prefix with OrvWovApi.dll and the
# virtual codec registered, and runs programs in it.
#
#   orv-prefix.sh create PREFIX [MACHINE]
#       makes the Wine prefix PREFIX (or takes the one there), turns Wine's own
#       audio driver off, registers the kit's OrvWovApi.dll and the virtual
#       codec (which stands in for the audio devices and the codec's driver
#       package), puts the capture library where the driver package puts it,
#       and makes MACHINE the prefix's default machine: the name of a machine
#       of the kit (laptop-kws, the default; no-kws, two-detectors,
#       usb-headset) or a description file of your own, checked first
#   orv-prefix.sh run PREFIX PROGRAM [ARGUMENTS...]
#       runs a Windows program in the prefix, with Wine quiet (WINEDEBUG=-all
#       unless you set WINEDEBUG yourself); exits with the program's exit code.
#       A program that cannot start because a DLL it imports is missing ends
#       with exit code 53 (STATUS_DLL_NOT_FOUND): the script then says which
#   orv-prefix.sh stop PREFIX
#       ends every Wine process of the prefix
#
# Wine: wine64 on the PATH or in /usr/lib/wine (Debian's place); set WINE64
# (and WINESERVER) to choose another. Exit codes: 0 done, 1 a step failed
# (the message says which), 2 the command line is wrong.
set -uo pipefail

kit=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
me=$(basename "$0")

usage() {
    echo "usage: $me create PREFIX [MACHINE] | run PREFIX PROGRAM [ARGUMENTS...] | stop PREFIX" >&2
    exit 2
}
fail() {
    echo "$me: $*" >&2
    exit 1
}

find_wine() {
    if [ -z "${WINE64:-}" ]; then
        for candidate in "$(command -v wine64 2>/dev/null)" /usr/lib/wine/wine64 /usr/lib64/wine/wine64 \
                         /opt/wine-stable/bin/wine64 "$(command -v wine 2>/dev/null)"; do
            if [ -n "$candidate" ] && [ -x "$candidate" ]; then
                WINE64=$candidate
                break
            fi
        done
    fi
    [ -n "${WINE64:-}" ] && [ -x "$WINE64" ] ||
        fail "Wine not found: install it (Debian: apt-get install wine64) or set WINE64 to its wine64"
    if [ -z "${WINESERVER:-}" ]; then
        WINESERVER=$(dirname "$WINE64")/wineserver
        [ -x "$WINESERVER" ] || WINESERVER=$(command -v wineserver 2>/dev/null || true)
    fi
    [ -n "$WINESERVER" ] && [ -x "$WINESERVER" ] || fail "wineserver not found beside $WINE64: set WINESERVER"
    # Debian's wine64 runs without Wine's preloader; with address-space
    # randomisation a start then now and then fails at once without a word.
    LAUNCH=()
    if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
        LAUNCH=(setarch "$(uname -m)" -R)
    fi
}

# PREFIX as an absolute path (Wine wants one) in $prefix.
take_prefix() {
    [ -n "${1:-}" ] || usage
    case "$1" in
    /*) prefix=$1 ;;
    *) prefix=$PWD/$1 ;;
    esac
    export WINEPREFIX=$prefix WINEARCH=win64
    export WINEDEBUG=${WINEDEBUG:--all}
    # No .NET or HTML engine installers, no crash dialog, no menu entries.
    export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"}
}

# Runs a Wine program with its output and that of the server and the service
# processes it may start kept out of the caller's.
quiet_wine() {
    "${LAUNCH[@]}" "$WINE64" "$@" </dev/null >/dev/null 2>&1
}

# The Windows path of a file of this machine: Wine's drive Z: is its root.
windows_path() {
    local path
    path=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")
    echo "Z:${path//\//\\}"
}

create() {
    take_prefix "${1:-}"
    local machine=${2:-laptop-kws}
    [ $# -le 2 ] || usage
    local description
    if [ -f "$kit/vcodec/machines/$machine.json" ]; then
        description=$kit/vcodec/machines/$machine.json
    elif [ -f "$machine" ]; then
        description=$machine
    else
        fail "no machine $machine: name one of $(cd "$kit/vcodec/machines" && ls ./*.json | sed 's|^\./||; s|\.json$||' | tr '\n' ' ')or give a description file"
    fi
    find_wine
    mkdir -p "$prefix" || fail "cannot make the folder $prefix"
    local made=
    if [ ! -f "$prefix/system.reg" ]; then
        echo "$me: making the Wine prefix $prefix (a minute at most)"
        DISPLAY= quiet_wine wineboot -i || fail "wineboot could not make the prefix $prefix"
        made=1
    fi
    # The virtual codec serves the audio devices: Wine's own driver would only
    # probe the sound system and print noise.
    quiet_wine reg add 'HKCU\Software\Wine\Drivers' /v Audio /t REG_SZ /d '' /f ||
        fail "could not turn Wine's audio driver off in $prefix"
    local dll
    for dll in "$kit/bin/OrvWovApi.dll" "$kit/vcodec/OrvVirtualCodec.dll"; do
        quiet_wine regsvr32 /s "$(windows_path "$dll")" || fail "registering $dll failed (regsvr32 exit code $?)"
    done
    # Where the driver package installs its capture library.
    local hda="$prefix/drive_c/Program Files/Orvane/Audio/HDA"
    mkdir -p "$hda" && cp "$kit/vcodec/VoxCapLib64.dll" "$hda/" || fail "could not install the capture library in $hda"
    local said
    said=$("${LAUNCH[@]}" "$WINE64" "$kit/vcodec/vcodec-params.exe" machine "$(windows_path "$description")" \
           </dev/null 2>&1) || fail "the machine was refused: ${said//$'\r'/}"
    # A new prefix's registry reaches its files when its server ends. A prefix
    # that was there may have a server kept running (wineserver -p), which
    # never ends; its programs see the registrations through it at once.
    if [ -n "$made" ]; then
        "$WINESERVER" -w
    fi
    echo "$me: prefix $prefix ready: OrvWovApi.dll and the virtual codec registered, machine $(basename "$description" .json)"
    echo "$me: run programs there with: $0 run $prefix PROGRAM [ARGUMENTS...]"
}

# The little-endian number of $2 bytes at offset $3 of file $1.
number_at() {
    od -An -t"u$2" -j"$3" -N"$2" "$1" 2>/dev/null | tr -d ' '
}

# The names of the DLLs a 64-bit Windows program or DLL imports, one a line,
# read from its import directory.
imported_dlls() {
    local file=$1 pe optional sections count import at i va vsize raw rawsize offset name
    pe=$(number_at "$file" 4 60) || return 0
    [ -n "$pe" ] && [ "$(number_at "$file" 2 $((pe + 24)))" = 523 ] || return 0 # PE32+
    count=$(number_at "$file" 2 $((pe + 6)))
    optional=$((pe + 24))
    sections=$((optional + $(number_at "$file" 2 $((pe + 20)))))
    import=$(number_at "$file" 4 $((optional + 120)))
    [ "${import:-0}" -gt 0 ] || return 0
    # A relative virtual address as a file offset, through the section table.
    offset_of() {
        for ((i = 0; i < count; i++)); do
            at=$((sections + 40 * i))
            vsize=$(number_at "$file" 4 $((at + 8)))
            va=$(number_at "$file" 4 $((at + 12)))
            rawsize=$(number_at "$file" 4 $((at + 16)))
            raw=$(number_at "$file" 4 $((at + 20)))
            [ "$rawsize" -gt "$vsize" ] && vsize=$rawsize
            if [ "$1" -ge "$va" ] && [ "$1" -lt $((va + vsize)) ]; then
                echo $(($1 - va + raw))
                return 0
            fi
        done
        return 1
    }
    offset=$(offset_of "$import") || return 0
    while :; do
        name=$(number_at "$file" 4 $((offset + 12)))
        [ "${name:-0}" -gt 0 ] || break
        at=$(offset_of "$name") || break
        tail -c +$((at + 1)) "$file" | head -c 256 | tr '\0' '\n' | head -n 1
        offset=$((offset + 20))
    done
}

# The DLLs PROGRAM imports, directly or through the DLLs beside it, that are
# neither beside it nor DLLs of the prefix's Windows.
missing_dlls() {
    local folder system queue=("$1") seen=" " file dll found
    folder=$(dirname "$1")
    system="$prefix/drive_c/windows/system32"
    while [ ${#queue[@]} -gt 0 ]; do
        file=${queue[0]}
        queue=("${queue[@]:1}")
        while IFS= read -r dll; do
            [ -n "$dll" ] && [[ $seen != *" ${dll,,} "* ]] || continue
            seen+="${dll,,} "
            found=$(find "$folder" -maxdepth 1 -iname "$dll" 2>/dev/null | head -n 1)
            if [ -n "$found" ]; then
                queue+=("$found")
            elif [ -z "$(find "$system" -maxdepth 1 -iname "$dll" 2>/dev/null | head -n 1)" ]; then
                echo "$dll"
            fi
        done < <(imported_dlls "$file")
    done
}

run() {
    take_prefix "${1:-}"
    shift
    [ $# -ge 1 ] || usage
    [ -f "$prefix/system.reg" ] || fail "$prefix is not a Wine prefix: make it with $me create $prefix"
    find_wine
    # The first program of a session starts the server and the services, which
    # would hold on to the caller's output: that one runs quietly first.
    quiet_wine cmd /c exit 0
    local status=0
    "${LAUNCH[@]}" "$WINE64" "$@" || status=$?
    # Windows' loader ends a program whose DLL is missing before it runs,
    # with STATUS_DLL_NOT_FOUND (0xC0000135), of which a Unix exit code keeps 53;
    # under Wine nothing is said. A program that exits with 53 itself misses
    # nothing and gets no word.
    if [ "$status" -eq 53 ] && [ -f "$1" ]; then
        local missing
        missing=$(missing_dlls "$1" | paste -sd, - | sed 's/,/, /g')
        if [ -n "$missing" ]; then
            echo "$me: $1 could not start: it needs $missing (imported by it or by a DLL beside it)," \
                 "found neither beside it nor among the DLLs of Windows" >&2
            echo "$me: a client built with mingw-w64 without -static imports its compiler's C++ runtime: link it" \
                 "-static, or copy the DLLs beside it (the kit's runtime/ holds those of the kit's compiler;" \
                 "orvwovapi_copy_dlls(TARGET) copies them after each build)" >&2
        fi
    fi
    return "$status"
}

stop() {
    take_prefix "${1:-}"
    [ $# -eq 1 ] || usage
    find_wine
    "$WINESERVER" -k 2>/dev/null
    "$WINESERVER" -w 2>/dev/null
    return 0
}

[ $# -ge 1 ] || usage
command=$1
shift
case "$command" in
create) create "$@" ;;
run) run "$@" ;;
stop) stop "$@" ;;
*) usage ;;
esac
