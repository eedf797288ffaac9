#!/bin/bash
# scripts/release.sh says what is wrong, with its documented exit codes (2
# usage, 1 a step failed), before it builds anything.
#   release_script_test.sh
set -euo pipefail
source=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
expect() {
    local code=$1 said=$2
    shift 2
    set +e
    out=$("$@" 2>&1)
    rc=$?
    set -e
    [ "$rc" -eq "$code" ] || fail "$* exited with $rc, not $code: $out"
    grep -q -- "$said" <<<"$out" || fail "$* did not say '$said': $out"
    [ ! -e "$tmp/b" ] || fail "$* began a build"
    echo "ok: $* -> $rc"
}
release=$source/scripts/release.sh
touch "$tmp/cert.pem"
expect 2 usage "$release" --bogus
expect 2 usage "$release" --build
expect 2 usage "$release" --build "$tmp/b" --out
expect 1 "go together" "$release" --build "$tmp/b" --sign-cert "$tmp/cert.pem"
expect 1 "not both" "$release" --build "$tmp/b" --sign-pkcs12 "$tmp/cert.pem" --sign-cert "$tmp/cert.pem" --sign-key "$tmp/cert.pem"
expect 1 "no such file: $tmp/missing.p12" "$release" --build "$tmp/b" --sign-pkcs12 "$tmp/missing.p12"
expect 1 "need a certificate" "$release" --build "$tmp/b" --timestamp http://127.0.0.1:1/
# Outside a git checkout the release's date must be given.
mkdir -p "$tmp/tree/scripts"
cp "$release" "$tmp/tree/scripts/"
expect 1 "set SOURCE_DATE_EPOCH" env -u SOURCE_DATE_EPOCH "$tmp/tree/scripts/release.sh" --build "$tmp/b"
echo "release.sh says what is wrong"
