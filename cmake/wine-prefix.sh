#!/usr/bin/env bash
# Creates (setup) or stops the server of (cleanup) the private Wine prefix
# that the Windows tests run in. A persistent wineserver keeps each Wine
# process start short.
set -eu
action="$1"; prefix="$2"
export WINEPREFIX="$prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
case "$action" in
  setup)
    if [ ! -f "$prefix/system.reg" ]; then
      mkdir -p "$prefix"
      /usr/lib/wine/wine64 wineboot -i >/dev/null 2>&1 || true
      /usr/lib/wine/wineserver -w
    fi
    test -f "$prefix/system.reg" || { echo "wine prefix not created: $prefix" >&2; exit 1; }
    # Fails when a server of this prefix is already running, which is as good.
    /usr/lib/wine/wineserver -p >/dev/null 2>&1 </dev/null || true
    # The first program of a server starts Wine's own services (services.exe,
    # explorer.exe, rpcss.exe...), which live as long as the server and keep
    # that program's standard output and error open. Start them here, away
    # from CTest's pipes, or CTest would wait on a finished test until its
    # time-out.
    /usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 </dev/null
    # On an unhandled exception Wine starts the debugger named here (by
    # default winedbg --auto), which prints a long report, takes about a
    # second and mostly ends the process with exit code 0. A debugger that
    # cannot start leaves the exception code as the exit code.
    /usr/lib/wine/wine64 reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' \
      /v Debugger /t REG_SZ /d zq_no_debugger.exe /f >/dev/null 2>&1 </dev/null
    ;;
  cleanup)
    /usr/lib/wine/wineserver -k || true
    ;;
esac
