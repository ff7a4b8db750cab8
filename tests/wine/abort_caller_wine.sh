#!/usr/bin/env bash
# abort() under Wine, in the demo linked with the shared client library, is
# reported from the frame that called it: the crashed thread's first frame,
# as Breakpad's minidump_stackwalk reads the regular dump, lies in the
# demo's CrashWithAbort (by the image's own symbol table, read by nm), not in
# the client library's handler or the C run-time's raise() and abort().
#
# Usage: abort_caller_wine.sh BIN_DIR
# The Wine prefix is $ZQ_WINE_PREFIX (see cmake/wine-run.sh). Exit code 0 when
# every check holds; each failed check is reported on standard error.
set -u
bin_dir="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
wine_run="$source_dir/cmake/wine-run.sh"
stackwalk="$source_dir/.tools/node_modules/minidump/bin/linux-x64/minidump_stackwalk"
source "$source_dir/tests/wine/reporters.sh"
demo=zq_crash_demo_shared.exe

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work="$(mktemp -d /tmp/zq_abort_caller_wine.XXXXXX)"
cleanup() {
  wait_for_reporters
  rm -rf "$work"
}
trap cleanup EXIT

# Wine takes TMP and TEMP from its registry: they are set inside the session.
windows_work="Z:${work//\//\\}"
WINEDEBUG=-all timeout 240 "$wine_run" cmd /c \
  "set TMP=$windows_work&& set TEMP=$windows_work&& Z:${bin_dir//\//\\}\\$demo --crash=abort --handoff=block" \
  >"$work/output.txt" 2>&1
wait_for_reporters

mapfile -t regular < <(find "$work" -maxdepth 2 -name "${demo}_*.dmp" ! -name '*_full.dmp')
if [ "${#regular[@]}" != 1 ]; then
  fail "${#regular[@]} regular dumps instead of 1"
elif ! "$stackwalk" "${regular[0]}" >"$work/walk.txt" 2>"$work/walk.err"; then
  fail "minidump_stackwalk refused the dump"
else
  frame0="$(sed -n '/^Thread [0-9]* (crashed)$/,/^$/p' "$work/walk.txt" | sed -n 's/^ *0  \(.*\)$/\1/p')"
  module="${frame0%% + 0x*}"
  offset="${frame0##* + }"
  if [ "$module" != "$demo" ]; then
    fail "the crashed thread's first frame is '$frame0', not in $demo"
  else
    # The image's base and its function symbols, sorted by address: the one
    # at or below the frame's address holds it.
    base="$(x86_64-w64-mingw32-objdump -p "$bin_dir/$demo" | awk '/^ImageBase/ { print $2 }')"
    address=$((0x$base + offset))
    holder="$(x86_64-w64-mingw32-nm -C --defined-only "$bin_dir/$demo" | awk '$2 ~ /^[tT]$/ && $3 !~ /^\./' |
      sort | awk -v at="$(printf '%016x' "$address")" '$1 <= at { name = $0 } END { print name }')"
    case "$holder" in
      *CrashWithAbort*) ;;
      *) fail "the crashed thread's first frame ($frame0) is in '$holder', not CrashWithAbort" ;;
    esac
  fi
fi

if [ "$failures" = 0 ]; then
  echo "abort under Wine: reported from its caller"
else
  echo "--- the walk and the demo's output:" >&2
  head -c 6000 "$work/walk.txt" >&2
  head -c 4000 "$work/output.txt" >&2
fi
exit $((failures != 0))
