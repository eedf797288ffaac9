#!/bin/bash
# The release is the same bytes from the same sources in another folder at
# another time: scripts/release.sh run on a copy of the source tree at another
# path, building outside it, in another time zone and with another umask, must
# give the kit ZIP and the symbols ZIP that this build tree packs (PACKAGES,
# the fixture's), file for file and as whole ZIPs. So the binaries the tests
# ran are, byte for byte, the ones a release ships.
#   reproducible_test.sh BUILD_DIR PACKAGES
set -euo pipefail
build=$(cd "$1" && pwd)
packages=$(cd "$2" && pwd)
source=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

# Both packings date their entries alike: from the commit, or as the fixture did.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$source" log -1 --format=%ct)
fi
export SOURCE_DATE_EPOCH

# The source tree as git sees it (the changes not yet committed included),
# at another path, and a build folder outside it.
copy=$tmp/another-checkout-with-a-longer-name/OrvWovApi
mkdir -p "$copy"
(cd "$source" && git ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
    tar --null -T - -cf -) | tar -xf - -C "$copy"
(umask 077 && TZ=Pacific/Chatham "$copy/scripts/release.sh" --build "$tmp/elsewhere/b" --no-test-bundle) \
    >"$tmp/release.log" 2>&1 || { cat "$tmp/release.log"; fail "scripts/release.sh"; }
release=$tmp/elsewhere/b/release
[ -f "$release/SHA256SUMS" ] || fail "no SHA256SUMS in $release"
(cd "$release" && sha256sum -c --quiet SHA256SUMS) || fail "SHA256SUMS does not match the release"

# Every file of every ZIP, then the ZIPs themselves.
python3 - "$packages" "$release" <<'PY' || fail "the two releases differ (above)"
import hashlib, os, sys, zipfile
here, there = sys.argv[1:]
zips = sorted(n for n in os.listdir(here) if n.endswith('.zip'))
assert zips == sorted(n for n in os.listdir(there) if n.endswith('.zip')), (zips, os.listdir(there))
assert len(zips) == 2, zips
differ = []
for name in zips:
    a, b = zipfile.ZipFile(os.path.join(here, name)), zipfile.ZipFile(os.path.join(there, name))
    if a.namelist() != b.namelist():
        differ.append('%s: the entries differ: %s' % (name, sorted(set(a.namelist()) ^ set(b.namelist()))))
        continue
    for n in a.namelist():
        x, y = a.read(n), b.read(n)
        if x != y:
            differ.append('%s: %s differs (%d and %d bytes, sha256 %s and %s)' % (
                name, n, len(x), len(y), hashlib.sha256(x).hexdigest()[:16], hashlib.sha256(y).hexdigest()[:16]))
        ia, ib = a.getinfo(n), b.getinfo(n)
        if (ia.date_time, ia.external_attr, ia.compress_type) != (ib.date_time, ib.external_attr, ib.compress_type):
            differ.append('%s: %s has another date, mode or compression' % (name, n))
    whole = [hashlib.sha256(open(os.path.join(d, name), 'rb').read()).hexdigest() for d in (here, there)]
    if whole[0] != whole[1]:
        differ.append('%s: the ZIPs differ (%s and %s)' % (name, whole[0][:16], whole[1][:16]))
    print('%s: %d files, sha256 %s%s' % (name, len(a.namelist()), whole[0], '' if whole[0] == whole[1] else ' / ' + whole[1]))
for d in differ:
    print('DIFF: ' + d)
sys.exit(1 if differ else 0)
PY
echo "the release from another folder, at another time, is byte for byte this build's"
