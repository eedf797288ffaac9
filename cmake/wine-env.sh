# Environment of every Wine process the build and the tests start. Sourced by
# wine-run.sh and wineprefix.sh; WINEPREFIX is set by the caller.
# Wine is quiet unless ORV_WINEDEBUG asks for its channels, as in the
# memory-checked runs: ORV_WINEDEBUG=-all,err+heap,warn+heap fills new and
# freed heap blocks with patterns and reports the heap errors it finds.
export WINEDEBUG=${ORV_WINEDEBUG:--all}
# No .NET or HTML installers, no crash dialog, no desktop menu entries.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d;winemenubuilder.exe=d"
export WINEARCH=win64
export DISPLAY=
WINE_BIN_DIR=${WINE_BIN_DIR:-/usr/lib/wine}
WINE64="$WINE_BIN_DIR/wine64"
WINESERVER="$WINE_BIN_DIR/wineserver"
# Debian's wine64 runs without Wine's preloader, which would reserve the
# addresses Windows fixes (the shared user data at 0x7FFE0000 and others)
# before anything else is mapped. With address-space randomisation a process
# then now and then ends at once, with exit code 1 and nothing printed under
# WINEDEBUG=-all ("failed to map the shared user data"): about one start in
# several thousand, one failed test in a few runs of the suite. Without
# randomisation the layout is the same at every start; children inherit it.
# Where the personality cannot be set (some container policies refuse it),
# Wine runs as before.
WINE_LAUNCH=()
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
    WINE_LAUNCH=(setarch "$(uname -m)" -R)
fi
