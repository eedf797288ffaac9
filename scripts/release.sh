#!/bin/bash
# Makes a release: what ships, built alone (no tests) in a folder of its own,
# packed as the kit ZIP and its symbols ZIP, the test bundle where the tree has
# one, and SHA256SUMS. The same commit gives the same bytes in any folder at
# any time (README.md, "Releases", says how to check it).
#   scripts/release.sh [--build DIR] [--out DIR] [--no-test-bundle]
#                      [--sign-pkcs12 FILE | --sign-cert FILE --sign-key FILE]
#                      [--sign-password-file FILE] [--timestamp URL]
# --build: the build folder (default build-release), --out: where the release
# goes (default BUILD/release, emptied first). The signing options sign every
# shipped binary (Authenticode, SHA-256, with osslsigncode; --timestamp names
# an RFC 3161 time-stamp server); without a certificate nothing is signed.
# SOURCE_DATE_EPOCH, when set, replaces the last commit's time.
# Exit codes: 0 done, 1 a step failed, 2 usage.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/.." && pwd)

usage() {
    echo "usage: $0 [--build DIR] [--out DIR] [--no-test-bundle] [--sign-pkcs12 FILE | --sign-cert FILE --sign-key FILE] [--sign-password-file FILE] [--timestamp URL]" >&2
    exit 2
}
fail() {
    echo "release: $*" >&2
    exit 1
}

build=$source_dir/build-release
out=
test_bundle=yes
sign=()
while [ $# -gt 0 ]; do
    case "$1" in
    --build | --out | --sign-pkcs12 | --sign-cert | --sign-key | --sign-password-file | --timestamp)
        [ $# -ge 2 ] && [ -n "$2" ] || usage
        case "$1" in
        --build) build=$2 ;;
        --out) out=$2 ;;
        --timestamp) sign+=("$1" "$2") ;;
        *) sign+=("$1" "$(realpath -m -- "$2")") ;;
        esac
        shift 2
        ;;
    --no-test-bundle) test_bundle=no; shift ;;
    -h | --help) usage ;;
    *) echo "release: unknown argument: $1" >&2; usage ;;
    esac
done
build=$(realpath -m -- "$build")
out=$(realpath -m -- "${out:-$build/release}")

if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH=$(git -C "$source_dir" log -1 --format=%ct 2>/dev/null) ||
        fail "$source_dir is no git checkout: set SOURCE_DATE_EPOCH (seconds since 1970) to date the release"
    if [ -n "$(git -C "$source_dir" status --porcelain --untracked-files=no)" ]; then
        echo "release: warning: the working tree has changes that the last commit does not hold" >&2
    fi
fi
export SOURCE_DATE_EPOCH

# Wrong signing options are told before the build, not after it.
python3 "$source_dir/tools/release/package.py" signing "${sign[@]}" || exit 1

jobs=$(nproc)
mkdir -p "$(dirname "$build")"
echo "release: building what ships in $build"
cmake -S "$source_dir" --preset release -B "$build" >"$build.configure.log" 2>&1 ||
    { cat "$build.configure.log"; fail "configuring $build"; }
rm -f "$build.configure.log"
cmake --build "$build" -j"$jobs" || fail "building $build"

rm -rf "$out" "$build/package"
mkdir -p "$out"
python3 "$source_dir/tools/release/package.py" kit "$build" "$build/package" "${sign[@]}" ||
    fail "packing the kit"
cp "$build"/package/*.zip "$out/"

# The test bundle is made from the tests: a build of its own beside the release's.
if [ "$test_bundle" = yes ]; then
    tests=$build/tests
    cmake -S "$source_dir" --preset mingw64 -B "$tests" >"$tests.configure.log" 2>&1 ||
        { cat "$tests.configure.log"; fail "configuring $tests"; }
    rm -f "$tests.configure.log"
    if cmake --build "$tests" --target help | grep -q '^test-bundle:'; then
        echo "release: building the test bundle in $tests"
        rm -rf "$tests/package"
        cmake --build "$tests" -j"$jobs" --target test-bundle || fail "building the test bundle"
        cp "$tests"/package/*.zip "$out/"
    else
        echo "release: this tree has no test bundle"
    fi
fi

(cd "$out" && sha256sum -- *.zip >SHA256SUMS)
echo "release: in $out:"
sed 's/^/  /' "$out/SHA256SUMS"
