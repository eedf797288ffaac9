#!/bin/bash
# Installs what the build needs (Debian, as root) and builds everything: the
# DLL, the virtual codec, the tools and the tests, and the build's Wine prefix.
# The release's tests read symbols with gdb and sign with osslsigncode.
set -euo pipefail
cd "$(dirname "$0")/.."

# llvm makes the kit's MSVC import library; clang and lld build the test
# client that proves it with an MSVC-style link.
packages=(cmake ninja-build g++-mingw-w64-x86-64-posix mingw-w64-tools wine64 libwine-dev
          googletest nlohmann-json3-dev libcli11-dev python3 librsvg2-bin
          gdb-mingw-w64 osslsigncode openssl unzip llvm clang lld)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    if [ "$(id -u)" -ne 0 ]; then
        echo "setup: run as root to install the missing packages" >&2
        exit 1
    fi
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [ ! -f build/CMakeCache.txt ]; then
    cmake --preset mingw64 >/dev/null
fi
cmake --build build -j"$(nproc)"
