#!/bin/bash
# The kit as a new client developer gets it: the ZIP alone, unpacked in an
# empty folder, and the quick start of its README.md done step by step: make
# the Wine prefix with the kit's script, build the sample with
# find_package(OrvWovApi), run it, speak the keyword with vcodec-params hear,
# get the WAV. After the ZIP is packed nothing of the source or build tree is
# used, and Wine is found by the kit's script itself. Then the versions: the
# ZIP's name, CHANGES.md and the DLL's version resource agree.
#   kit_zip_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
cleanup() {
    if [ -x "$tmp/empty/$name/wine/orv-prefix.sh" ]; then
        "$tmp/empty/$name/wine/orv-prefix.sh" stop "$tmp/empty/$name/prefix" >/dev/null 2>&1 || true
    fi
    rm -rf "$tmp"
}
name=none
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

python3 "$source/tools/release/package.py" kit "$build" "$tmp/package" >"$tmp/pack.log" 2>&1 ||
    { cat "$tmp/pack.log"; fail "packing the kit"; }
zips=("$tmp"/package/OrvWovApi-*-win64.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "the packing made no single ZIP: ${zips[*]}"
zip=${zips[0]}
name=$(basename "$zip" .zip)
version=${name#OrvWovApi-}
version=${version%-win64}

mkdir "$tmp/empty"
cd "$tmp/empty"
cmake -E tar xf "$zip"
[ -d "$name" ] || fail "the ZIP does not unpack into $name"
# Nothing in the kit may point into the tree it was made from.
if grep -rlI -e "$source" -e "$build" "$name"; then
    fail "the files above name the source or build tree"
fi

# The quick start, as README.md gives it (only the prefix folder is named
# in full, and the sample is waited for).
cd "$name"
for step in 'wine/orv-prefix.sh create "$PWD/prefix"' \
            'cmake -S sample -B sample-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" -DCMAKE_PREFIX_PATH="$PWD"' \
            'wine/orv-prefix.sh run prefix sample-build/sample_client.exe 60 speech.wav &' \
            'wine/orv-prefix.sh run prefix vcodec/vcodec-params.exe hear'; do
    grep -qF "$step" README.md || fail "README.md no longer gives the quick start this test follows: $step"
done
env -u WINE_BIN_DIR wine/orv-prefix.sh create "$PWD/prefix" || fail "orv-prefix.sh create exited with $?"
cmake -S sample -B sample-build -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-mingw64.cmake" -DCMAKE_PREFIX_PATH="$PWD" \
      >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "configuring the sample"; }
cmake --build sample-build >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "building the sample"; }
wine/orv-prefix.sh run prefix sample-build/sample_client.exe 60 speech.wav >"$tmp/sample.out" 2>&1 &
sample=$!
set +e
heard=$(wine/orv-prefix.sh run prefix vcodec/vcodec-params.exe hear 60000 2>&1 | tr -d '\r')
hear=$?
wait "$sample"
rc=$?
set -e
out=$(tr -d '\r' <"$tmp/sample.out")
echo "$out"
[ "$hear" -eq 0 ] && [ "$heard" = heard ] || fail "vcodec-params hear exited with $hear: $heard"
[ "$rc" -eq 0 ] || fail "sample_client exited with $rc"
grep -q "keyword detected" <<<"$out" || fail "the sample was not woken"
grep -q "wrote speech.wav" <<<"$out" || fail "the sample wrote no WAV"

# The WAV holds the speech the virtual codec's machine speaks after the
# keyword (the kit's own sample recording), sample for sample.
python3 - speech.wav vcodec/data/hey-orvane.wav <<'PY' || fail "speech.wav is not the speech after the keyword"
import struct, sys

def chunks(path):
    data = open(path, 'rb').read()
    assert data[:4] == b'RIFF' and data[8:12] == b'WAVE', path
    at, found = 12, {}
    while at + 8 <= len(data):
        tag, size = data[at:at + 4], struct.unpack('<I', data[at + 4:at + 8])[0]
        found[tag] = data[at + 8:at + 8 + size]
        at += 8 + size + (size & 1)
    return found

got, spoken = chunks(sys.argv[1]), chunks(sys.argv[2])
tag, channels, rate, _, _, bits = struct.unpack('<HHIIHH', got[b'fmt '][:16])
assert (tag, channels, rate, bits) == (3, 1, 16000, 32), (tag, channels, rate, bits)
speech = spoken[b'data']
assert len(got[b'data']) >= len(speech) > 0, (len(got[b'data']), len(speech))
assert got[b'data'][:len(speech)] == speech, 'the samples differ'
print('speech.wav: %d frames, the first %d the spoken sample' % (len(got[b'data']) // 4, len(speech) // 4))
PY

# One version everywhere: the ZIP's name, the newest entry of CHANGES.md, and
# what wovctl reads from the DLL's version resource.
newest=$(sed -n 's/^## \([0-9][0-9.]*\)$/\1/p' CHANGES.md | head -1)
[ "$newest" = "$version" ] || fail "CHANGES.md's newest entry is '$newest', the ZIP's version $version"
said=$(wine/orv-prefix.sh run prefix bin/wovctl.exe --version | tr -d '\r')
echo "$said"
echo "$said" | grep -qx "wovctl $version" || fail "wovctl's version is not $version"
echo "$said" | grep -Eq "^OrvWovApi\.dll $version .*\\\\$name\\\\bin\\\\OrvWovApi\.dll$" ||
    fail "the registered DLL is not the kit's, of version $version"

# The kit's script says what is wrong, with its documented exit codes.
expect() {
    local code=$1 said=$2
    shift 2
    set +e
    out=$("$@" 2>&1)
    rc=$?
    set -e
    [ "$rc" -eq "$code" ] || fail "$* exited with $rc, not $code: $out"
    grep -q "$said" <<<"$out" || fail "$* did not say '$said': $out"
}
expect 2 usage wine/orv-prefix.sh
expect 2 usage wine/orv-prefix.sh make "$PWD/prefix"
expect 2 usage wine/orv-prefix.sh create
expect 2 usage wine/orv-prefix.sh run "$PWD/prefix"
expect 1 "no machine no-such-machine" wine/orv-prefix.sh create "$PWD/prefix" no-such-machine
expect 1 "the machine was refused" wine/orv-prefix.sh create "$PWD/prefix" README.md
expect 1 "is not a Wine prefix" wine/orv-prefix.sh run "$tmp/no-prefix" bin/wovctl.exe --version
echo "the kit's quick start works from the ZIP alone"
