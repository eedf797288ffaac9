#!/bin/bash
# The test bundle as a user runs it where nothing of it was ever installed: a
# Wine prefix that nothing but 'wineboot -i' has touched, the ZIP unpacked
# into a folder whose path has a space and a letter beyond ASCII, and its one
# command run there. Then the checks: the run ends with 0 failed; the skipped
# cases are exactly those the runner explains, each with its reason; the
# programs named are among those run; the JUnit file says the same; the runner
# said where it looked and found nothing left; the prefix's registry
# (HKLM\Software\Classes and HKCU\Software, exported before and after) is as it
# was, and Wine's own CLSID_MMDeviceEnumerator is still Wine's. Of HKCU\Software
# only Wine's own settings (HKCU\Software\Wine) are left out: Wine's
# components write them at their first use (its audio driver's key when a
# program first uses the system's audio devices, its display metrics when one
# first opens a window), as Windows keeps caches of its own.
#   fresh_prefix_test.sh BUILD_DIR ZIP "PROGRAM..." [orv-test argument...]
set -euo pipefail
[ $# -ge 3 ] || { echo "usage: $0 BUILD_DIR ZIP \"PROGRAM...\" [orv-test argument...]" >&2; exit 2; }
build=$(cd "$1" && pwd)
zip=$2
required=$3
shift 3
source=$(cd "$(dirname "$0")/../.." && pwd)
prefix=$build/wineprefix-bundle-proof
export ORV_WINEPREFIX=$prefix
run() { "$build/wine-run.sh" "$@"; }
fail() {
    echo "FAIL: $*"
    exit 1
}
cleanup() {
    "$source/cmake/wineprefix.sh" stop "$prefix" >/dev/null 2>&1 || true
}
trap cleanup EXIT

# The bundle as the build packs it now.
cmake --build "$build" --target test-bundle >"$build/bundle-proof-build.log" 2>&1 ||
    { cat "$build/bundle-proof-build.log"; fail "building the test bundle"; }
[ -f "$zip" ] || fail "no test bundle at $zip"
"$source/cmake/wineprefix.sh" fresh "$build/wineprefix-pristine" "$prefix"

folder='Prüfung und Test'
mkdir -p "$prefix/drive_c/$folder"
(cd "$prefix/drive_c/$folder" && cmake -E tar xf "$zip")
name=$(basename "$zip" .zip)
[ -f "$prefix/drive_c/$folder/$name/orv-test.exe" ] || fail "the ZIP holds no $name/orv-test.exe"
windows="C:\\$folder\\$name"

# Wine writes a few keys of its own at a prefix's first programs (its
# temporary system parameters): they are written before the registry is
# exported, by the runner itself listing what it would run.
(cd "$prefix/drive_c/$folder/$name" && run "$windows\\orv-test.exe" --list >/dev/null) ||
    fail "orv-test --list failed"
export_registry() {
    run reg export 'HKLM\Software\Classes' "C:\\$1-classes.reg" /y >/dev/null 2>&1 || fail "reg export of HKLM\\Software\\Classes"
    run reg export 'HKCU\Software' "C:\\$1-user.reg" /y >/dev/null 2>&1 || fail "reg export of HKCU\\Software"
    # The server writes the registry files lazily; the export is what it holds.
    iconv -f UTF-16LE -t UTF-8 "$prefix/drive_c/$1-classes.reg" | tr -d '\r' >"$build/bundle-proof-$1-classes.reg"
    iconv -f UTF-16LE -t UTF-8 "$prefix/drive_c/$1-user.reg" | tr -d '\r' |
        awk '/^\[/ { wine = index($0, "[HKEY_CURRENT_USER\\Software\\Wine") == 1 } !wine' \
            >"$build/bundle-proof-$1-user.reg"
}
export_registry before
grep -A2 -F '[HKEY_LOCAL_MACHINE\Software\Classes\CLSID\{BCDE0395-E52F-467C-8E3D-C4579291692E}\InprocServer32]' \
    "$build/bundle-proof-before-classes.reg" | grep -qi 'mmdevapi.dll' ||
    fail "the fresh prefix's CLSID_MMDeviceEnumerator is not Wine's mmdevapi.dll"

jobs=$(nproc)
set +e
(cd "$prefix/drive_c/$folder/$name" &&
    run "$windows\\orv-test.exe" --jobs "$jobs" --xml "$windows\\results.xml" "$@") >"$build/bundle-proof.log" 2>&1
status=$?
set -e
out=$(tr -d '\r' <"$build/bundle-proof.log")
echo "$out"
export_registry after

last=$(printf '%s\n' "$out" | sed '/^$/d' | tail -1)
[[ "$last" =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed,\ ([0-9]+)\ skipped$ ]] ||
    fail "the runner's last line is not 'N passed, M failed, K skipped': $last"
passed=${BASH_REMATCH[1]} failed=${BASH_REMATCH[2]} skipped=${BASH_REMATCH[3]}
[ "$failed" -eq 0 ] || fail "$failed failed"
[ "$passed" -gt 0 ] || fail "nothing passed"
[ "$status" -eq 0 ] || fail "orv-test exited with $status"

# Every skipped case is explained, with a reason, and nothing else is.
explained=$(printf '%s\n' "$out" | sed -n '/^skipped, and why:$/,/^$/p' | grep '^SKIPPED ' || true)
count=$(printf '%s' "$explained" | grep -c '^SKIPPED ' || true)
[ "$count" -eq "$skipped" ] || fail "$skipped skipped, but $count explained:
$explained"
if printf '%s\n' "$explained" | grep -Eq '^SKIPPED [^ ]+: *$'; then
    fail "a skipped case without a reason:
$explained"
fi

for program in $required; do
    printf '%s\n' "$out" | grep -Eq "^\[[0-9]+/[0-9]+\] $program: [0-9]+ passed" ||
        fail "$program was not among the programs run"
done

printf '%s\n' "$out" | grep -qx 'looked for what the run left behind in:' || fail "the runner did not say where it looked"
printf '%s\n' "$out" | grep -qx 'nothing is left behind' || fail "the runner found something left behind"

python3 - "$prefix/drive_c/$folder/$name/results.xml" "$passed" "$failed" "$skipped" <<'PY' || fail "the JUnit file"
import sys
import xml.etree.ElementTree as ET
root = ET.parse(sys.argv[1]).getroot()
passed, failed, skipped = (int(v) for v in sys.argv[2:5])
cases = [c for c in root.iter('testcase') if c.get('classname') != 'leftovers']
got_failed = sum(1 for c in cases if c.find('failure') is not None)
got_skipped = sum(1 for c in cases if c.find('skipped') is not None)
assert (len(cases) - got_failed - got_skipped, got_failed, got_skipped) == (passed, failed, skipped), \
    (len(cases), got_failed, got_skipped)
assert all(c.find('skipped').get('message') for c in cases if c.find('skipped') is not None)
print('results.xml: %d cases in %d programs' % (len(cases), len(root.findall('testsuite')) - 1))
PY

# The prefix's registry as it was before the run.
for part in classes user; do
    if ! diff -u "$build/bundle-proof-before-$part.reg" "$build/bundle-proof-after-$part.reg" >"$build/bundle-proof-$part.diff"; then
        head -60 "$build/bundle-proof-$part.diff"
        fail "the run changed the prefix's registry ($part)"
    fi
done
echo "the bundle ran in a fresh prefix from $windows: $last; the registry is as it was"
