#!/usr/bin/env bash
# Runs a Windows program under Wine in the build tree's private prefix.
# ZQ_WINE_PREFIX overrides the prefix; WINEDEBUG may be set by the caller.
set -eu
here="$(cd "$(dirname "$0")" && pwd)"
: "${ZQ_WINE_PREFIX:=$here/../build/windows/wineprefix}"
export WINEPREFIX="$ZQ_WINE_PREFIX"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
exec /usr/lib/wine/wine64 "$@"
