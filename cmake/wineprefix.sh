#!/bin/bash
# Sets up and controls the Wine prefixes of the build.
#   wineprefix.sh create PREFIX BINDIR DLL...   new prefix, quiet audio, DLLs registered
#   wineprefix.sh clone SRC DST                 copy of a ready prefix (for tests that
#                                               change registration), with its wineserver
#                                               started as by 'start'
#   wineprefix.sh fresh TEMPLATE DST            copy of a prefix that nothing but
#                                               'wineboot -i' has touched (TEMPLATE,
#                                               made on first use), with its wineserver
#                                               started as by 'start'
#   wineprefix.sh start PREFIX                  persistent wineserver for a test run
#   wineprefix.sh stop PREFIX                   end the wineserver and wait for it
# Prefix paths may be relative to the current folder.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/wine-env.sh"

usage() {
    echo "usage: $0 create PREFIX BINDIR DLL... | clone SRC DST | fresh TEMPLATE DST | start PREFIX | stop PREFIX" >&2
    exit 2
}

# Wine takes only an absolute WINEPREFIX (a relative one makes it exit 1
# without a word), so every prefix argument is made absolute first.
absolute() {
    case "$1" in
    /*) printf '%s\n' "$1" ;;
    *) printf '%s/%s\n' "$PWD" "$1" ;;
    esac
}

# Copies the ready prefix $1 to $2 (replacing an earlier copy) and starts the
# copy's own wineserver.
copy_prefix() {
    local src=$1 dst=$2 marker=$3
    if [ ! -f "$src/$marker" ]; then
        echo "wineprefix: $src is not a prepared prefix (no $marker)" >&2
        exit 1
    fi
    exec 9>"$src.lock"
    flock -s 9
    # A server left running for an earlier copy (a run that was interrupted,
    # or `ctest --repeat`, which sets fixtures up again without their
    # clean-up) is found through the directory's inode: end it while the
    # directory is still there, or it stays for good, unreachable.
    if [ -d "$dst" ]; then
        "$0" stop "$dst"
    fi
    rm -rf "$dst"
    mkdir -p "$(dirname "$dst")"
    # The files of drive_c are shared by hard links (tests add files there but
    # change none); the registry, which Wine rewrites, is copied.
    cp -a --link "$src" "$dst"
    for f in "$src"/*.reg; do
        rm -f "$dst/$(basename "$f")"
        cp -a "$f" "$dst/"
    done
    rm -f "$dst/$marker" && cp -a "$src/$marker" "$dst/"
    # Wine names the server of a prefix in this file: a copy would share the
    # source prefix's server, and with it its registry.
    rm -f "$dst/wineserver"
    exec 9>&-
    # The first Wine process of a prefix starts its server and service
    # processes; started from a test they would hold CTest's output pipe open,
    # and CTest would wait for them until the test times out.
    "$0" start "$dst"
}

[ $# -ge 1 ] || usage
cmd=$1; shift
case "$cmd" in
create)
    [ $# -ge 2 ] || usage
    export WINEPREFIX; WINEPREFIX=$(absolute "$1"); bindir=$2; shift 2
    mkdir -p "$(dirname "$WINEPREFIX")"
    exec 9>"$WINEPREFIX.lock"
    flock 9
    rm -f "$WINEPREFIX/.orv-ready"
    if [ ! -f "$WINEPREFIX/system.reg" ]; then
        "${WINE_LAUNCH[@]}" "$WINE64" wineboot -i >/dev/null 2>&1
    fi
    # No audio driver: Wine's own drivers would probe ALSA and print noise.
    "${WINE_LAUNCH[@]}" "$WINE64" reg add 'HKCU\Software\Wine\Drivers' /v Audio /t REG_SZ /d '' /f >/dev/null 2>&1
    for dll in "$@"; do
        if ! "${WINE_LAUNCH[@]}" "$WINE64" regsvr32 /s "$bindir/$dll" >/dev/null 2>&1; then
            echo "wineprefix: registering $dll failed" >&2
            exit 1
        fi
    done
    "$WINESERVER" -w
    touch "$WINEPREFIX/.orv-ready"
    ;;
clone)
    [ $# -eq 2 ] || usage
    copy_prefix "$(absolute "$1")" "$(absolute "$2")" .orv-ready
    ;;
fresh)
    [ $# -eq 2 ] || usage
    template=$(absolute "$1"); dst=$(absolute "$2")
    (
        mkdir -p "$(dirname "$template")"
        exec 9>"$template.lock"
        flock 9
        if [ ! -f "$template/.orv-pristine" ]; then
            rm -rf "$template"
            if ! WINEPREFIX=$template "${WINE_LAUNCH[@]}" "$WINE64" wineboot -i >/dev/null 2>&1; then
                echo "wineprefix: wineboot -i failed for $template" >&2
                exit 1
            fi
            WINEPREFIX=$template "$WINESERVER" -w
            # Outside drive_c and the registry: Windows programs never see it.
            touch "$template/.orv-pristine"
        fi
    )
    copy_prefix "$template" "$dst" .orv-pristine
    # wine-run.sh runs programs only in a prefix marked ready; this one is
    # ready as wineboot left it.
    touch "$dst/.orv-ready"
    ;;
start)
    [ $# -eq 1 ] || usage
    export WINEPREFIX; WINEPREFIX=$(absolute "$1")
    "$WINESERVER" -k 2>/dev/null || true
    # Nothing of the server and its services may hold on to the caller's output, or
    # CTest would wait for them.
    "$WINESERVER" -p </dev/null >/dev/null 2>&1
    "${WINE_LAUNCH[@]}" "$WINE64" cmd /c exit 0 >/dev/null 2>&1 </dev/null
    ;;
stop)
    [ $# -eq 1 ] || usage
    export WINEPREFIX; WINEPREFIX=$(absolute "$1")
    "$WINESERVER" -k 2>/dev/null || true
    "$WINESERVER" -w 2>/dev/null || true
    ;;
*)
    usage
    ;;
esac
