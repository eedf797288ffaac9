#!/bin/bash
# wovctl doctor and capture on Wine's own audio, in a prefix where nothing of
# ours is registered (no virtual codec, no OrvWovApi): both end on their own,
# doctor with the exit code of a link and the links that are missing named,
# capture with a description that vcodec-params accepts.
#   doctor_on_wine_audio_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
script=$(cd "$(dirname "$0")/../../cmake" && pwd)/wineprefix.sh
prefix="$build/wineprefix-doctor-wine-audio"
work=$(mktemp -d "$build/doctor-wine-audio.XXXXXX")
cleanup() {
    "$script" stop "$prefix" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

"$script" fresh "$build/wineprefix-pristine" "$prefix" || fail "the fresh prefix could not be made"
export ORV_WINEPREFIX="$prefix"
run() { "$build/wine-run.sh" "$@" 2>>"$work/stderr"; }

set +e
run "$build/bin/wovctl.exe" doctor --json >"$work/doctor.json"
doctor=$?
run "$build/bin/wovctl.exe" capture 'C:\captured.json' --json >"$work/capture.json"
capture=$?
run "$build/bin/vcodec-params.exe" check 'C:\captured.json' >"$work/check.txt"
check=$?
set -e

python3 - "$work/doctor.json" "$doctor" "$work/capture.json" "$capture" "$prefix/drive_c/captured.json" <<'EOF' ||
import json, sys
doctor_path, doctor_rc, capture_path, capture_rc, described = sys.argv[1:6]
doctor_rc, capture_rc = int(doctor_rc), int(capture_rc)
d = json.load(open(doctor_path, encoding="utf-8"))
links = {l["link"]: l for l in d["links"]}
first = next((l for l in d["links"] if l["status"] == "failed"), None)
problems = []
if first is None:
    problems.append("doctor found nothing missing on a machine without the driver package")
elif d["first_failure"] != first["link"]:
    problems.append("first_failure %r is not the first failed link %r" % (d["first_failure"], first["link"]))
if not 10 <= doctor_rc <= 21 or d["exit_code"] != doctor_rc:
    problems.append("doctor exited %d (JSON says %r), not a link's code" % (doctor_rc, d["exit_code"]))
for key in ("speech_apo", "endpoint_property_service", "capture_library", "dll_registration"):
    if links[key]["status"] != "failed" or not links[key].get("advice"):
        problems.append("%s is not reported missing with advice: %r" % (key, links[key]))
if links["dll"]["status"] != "skipped":
    problems.append("the DLL was asked although it is not registered")
c = json.load(open(capture_path, encoding="utf-8"))
if capture_rc != 0 or c["exit_code"] != 0:
    problems.append("capture exited %d" % capture_rc)
m = json.load(open(described, encoding="utf-8"))
if m.get("apo") != {"registered": False} or m.get("propertyService") != {"registered": False}:
    problems.append("the capture does not say that the components are missing: %r" % m)
for p in problems:
    print("FAIL: " + p, file=sys.stderr)
sys.exit(1 if problems else 0)
EOF
    fail "$(cat "$work/doctor.json")"
[ "$check" -eq 0 ] || fail "vcodec-params check refused the capture: $(cat "$work/check.txt")"
echo "doctor exited $doctor; capture and check succeeded"
