#!/bin/bash
# The kit with an MSVC-style toolchain (clang-cl, lld-link), from the
# installed kit alone:
#   - OrvVirtualCodec.lib is an MSVC import library of every function the
#     virtual codec's headers declare;
#   - the kit's headers and IID source compile in MSVC mode, as C and C++, at
#     /W4 /WX;
#   - find_package(OrvWovApi) with that toolchain gives OrvWovApi::VirtualCodec
#     through the .lib, and orvwovapi_copy_dlls copies the virtual codec beside
#     the program that links it and nothing beside one that does not;
#   - the kit's in-process sample, linked so, runs under Wine in a prefix where
#     nothing is registered: it installs the virtual codec in its process,
#     makes the object through the DLL's own DllGetClassObject, arms, hears,
#     reads a packet and releases, in both apartment kinds.
# toolchain-clang-cl.cmake says what stands in for the Windows SDK here.
#   kit_msvc_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)
here=$source/tests/tools/kit_clients/msvc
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
tool() {
    local name
    for name in "$@"; do
        command -v "$name" && return 0
    done
    fail "none of $* is installed"
}
clang_cl=$(tool clang-cl clang-cl-14 clang-cl-15 clang-cl-16)
readobj=$(tool llvm-readobj llvm-readobj-14 llvm-readobj-15 llvm-readobj-16)

kit="$tmp/kit"
cmake --install "$build" --prefix "$kit" --component kit >/dev/null

# The import library: one import member for each function of the headers.
lib="$kit/vcodec/lib/OrvVirtualCodec.lib"
[ -f "$lib" ] && [ -f "$kit/vcodec/lib/OrvVirtualCodec.def" ] || fail "the kit has no OrvVirtualCodec.lib and .def"
declared=$(sed -n 's/^VCAPI [A-Za-z_ *]*[ *]\(Vc[A-Za-z0-9_]*\)(.*/\1/p' \
               "$kit/vcodec/include/vcodec/vcodec.h" "$kit/vcodec/include/vcodec/vcodec_components.h" | sort -u)
[ "$(echo "$declared" | wc -l)" -gt 50 ] || fail "the headers' functions were not found: $declared"
members=$("$readobj" "$lib")
imported=$(echo "$members" | sed -n 's/^Symbol: __imp_\(.*\)$/\1/p' | sort -u)
missing=$(comm -23 <(echo "$declared") <(echo "$imported"))
[ -z "$missing" ] || fail "OrvVirtualCodec.lib lacks: $missing"
echo "$members" | grep -qx "Format: COFF-import-file" || fail "OrvVirtualCodec.lib holds no COFF import members"
echo "OrvVirtualCodec.lib imports the $(echo "$declared" | wc -l) functions of the headers"

# The kit's headers and IID source in MSVC mode.
wine=/usr/include/wine/wine
msvc=("$clang_cl" --target=x86_64-pc-windows-msvc /nologo /c /W4 /WX -imsvc "$wine/msvcrt" -imsvc "$wine/windows"
      -DWINE_UNICODE_NATIVE -D_InterlockedCompareExchange128=orv_InterlockedCompareExchange128
      "-I$kit/include" "-I$kit/vcodec/include")
compile() { # compile LANGUAGE-FLAG FILE
    "${msvc[@]}" "$1" "/Fo$tmp/header.obj" -- "$2" >"$tmp/compile.log" 2>&1 ||
        { cat "$tmp/compile.log"; fail "$2 does not compile in MSVC mode ($1)"; }
}
# (machine_builder.h is C++ over nlohmann-json and the C++ library, which
# this toolchain does not have.)
for header in OrvWovApi.h vcodec/vcodec.h vcodec/vcodec_components.h; do
    for language in /TC /TP; do
        printf '#include <windows.h>\n#include "%s"\n' "$header" >"$tmp/header.c"
        compile "$language" "$tmp/header.c"
    done
done
compile /TC "$kit/src/OrvWovApi_i.c"
compile /TP "$kit/src/OrvWovApi_i.cpp"
echo "the headers and the IID source compile in MSVC mode as C and C++"

# The system DLLs' import libraries under the names an MSVC link looks for.
libs="$tmp/libs"
mkdir "$libs"
for name in kernel32 ole32 shell32 uuid ucrtbase; do
    ln -s "/usr/x86_64-w64-mingw32/lib/lib$name.a" "$libs/$name.lib"
done
cmake -S "$here" -B "$tmp/client" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$here/toolchain-clang-cl.cmake" \
      -DORV_MSVC_LIBDIR="$libs" -DCMAKE_PREFIX_PATH="$kit" -DORV_KIT_SAMPLE="$kit/sample/in_process_test.cpp" \
      >"$tmp/configure.log" 2>&1 || { cat "$tmp/configure.log"; fail "configuring with the MSVC-style toolchain"; }
grep -q "The CXX compiler identification is Clang" "$tmp/configure.log" || fail "not clang-cl: $(cat "$tmp/configure.log")"
cmake --build "$tmp/client" -v >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log"; fail "building with lld-link"; }
grep -q "lld-link.*OrvVirtualCodec\.lib" "$tmp/build.log" || fail "the program was not linked against OrvVirtualCodec.lib"
imports=$(x86_64-w64-mingw32-objdump -p "$tmp/client/in_process_test.exe" | sed -n 's/^\s*DLL Name: //p')
echo "$imports" | grep -qx "OrvVirtualCodec.dll" || fail "in_process_test imports no OrvVirtualCodec.dll: $imports"
[ -f "$tmp/client/OrvVirtualCodec.dll" ] || fail "orvwovapi_copy_dlls did not copy the virtual codec beside its test"
ls "$tmp/client"/*.dll | grep -qv -e OrvVirtualCodec.dll -e OrvWovApi.dll &&
    fail "orvwovapi_copy_dlls copied more than the virtual codec: $(ls "$tmp/client"/*.dll)"

# Nothing registered: a prefix as wineboot made it.
"$source/cmake/wineprefix.sh" fresh "$build/wineprefix-pristine" "$prefix"
export ORV_WINEPREFIX="$prefix"
laptop="Z:$(echo "$kit/vcodec/machines/laptop-kws.json" | tr / '\\')"
set +e
out=$("$build/wine-run.sh" "$tmp/client/in_process_test.exe" "$laptop" | tr -d '\r')
rc=$?
c=$("$build/wine-run.sh" "$tmp/client/c_client.exe" | tr -d '\r')
crc=$?
set -e
echo "$out"
[ "$rc" -eq 0 ] || fail "in_process_test exited with $rc"
for said in "case: multithreaded apartment" "case: single-threaded apartment" \
            "ok   the object made by the DLL's DllGetClassObject" "ok   ListenOnce armed, was woken and read a packet" \
            "ok   nothing of the virtual codec left alive" "PASSED"; do
    [ "$(echo "$out" | grep -cxF "$said")" -ge 1 ] || fail "in_process_test did not say: $said"
done
[ "$(echo "$out" | grep -cxF "ok   ListenOnce armed, was woken and read a packet")" -eq 2 ] ||
    fail "not both apartments listened"
echo "$c"
[ "$crc" -eq 0 ] && [ "$c" = "CLSID_OrvWovApi {3B7E2C41-9D05-4E6A-8F12-C0A4D7E95B36}, OrvWaveFormatEx 26 bytes" ] ||
    fail "the C client exited with $crc: $c"
echo "a client linked by lld-link against OrvVirtualCodec.lib runs with nothing registered"
