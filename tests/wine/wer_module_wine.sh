#!/usr/bin/env bash
# The runtime exception module (zq_crash_wer.dll) the way Windows Error
# Reporting uses it, under Wine, which runs no WER: zq_wer_harness plays
# WER's part. Its child installs the client (which fills the registration
# block); the harness stops the child's thread and hands the module a
# crafted fast fail with the child's process, thread and context. The module
# must claim it and have the real reporter capture it: one regular dump whose
# exception, read back by Breakpad's minidump_dump and minidump_stackwalk,
# holds the code, the fast fail's code and the child's thread.
#
# Usage: wer_module_wine.sh BIN_DIR
set -u
bin_dir="$(cd "$1" && pwd)"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
wine_run="$source_dir/cmake/wine-run.sh"
tools="$source_dir/.tools/node_modules/minidump/bin/linux-x64"
source "$source_dir/tests/wine/reporters.sh"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work="$(mktemp -d /tmp/zq_wer_module_wine.XXXXXX)"
cleanup() {
  wait_for_reporters
  rm -rf "$work"
}
trap cleanup EXIT

windows_work="Z:${work//\//\\}"
windows_bin="Z:${bin_dir//\//\\}"
WINEDEBUG=-all timeout 240 "$wine_run" cmd /c \
  "set TMP=$windows_work&& set TEMP=$windows_work&& $windows_bin\\zq_wer_harness.exe $windows_bin\\zq_crash_wer.dll $windows_bin\\zq_crash_reporter.exe" \
  >"$work/output.txt" 2>&1
code=$?
wait_for_reporters

answer="$(grep '^result ' "$work/output.txt")"
[ "$code" = 0 ] || fail "the harness exited with $code"
case "$answer" in
  "result 0x00000000 claimed 1 event ZqCrashReport signatures 1 ExceptionCode=0xC0000409 thread "*) ;;
  *) fail "the module answered '$answer'" ;;
esac
thread="${answer##* thread }"

mapfile -t regular < <(find "$work" -maxdepth 2 -name 'zq_wer_harness.exe_*.dmp' ! -name '*_full.dmp')
if [ "${#regular[@]}" != 1 ]; then
  fail "${#regular[@]} regular dumps instead of 1"
else
  dump="${regular[0]}"
  [ -s "${dump%.dmp}_full.dmp" ] || fail "no full dump beside $(basename "$dump")"
  "$tools/minidump_dump" "$dump" >"$work/dump.txt" 2>/dev/null
  exception="$(sed -n '/^MDException$/,/^$/p' "$work/dump.txt")"
  grep -q "exception_code *= 0xc0000409$" <<<"$exception" || fail "exception code: $exception"
  grep -q "exception_information\[ 0\] = 0x2$" <<<"$exception" || fail "fast fail code: $exception"
  grep -q "thread_id *= $(printf '0x%x' "${thread:-0}")$" <<<"$exception" || fail "not thread $thread: $exception"
  crash="$("$tools/minidump_stackwalk" -m "$dump" 2>/dev/null | grep '^Crash|')"
  case "$crash" in
    "Crash|FAST_FAIL_STACK_COOKIE_CHECK_FAILURE|"*) ;;
    *) fail "minidump_stackwalk reads '$crash'" ;;
  esac
fi

if [ "$failures" = 0 ]; then
  echo "WER's runtime exception module under Wine: the fast fail was claimed and captured"
else
  echo "--- what the harness, the module and the reporter wrote:" >&2
  head -c 8000 "$work/output.txt" >&2
fi
exit $((failures != 0))
