#!/bin/bash
# The shipped binaries carry no debug information, and their symbols ZIP gives
# it back to gdb: for every PE file of the kit, gdb finds no line for its entry
# point in the stripped file alone, and the function and line once the
# symbols ZIP is unpacked over the kit (found by the debug link); our own
# binaries (all but the compiler's runtime DLLs) also name a function of ours,
# in our source file, and are found by their build ID from a symbol store
# laid out as gdb looks for one.
#   symbols_test.sh PACKAGES
set -euo pipefail
packages=$(cd "$1" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fail() {
    echo "FAIL: $*"
    exit 1
}
gdb=$(command -v x86_64-w64-mingw32-gdb || command -v gdb-multiarch) || fail "no gdb for Windows binaries"
objdump=x86_64-w64-mingw32-objdump

kits=("$packages"/OrvWovApi-*-win64.zip)
[ ${#kits[@]} -eq 1 ] && [ -f "${kits[0]}" ] || fail "no single kit ZIP in $packages"
name=$(basename "${kits[0]}" .zip)
mkdir "$tmp/stripped" "$tmp/merged"
(cd "$tmp/stripped" && unzip -q "${kits[0]}")
(cd "$tmp/merged" && unzip -q "${kits[0]}" && unzip -oq "$packages/$name-symbols.zip")
kit=$tmp/stripped/$name
merged=$tmp/merged/$name

# A symbol store: <build ID's first two digits>/<the rest>.debug.
while read -r id debug; do
    mkdir -p "$tmp/store/.build-id/${id:0:2}"
    cp "$merged/$debug" "$tmp/store/.build-id/${id:0:2}/${id:2}.debug"
done <"$merged/BUILD-IDS"

gdb_batch() {
    "$gdb" -nx -batch "$@" 2>&1
}

checked=0
while IFS= read -r -d '' file; do
    rel=${file#"$kit"/}
    head -c 2 "$file" | grep -q MZ || continue
    "$objdump" -h "$file" >/dev/null 2>&1 || continue
    checked=$((checked + 1))
    sections=$("$objdump" -h "$file" | awk '$2 ~ /^\.(z?debug_|stab)/ {print $2}')
    [ -z "$sections" ] || fail "$rel carries debug sections: $sections"
    [ -f "$merged/$rel.debug" ] || fail "the symbols ZIP has no $rel.debug"
    entry=$("$objdump" -f "$file" | sed -n 's/^start address //p')

    alone=$(gdb_batch -ex "info line *$entry" "$file")
    echo "$alone" | grep -q "^Line [0-9]" && fail "$rel alone already has line information: $alone"
    found=$(gdb_batch -ex "info line *$entry" "$merged/$rel")
    echo "$found" | grep -Eq '^Line [0-9]+ of "[^"]+" (starts at|is at) address .*<[A-Za-z_]' ||
        fail "gdb read no function and line of $rel's entry point from its symbols: $found"
    echo "$rel: $(echo "$found" | head -1)"

    # Ours (all but the compiler's runtime): a function of our own sources,
    # found by the debug link, then by the build ID alone.
    case "$rel" in runtime/*) continue ;; esac
    id=$(awk -v f="$rel.debug" '$2 == f {print $1}' "$merged/BUILD-IDS")
    [ -n "$id" ] || fail "$rel has no build ID in BUILD-IDS"
    case "$rel" in
    *.dll) function=$("$objdump" -p "$file" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^\s*\[ *[0-9]*\] //p' | head -1) ;;
    *) function=wmain ;;
    esac
    [ -n "$function" ] || fail "$rel exports no function"
    own=$(gdb_batch -ex "info line $function" "$merged/$rel")
    echo "$own" | grep -Eq '^Line [0-9]+ of "\./(src|sim|tools)/[^"]+"' ||
        fail "gdb found no line of $function in our sources for $rel: $own"
    echo "$rel: $(echo "$own" | head -1)"
    mkdir -p "$tmp/by-id"
    cp "$file" "$tmp/by-id/"
    by_id=$(gdb_batch -ex "set debug-file-directory $tmp/store" -ex "file $tmp/by-id/$(basename "$rel")" \
        -ex "info line $function")
    echo "$by_id" | grep -Eq '^Line [0-9]+ of "\./(src|sim|tools)/' ||
        fail "gdb did not find $rel's symbols by its build ID $id: $by_id"
    rm -rf "$tmp/by-id"
done < <(find "$kit" -type f -print0 | sort -z)
[ "$checked" -ge 5 ] || fail "only $checked PE files in the kit"
echo "$checked binaries stripped, their symbols read by gdb"
