#!/bin/bash
# Ctrl-C in wovctl's wait, listen and record, as a user at a terminal meets it:
# the terminal's SIGINT reaches the Wine process, which hands it to the
# program's console control handler as CTRL_C_EVENT. Each case waits for the
# program's own progress line (its standard error, through a FIFO) before it
# interrupts, then checks the exit code (7), the summary on standard output
# and the WAV file: finished with what was read, or none when nothing was.
#   wovctl_interrupt_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d)
prefix="$tmp/wineprefix"
cleanup() {
    "$source/cmake/wineprefix.sh" stop "$prefix" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

"$source/cmake/wineprefix.sh" clone "$build/wineprefix" "$prefix"
export ORV_WINEPREFIX="$prefix"
run() { "$build/wine-run.sh" "$@"; }
laptop="Z:$(echo "$source/sim/machines/laptop-kws.json" | tr / '\\')"
run "$build/bin/vcodec-params.exe" machine "$laptop" >/dev/null
hda="$prefix/drive_c/Program Files/Orvane/Audio/HDA"
mkdir -p "$hda" && cp "$build/voxcap/VoxCapLib64.dll" "$hda/"

# start NAME ARGS...: wovctl in the background, its standard output into
# NAME.out, its standard error readable line by line on descriptor 3.
start() {
    local name=$1
    shift
    rm -f "$tmp/$name.err"
    mkfifo "$tmp/$name.err"
    # Started directly, so that $! is the Wine process itself (wine-run.sh execs it).
    "$build/wine-run.sh" "$build/bin/wovctl.exe" "$@" >"$tmp/$name.out" 2>"$tmp/$name.err" &
    pid=$!
    exec 3<"$tmp/$name.err"
}
# until_said TEXT: reads the program's standard error until a line holds TEXT.
until_said() {
    local line
    while IFS= read -r -t 60 -u 3 line; do
        echo "  said: ${line//$'\r'/}"
        [[ $line == *"$1"* ]] && return 0
    done
    fail "the program never said '$1'"
}
# interrupt: Ctrl-C; the rest of standard error into rest.err, the exit code
# into $rc.
interrupt() {
    kill -INT "$pid"
    cat <&3 >"$tmp/rest.err"
    exec 3<&-
    set +e
    wait "$pid"
    rc=$?
    set -e
}
wav_frames() {
    python3 - "$1" <<'PY'
import struct, sys
data = open(sys.argv[1], 'rb').read()
assert data[:4] == b'RIFF' and data[8:12] == b'WAVE'
at = 12
while at + 8 <= len(data):
    tag, size = data[at:at + 4], struct.unpack('<I', data[at + 4:at + 8])[0]
    if tag == b'fmt ':
        assert struct.unpack('<HHI', data[at + 8:at + 16]) == (3, 1, 16000), 'not 16 kHz mono float'
    if tag == b'data':
        assert size == len(data) - at - 8, 'the data chunk does not end the file'
        print(size // 4)
        sys.exit(0)
    at += 8 + size + (size & 1)
sys.exit('no data chunk')
PY
}
json_field() {
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(eval(sys.argv[2], {}, {"d": d}))' "$@"
}

echo "listen, interrupted while waiting for the keyword"
start listen-waiting listen -o 'C:\waiting.wav' -t 60 --json
until_said "waiting for the keyword"
interrupt
[ "$rc" -eq 7 ] || fail "listen exited with $rc, not 7: $(cat "$tmp/listen-waiting.out")"
[ "$(json_field "$tmp/listen-waiting.out" 'd["outcome"], d["exit_code"], d["error"]["reason"]')" = \
  "('interrupted', 7, 'interrupted while waiting for the keyword')" ] || fail "listen's summary: $(cat "$tmp/listen-waiting.out")"
[ ! -e "$prefix/drive_c/waiting.wav" ] || fail "listen left a WAV file with nothing in it"

echo "listen, interrupted while reading the speech"
start listen-reading listen -o 'C:\reading.wav' -t 60 --hangover 0 --max-seconds 60
until_said "waiting for the keyword"
run "$build/bin/vcodec-params.exe" hear 60000 >/dev/null || fail "nobody heard the keyword"
until_said "reading speech"
interrupt
out=$(tr -d '\r' <"$tmp/listen-reading.out")
[ "$rc" -eq 7 ] || fail "listen exited with $rc, not 7: $out"
grep -qx "  end: interrupted" <<<"$out" || fail "the summary does not say why the reading ended: $out"
grep -qx 'wav: C:\\reading.wav' <<<"$out" || fail "the summary names no WAV file: $out"
grep -q "^wovctl listen: interrupted; the speech read until then is in C:\\\\reading.wav" "$tmp/rest.err" ||
    fail "nothing on standard error says it was interrupted: $(cat "$tmp/rest.err")"
frames=$(echo "$out" | sed -n 's/^  frames: \([0-9]*\)$/\1/p')
[ -n "$frames" ] && [ "$frames" -gt 0 ] || fail "no frames read: $out"
[ "$(wav_frames "$prefix/drive_c/reading.wav")" = "$frames" ] || fail "the WAV file does not hold the $frames frames read"

echo "wait, interrupted"
start wait wait -t 60
until_said "waiting for the keyword"
interrupt
out=$(tr -d '\r' <"$tmp/wait.out")
[ "$rc" -eq 7 ] || fail "wait exited with $rc, not 7: $out"
grep -qx "outcome: interrupted" <<<"$out" || fail "wait's summary: $out"
grep -qx "exit_code: 7" <<<"$out" || fail "wait's summary: $out"

echo "record, interrupted"
start record record -o 'C:\recording.wav' -s 60 --json
until_said "recording:"
interrupt
[ "$rc" -eq 7 ] || fail "record exited with $rc, not 7: $(cat "$tmp/record.out")"
[ "$(json_field "$tmp/record.out" 'd["exit_code"], d["file"], d["frames"] > 0')" = "(7, 'C:\\\\recording.wav', True)" ] ||
    fail "record's summary: $(cat "$tmp/record.out")"
[ "$(wav_frames "$prefix/drive_c/recording.wav")" = "$(json_field "$tmp/record.out" 'd["frames"]')" ] ||
    fail "the WAV file does not hold what was recorded"
echo "Ctrl-C stops wait, listen and record with what they have"
