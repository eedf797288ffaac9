#!/bin/bash
# Runs test programs of a build whole, each with its cases in a random order
# (--gtest_shuffle), in a copy of a Wine prefix where nothing is registered
# (made by cmake/wineprefix.sh fresh), one program after another, and checks
# that the run left the prefix's registry as it found it (HKLM\Software\Classes
# and HKCU\Software, as `reg export` writes them, but for HKCU\Software\Wine,
# where Wine keeps its own state: its desktop's metrics and its audio driver's
# key appear at their first use), and the files of its drive C: as they were.
# Prints a line per program and a last line "N programs passed, M failed";
# exits 1 when one failed or the run left something behind.
#   tests/whole_programs.sh BUILD [--stress] [--seed N] [--exclude REGEX] [--only REGEX]
# --stress adds the programs labelled stress (the long reliability runs);
# --seed fixes the order (default: a new one each run, printed by each
# program); --exclude and --only filter the program names.
set -uo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?usage: $0 BUILD [--stress] [--seed N] [--exclude REGEX] [--only REGEX]}" && pwd); shift
stress=0; seed=0; exclude='^$'; only='.'
while [ $# -gt 0 ]; do
    case "$1" in
    --stress) stress=1 ;;
    --seed) seed=$2; shift ;;
    --exclude) exclude=$2; shift ;;
    --only) only=$2; shift ;;
    *) echo "whole_programs: unknown option $1" >&2; exit 2 ;;
    esac
    shift
done
list=$build/test-programs.txt
[ -f "$list" ] || { echo "whole_programs: $list is missing; configure the build" >&2; exit 2; }

prefix=$build/wineprefix-whole-programs
out=$build/whole-programs
rm -rf "$out"; mkdir -p "$out"
"$here/cmake/wineprefix.sh" fresh "$build/wineprefix-pristine" "$prefix" >/dev/null || exit 1
export ORV_WINEPREFIX=$prefix
. "$here/cmake/wine-env.sh"
export WINEPREFIX=$prefix

# The registry as a client sees it, without the export's own header line.
registry() {
    local k
    for k in 'HKLM\Software\Classes' 'HKCU\Software'; do
        "${WINE_LAUNCH[@]}" "$WINE64" reg export "$k" 'C:\orv-registry.reg' /y >/dev/null 2>&1
        iconv -f UTF-16LE -t UTF-8 "$prefix/drive_c/orv-registry.reg" | tr -d '\r' | tail -n +2 |
            awk '/^\[/ { wine = index($0, "[HKEY_CURRENT_USER\\Software\\Wine") == 1 } !wine'
        rm -f "$prefix/drive_c/orv-registry.reg"
    done
}
registry >"$out/registry-before.reg"
files() { (cd "$prefix/drive_c" && find . -type f | sort); }
files >"$out/files-before.txt"

passed=0; failed=0
while read -r name folder labels; do
    [[ "$name" =~ $only ]] || continue
    [[ "$name" =~ $exclude ]] && continue
    [[ ",$labels," == *,stress,* && $stress -eq 0 ]] && continue
    shuffle=(--gtest_shuffle)
    [ "$seed" != 0 ] && shuffle+=(--gtest_random_seed="$seed")
    start=$(date +%s.%N)
    "$build/wine-run.sh" "$build/bin/$name.exe" "${shuffle[@]}" >"$out/$name.txt" 2>&1
    rc=$?
    seconds=$(echo "$(date +%s.%N) - $start" | bc)
    counts=$(tr -d '\r' <"$out/$name.txt" | sed -n 's/^\[  \(PASSED\|FAILED\|SKIPPED\) \] \([0-9]*\) tests\?[,.].*/\2 \1/p' | tr '\n' ' ')
    order=$(tr -d '\r' <"$out/$name.txt" | sed -n 's/^Note: Randomizing tests. orders with a seed of \([0-9]*\).*/seed \1/p')
    if [ $rc -eq 0 ]; then
        passed=$((passed + 1)); verdict=ok
    else
        failed=$((failed + 1)); verdict="FAILED (exit $rc, output in $out/$name.txt)"
    fi
    printf '%-48s %6.1f s  %s %s %s\n' "$name" "$seconds" "$verdict" "$counts" "$order"
    tr -d '\r' <"$out/$name.txt" | grep '^\[  FAILED  \] .*(' | sed 's/^/    /'
done <"$list"

registry >"$out/registry-after.reg"
files >"$out/files-after.txt"
"$here/cmake/wineprefix.sh" stop "$prefix"
changed=0
if ! diff -u "$out/registry-before.reg" "$out/registry-after.reg" >"$out/registry.diff"; then
    changed=1
    echo "the registry changed (HKLM\\Software\\Classes, HKCU\\Software):"
    head -40 "$out/registry.diff" | sed 's/^/    /'
else
    echo "the registry is unchanged (HKLM\\Software\\Classes, HKCU\\Software)"
fi
if ! diff "$out/files-before.txt" "$out/files-after.txt" >"$out/files.diff"; then
    changed=1
    echo "files of the prefix's drive C: were left behind or removed:"
    head -20 "$out/files.diff" | sed 's/^/    /'
else
    echo "the files of the prefix's drive C: are as before"
fi
echo "$passed programs passed, $failed failed"
[ $failed -eq 0 ] && [ $changed -eq 0 ]
