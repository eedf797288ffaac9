#!/bin/bash
# The client kit as a client developer receives it: installed into an empty
# folder, the sample client configured and built against that folder only
# (with the kit's own toolchain file), the kit's DLL registered with the kit's
# wovctl in a copy of the build's prefix, and the sample run there.
#   kit_sample_test.sh BUILD_DIR
set -euo pipefail
build=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d)
prefix="$tmp/wineprefix"
cleanup() {
    WINE_BIN_DIR=${WINE_BIN_DIR:-/usr/lib/wine} "$here/../../cmake/wineprefix.sh" stop "$prefix" 2>/dev/null || true
    rm -rf "$tmp"
}
trap cleanup EXIT

cmake --install "$build" --prefix "$tmp/kit" --component kit >/dev/null
for f in bin/OrvWovApi.dll bin/wovctl.exe include/OrvWovApi.h src/OrvWovApi_i.c lib/OrvWovApi.tlb \
         lib/cmake/OrvWovApi/OrvWovApiConfig.cmake lib/cmake/OrvWovApi/OrvWovApiConfigVersion.cmake \
         doc/client-guide.md doc/trace-catalogue.md doc/virtual-codec.md sample/sample_client.cpp sample/CMakeLists.txt \
         sample/utterance_end.h \
         cmake/toolchain-mingw64.cmake; do
    [ -f "$tmp/kit/$f" ] || { echo "the kit lacks $f"; exit 1; }
done

cmake -S "$tmp/kit/sample" -B "$tmp/sample-build" -G Ninja \
      -DCMAKE_TOOLCHAIN_FILE="$tmp/kit/cmake/toolchain-mingw64.cmake" \
      -DOrvWovApi_DIR="$tmp/kit/lib/cmake/OrvWovApi" >/dev/null
cmake --build "$tmp/sample-build" >/dev/null
[ -f "$tmp/sample-build/sample_client.exe" ] || { echo "no sample_client.exe"; exit 1; }

"$here/../../cmake/wineprefix.sh" clone "$build/wineprefix" "$prefix"
# The prefix's server and services must not hold on to CTest's output.
"$here/../../cmake/wineprefix.sh" start "$prefix"
export ORV_WINEPREFIX="$prefix"
"$build/wine-run.sh" "$tmp/kit/bin/wovctl.exe" register --quiet >/dev/null
registered=$("$build/wine-run.sh" "$tmp/kit/bin/wovctl.exe" status --json | tr -d '\r')
echo "$registered" | grep -q "kit\\\\\\\\bin\\\\\\\\OrvWovApi.dll" ||
    { echo "the kit's DLL is not the registered one:"; echo "$registered"; exit 1; }

# The prefix's machine has no keyword hardware: the sample finds that out
# through the DLL and ends with its documented exit code 4.
set +e
out=$("$build/wine-run.sh" "$tmp/sample-build/sample_client.exe" 1 | tr -d '\r')
rc=$?
set -e
echo "$out"
[ "$rc" -eq 4 ] || { echo "sample_client exited with $rc, expected 4"; exit 1; }
grep -q "no keyword-spotting endpoint" <<<"$out" || { echo "unexpected output"; exit 1; }

# With the laptop as the prefix's machine the sample arms, the keyword is
# spoken from another process, and the sample reads the speech after it.
laptop="Z:$(echo "$here/../../sim/machines/laptop-kws.json" | tr / '\\')"
"$build/wine-run.sh" "$build/bin/vcodec-params.exe" machine "$laptop" >/dev/null
"$build/wine-run.sh" "$tmp/sample-build/sample_client.exe" 60 >"$tmp/sample.out" 2>&1 &
sample=$!
set +e
"$build/wine-run.sh" "$build/bin/vcodec-params.exe" hear 60000
heard=$?
wait "$sample"
rc=$?
set -e
out=$(tr -d '\r' <"$tmp/sample.out")
echo "$out"
[ "$heard" -eq 0 ] || { echo "vcodec-params hear exited with $heard"; exit 1; }
[ "$rc" -eq 0 ] || { echo "sample_client exited with $rc, expected 0"; exit 1; }
grep -q "keyword detected" <<<"$out" || { echo "the sample was not woken"; exit 1; }
grep -Eq "read [1-9][0-9]* frames" <<<"$out" || { echo "the sample read no speech"; exit 1; }
# It stops at the end of the utterance (the laptop's speech ends 2.44 s in),
# not after its 10 s limit.
grep -Eq "the utterance ended 2\.(3|4)[0-9] s into the speech" <<<"$out" ||
    { echo "the sample did not stop at the end of the utterance"; exit 1; }
frames=$(echo "$out" | sed -n 's/^read \([0-9]*\) frames.*/\1/p')
[ "$frames" -lt 160000 ] || { echo "the sample read to its limit: $frames frames"; exit 1; }
