#!/bin/bash
# The kit's CMake package as client projects use it, each built from the
# installed kit alone (its toolchain file, nothing of the source or build
# tree) and run in a copy of the build's prefix that registers the kit's DLL:
#   - a C++-only project found through CMAKE_PREFIX_PATH, linked -static;
#   - the same found through OrvWovApi_ROOT and linked without -static: it
#     imports the compiler's runtime, which orvwovapi_copy_dlls puts beside it;
#   - a C-only project found through OrvWovApi_DIR;
#   - a test that installs the virtual codec in its own process
#     (OrvWovApi::VirtualCodec), run where the virtual codec is not registered.
#   kit_package_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
prefix="$tmp/wineprefix"
cleanup() {
    "$here/../../cmake/wineprefix.sh" stop "$prefix" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}

kit="$tmp/kit"
cmake --install "$build" --prefix "$kit" --component kit >/dev/null

# configure_and_build NAME SOURCE ARGS...: a client project against the kit.
configure_and_build() {
    local name=$1 source=$2
    shift 2
    cmake -S "$here/kit_clients/$source" -B "$tmp/$name" -G Ninja \
          -DCMAKE_TOOLCHAIN_FILE="$kit/cmake/toolchain-mingw64.cmake" "$@" >"$tmp/$name.log" 2>&1 ||
        { cat "$tmp/$name.log"; fail "$name: configuring against the kit failed"; }
    cmake --build "$tmp/$name" >>"$tmp/$name.log" 2>&1 || { cat "$tmp/$name.log"; fail "$name: the build failed"; }
}
imports() {
    x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^\s*DLL Name: //p' | tr 'A-Z' 'a-z'
}

configure_and_build prefix-path cxx -DCMAKE_PREFIX_PATH="$kit"
configure_and_build root cxx -DOrvWovApi_ROOT="$kit" -DORV_CLIENT_STATIC=OFF
configure_and_build dir c -DOrvWovApi_DIR="$kit/lib/cmake/OrvWovApi"
configure_and_build in-process in_process -DCMAKE_PREFIX_PATH="$kit"

# Linked -static, a client needs nothing but Windows; without, it imports the
# compiler's runtime, and the package put exactly that beside it.
if imports "$tmp/prefix-path/cxx_client.exe" | grep -q 'libstdc++'; then
    fail "the -static client imports the C++ runtime"
fi
imports "$tmp/root/cxx_client.exe" | grep -qx 'libstdc++-6.dll' || fail "the client built without -static does not import libstdc++-6.dll"
for dll in $(imports "$tmp/root/cxx_client.exe" | grep -E '^lib'); do
    [ -f "$tmp/root/$dll" ] || fail "$dll, which the client imports, is not beside it"
    [ -f "$kit/runtime/$dll" ] || fail "$dll is not in the kit's runtime folder"
done
[ -f "$tmp/in-process/OrvVirtualCodec.dll" ] || fail "the virtual codec is not beside the in-process test"

"$here/../../cmake/wineprefix.sh" clone "$build/wineprefix" "$prefix"
export ORV_WINEPREFIX="$prefix"
"$build/wine-run.sh" "$kit/bin/wovctl.exe" register --quiet >/dev/null || fail "the kit's wovctl could not register its DLL"

for client in prefix-path/cxx_client root/cxx_client dir/c_client; do
    out=$("$build/wine-run.sh" "$tmp/$client.exe" | tr -d '\r') || fail "$client exited with $?: $out"
    echo "$client: $out"
    grep -Eq '^supported [01] 0x00000000$' <<<"$out" || fail "$client: unexpected output"
done

# Without the runtime DLLs beside it the client cannot start (exit code 53,
# nothing said by Wine): the kit's run script says which DLLs are missing.
mkdir "$tmp/bare"
cp "$tmp/root/cxx_client.exe" "$tmp/bare/"
set +e
said=$("$kit/wine/orv-prefix.sh" run "$prefix" "$tmp/bare/cxx_client.exe" 2>&1 >/dev/null)
rc=$?
set -e
echo "without its runtime DLLs: $said"
[ "$rc" -eq 53 ] || fail "the client without its runtime DLLs exited with $rc, not 53"
for dll in $(imports "$tmp/root/cxx_client.exe" | grep -E '^lib'); do
    echo "$said" | grep -qi "$dll" || fail "the run script does not name $dll"
done
echo "$said" | grep -q "could not start" || fail "the run script does not say the client could not start"
# With only libstdc++-6.dll beside it, what that DLL imports is missing too.
cp "$kit/runtime/libstdc++-6.dll" "$tmp/bare/"
set +e
said=$("$kit/wine/orv-prefix.sh" run "$prefix" "$tmp/bare/cxx_client.exe" 2>&1 >/dev/null)
rc=$?
set -e
[ "$rc" -eq 53 ] || fail "the client with only libstdc++-6.dll beside it exited with $rc, not 53"
echo "$said" | grep -q "libwinpthread-1.dll" || fail "the run script does not name what libstdc++-6.dll needs: $said"
echo "$said" | grep -qF "libstdc++-6.dll" && fail "the run script names libstdc++-6.dll, which is there: $said"

# Nothing of the virtual codec registered: the test installs it for itself.
"$build/wine-run.sh" regsvr32 /u /s "$build/bin/OrvVirtualCodec.dll" || fail "unregistering the virtual codec failed"
laptop="Z:$(echo "$kit/vcodec/machines/laptop-kws.json" | tr / '\\')"
out=$("$build/wine-run.sh" "$tmp/in-process/in_process_client.exe" "$laptop" | tr -d '\r') ||
    fail "in_process_client exited with $?: $out"
echo "in-process: $out"
[ "$out" = $'before 0\nafter 1' ] || fail "the in-process test did not find the keyword hardware only once installed"
echo "every client of the package built and ran"
