#!/bin/bash
# cmake/wineprefix.sh as the README uses it: prefix paths relative to the
# current folder, a pristine copy made by wineboot alone, and a message with
# exit code 2 for a wrong command line (never a silent failure).
#   wineprefix_script_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
script=$(cd "$(dirname "$0")/../../cmake" && pwd)/wineprefix.sh
work=$(mktemp -d "$build/wineprefix-script-test.XXXXXX")
cleanup() {
    for p in "$work"/copy "$work"/fresh; do
        [ -d "$p" ] && "$script" stop "$p" 2>/dev/null || true
    done
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
cd "$build"
rel=$(basename "$work")

# A relative copy of the build's prefix runs a program, relative too.
"$script" clone wineprefix "$rel/copy" || fail "clone with relative paths exited $?"
out=$(ORV_WINEPREFIX="$rel/copy" "$build/wine-run.sh" cmd /c echo ran-in-copy | tr -d '\r')
[ "$out" = ran-in-copy ] || fail "a program in the relative copy printed '$out'"

# A fresh prefix holds no registration of ours: the device enumerator is
# Wine's own, and nothing of the virtual codec is there.
"$script" fresh wineprefix-pristine "$rel/fresh" || fail "fresh with relative paths exited $?"
q=$(ORV_WINEPREFIX="$rel/fresh" "$build/wine-run.sh" reg query \
    'HKLM\Software\Classes\CLSID\{BCDE0395-E52F-467C-8E3D-C4579291692E}\InprocServer32' /ve | tr -d '\r')
case "$q" in
*mmdevapi.dll*) ;;
*) fail "the fresh prefix's device enumerator is not Wine's own: $q" ;;
esac
if ORV_WINEPREFIX="$rel/fresh" "$build/wine-run.sh" reg query 'HKLM\Software\Orvane' >/dev/null 2>&1; then
    fail "the fresh prefix holds HKLM\\Software\\Orvane"
fi

# Wrong command lines: exit 2 with the usage, or 1 with the reason.
set +e
msg=$("$script" 2>&1); rc=$?
[ $rc -eq 2 ] && [[ $msg == usage:* ]] || fail "no arguments: exit $rc, '$msg'"
msg=$("$script" clone "$rel/copy" 2>&1); rc=$?
[ $rc -eq 2 ] && [[ $msg == usage:* ]] || fail "clone with one path: exit $rc, '$msg'"
msg=$("$script" clone "$rel/missing" "$rel/other" 2>&1); rc=$?
[ $rc -eq 1 ] && [[ $msg == *"not a prepared prefix"* ]] || fail "clone of a missing prefix: exit $rc, '$msg'"
set -e
echo "wineprefix.sh: relative paths, fresh copies and usage errors as documented"
