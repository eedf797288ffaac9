# Environment of every Wine process the build and the tests start. Sourced by
# wine-run.sh and wineprefix.sh; WINEPREFIX is set by the caller.
export WINEDEBUG=-all
# No .NET or HTML installers, no crash dialog, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
export WINEARCH=win64
export DISPLAY=
WINE_BIN_DIR=${WINE_BIN_DIR:-/usr/lib/wine}
WINE64="$WINE_BIN_DIR/wine64"
WINESERVER="$WINE_BIN_DIR/wineserver"
