#!/bin/bash
# The kit's samples as a client developer gets them: from the ZIP, unpacked,
# built with find_package(OrvWovApi) and run in a prefix the kit's own script
# set up (the laptop machine), and the in-process test in a prefix where
# nothing is registered. After the ZIP is made nothing of the source tree is
# used but the prefix template (a copy of what wineboot makes).
#   - settings_sample: the settings read, changed and read back, a refusal
#     explained by its error code, the defaults restored;
#   - training_sample: the three recordings the kit ships, each verified, the
#     model built, the user keyword enabled (wovctl then sees a trained user);
#   - endpoint_status_sample: the keyword microphone unplugged and plugged
#     back with vcodec-params, each change seen (synchronised on the sample's
#     own lines);
#   - in_process_test: the virtual codec and the DLL in its own process.
#   kit_samples_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
tmp=$(mktemp -d)
cleanup() {
    if [ -x "$tmp/kit/wine/orv-prefix.sh" ]; then
        "$tmp/kit/wine/orv-prefix.sh" stop "$tmp/prefix" >/dev/null 2>&1 || true
        "$tmp/kit/wine/orv-prefix.sh" stop "$tmp/bare" >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

python3 "$source/tools/release/package.py" kit "$build" "$tmp/package" >"$tmp/pack.log" 2>&1 ||
    { cat "$tmp/pack.log"; fail "packing the kit"; }
zips=("$tmp"/package/OrvWovApi-*-win64.zip)
mkdir "$tmp/unpacked"
(cd "$tmp/unpacked" && cmake -E tar xf "${zips[0]}")
mv "$tmp/unpacked"/OrvWovApi-*-win64 "$tmp/kit"
cd "$tmp/kit"

# The prefix: the kit's script registers everything in a copy of a fresh one.
"$source/cmake/wineprefix.sh" fresh "$build/wineprefix-pristine" "$tmp/prefix"
wine/orv-prefix.sh create "$tmp/prefix" >/dev/null || fail "orv-prefix.sh create exited with $?"
run() { wine/orv-prefix.sh run "$tmp/prefix" "$@"; }
windows() { echo "Z:$(echo "$1" | tr / '\\')"; }

cmake -S sample -B sample-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" \
      -DCMAKE_PREFIX_PATH="$PWD" >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "configuring"; }
cmake --build sample-build >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "building the samples"; }

expect_lines() { # expect_lines OUTPUT LINE...: every LINE is a line of OUTPUT
    local out=$1 line
    shift
    for line in "$@"; do
        grep -qxF -- "$line" <<<"$out" || fail "no line '$line' in: $out"
    done
}

echo "settings_sample"
out=$(run sample-build/settings_sample.exe | tr -d '\r') || fail "settings_sample exited with $?: $out"
expect_lines "$out" "default keyword: 1" "wake-up Cortana: 1" "enabled keywords: 1 default, 0 user" \
    "SetWakeupCortana(0): 0x00000000, error code 0" "wake-up Cortana is now 0" \
    "SetWakeupCortana(1): 0x00000000, error code 0" "wake-up Cortana is now 1" "trained user: 0" \
    "SetUserKeywordEnable(1): 0x80040A02, error code 2" "refused: train a user keyword first" \
    "SwitchDefaultKeyword(1): 0x00000000" "ResetKeywordEnableSettings: 0x00000000"

echo "training_sample"
recordings=()
for n in 1 2 3; do
    recordings+=("$(windows "$PWD/sample/recordings/keyword-$n.wav")")
done
[ "$(sha256sum sample/recordings/keyword-*.wav | cut -d' ' -f1 | sort -u | wc -l)" -eq 3 ] ||
    fail "the kit's three recordings are not three different ones"
out=$(run sample-build/training_sample.exe "${recordings[@]}" | tr -d '\r') || fail "training_sample exited with $?: $out"
[ "$(echo "$out" | grep -c '^verify .*: 0x00000000, training result 1$')" -eq 3 ] || fail "not every recording was accepted: $out"
expect_lines "$out" "model: 0x00000000, training result 1" "trained user: 1" \
    "user keyword enabled: 0x00000000, error code 0"
status=$(run bin/wovctl.exe status --json | tr -d '\r')
echo "$status" | grep -q '"trained_user": true' || fail "wovctl sees no trained user: $status"
echo "$status" | grep -q '"user_keyword": 1' || fail "wovctl sees the user keyword off: $status"

echo "endpoint_status_sample"
mic='{0.0.1.00000000}.{4e1b2c3d-0a9f-4d5e-8c71-2f6a9b3e1d01}'
mkfifo "$tmp/status.out"
wine/orv-prefix.sh run "$tmp/prefix" sample-build/endpoint_status_sample.exe 2 60 >"$tmp/status.out" &
sample=$!
exec 3<"$tmp/status.out"
until_said() {
    local line
    while IFS= read -r -t 60 -u 3 line; do
        line=${line//$'\r'/}
        echo "  said: $line"
        [ "$line" = "$1" ] && return 0
    done
    fail "endpoint_status_sample never said '$1'"
}
until_said "now: keyword endpoint $mic"
until_said "waiting for endpoint changes"
run vcodec/vcodec-params.exe state "$mic" unplugged >/dev/null
until_said "status changed: no keyword endpoint"
run vcodec/vcodec-params.exe state "$mic" active >/dev/null
until_said "status changed: keyword endpoint $mic"
exec 3<&-
wait "$sample" || fail "endpoint_status_sample exited with $?"

echo "in_process_test, with nothing registered"
"$source/cmake/wineprefix.sh" fresh "$build/wineprefix-pristine" "$tmp/bare"
[ -f sample-build/OrvWovApi.dll ] && [ -f sample-build/OrvVirtualCodec.dll ] ||
    fail "the DLLs the in-process test loads are not beside it"
out=$(wine/orv-prefix.sh run "$tmp/bare" sample-build/in_process_test.exe \
          "$(windows "$PWD/vcodec/machines/laptop-kws.json")" | tr -d '\r') || fail "in_process_test exited with $?: $out"
[ "$(echo "$out" | tail -n 1)" = PASSED ] || fail "in_process_test: $out"
[ "$(echo "$out" | grep -c '^ok   ListenOnce armed, was woken and read a packet$')" -eq 2 ] || fail "in_process_test: $out"
echo "every sample built from the kit and ran"
