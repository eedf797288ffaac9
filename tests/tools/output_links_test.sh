#!/bin/bash
# The outputs of wovctl (record, listen) and of the demo are never written
# through a link planted at their names: a junction or a hard link at the path
# is refused with exit code 6 and the reason, and what it leads to is left as
# it was. Wine makes no junction of its own; a symbolic link to a folder made
# on the host is one to Wine (FILE_ATTRIBUTE_REPARSE_POINT), as `mklink /J`
# makes one on Windows.
#   output_links_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d "$build/output-links-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
win() { echo "Z:${1//\//\\}"; }
run() { "$build/wine-run.sh" "$@" | tr -d '\r'; }

mkdir "$work/elsewhere"
echo "not yours" > "$work/elsewhere/kept.dat"
ln -s "$work/elsewhere" "$work/junction.wav"
ln "$work/elsewhere/kept.dat" "$work/hard.wav"

for name in junction hard; do
    case $name in
    junction) reason="symbolic link or junction" ;;
    hard) reason="hard link" ;;
    esac
    for command in record listen; do
        set +e
        out=$(run "$build/bin/wovctl.exe" $command -o "$(win "$work/$name.wav")" --json -q)
        code=$?
        set -e
        [ $code -eq 6 ] || fail "wovctl $command -o $name.wav exited $code: $out"
        grep -q "$reason" <<<"$out" || fail "wovctl $command -o $name.wav did not say why: $out"
    done
done

# The demo's folder with a junction where speech.wav goes.
mkdir "$work/demo"
ln -s "$work/elsewhere" "$work/demo/speech.wav"
set +e
out=$(run "$build/bin/orvdemo.exe" --out-dir "$(win "$work/demo")")
code=$?
set -e
[ $code -eq 6 ] || fail "the demo exited $code: $out"
grep -q "symbolic link or junction" <<<"$out" || fail "the demo did not say why: $out"

[ "$(cat "$work/elsewhere/kept.dat")" = "not yours" ] || fail "the file behind the links changed"
[ "$(ls "$work/elsewhere")" = kept.dat ] || fail "a file was made behind a link: $(ls "$work/elsewhere")"
[ -e "$work/hard.wav" ] || fail "the refused hard link was removed"
echo "outputs refuse junctions and hard links"
