#!/usr/bin/env bash
# A real crash of zq_crash_demo.exe under Wine, captured by the real
# zq_crash_reporter.exe through one hand-off form, and its regular dump read
# by Breakpad's minidump_stackwalk on the Linux side. Both dumps name the
# demo's debug file and id, as its CodeView record gives them.
#
# Usage: crash_capture_wine.sh BIN_DIR args|block
# The Wine prefix is $ZQ_WINE_PREFIX (see cmake/wine-run.sh). Exit code 0 when
# every check holds; each failed check is reported on standard error.
set -u
bin_dir="$1"
handoff="$2"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
wine_run="$source_dir/cmake/wine-run.sh"
stackwalk="$source_dir/.tools/node_modules/minidump/bin/linux-x64/minidump_stackwalk"
# shellcheck source=tests/wine/debug_ids.sh
source "$source_dir/tests/wine/debug_ids.sh"
source "$source_dir/tests/wine/reporters.sh"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work="$(mktemp -d /tmp/zq_crash_capture_wine.XXXXXX)"
roaming="${ZQ_WINE_PREFIX:-$source_dir/build/windows/wineprefix}/drive_c/users/$(id -un)/AppData/Roaming"
# The reporter's crash log goes to the roaming folder: ZqDemo\ for the
# argument hand-off, the folder itself for the block (no application name).
new_entries=()
for entry in "$roaming/ZqDemo" "$roaming/crash_log.txt" "$roaming/crash_log.txt.lock"; do
  [ -e "$entry" ] || new_entries+=("$entry")
done
cleanup() {
  wait_for_reporters
  rm -rf "$work" "${new_entries[@]}"
}
trap cleanup EXIT

# Wine takes TMP and TEMP from its registry, not from the Linux environment:
# they are set inside the Wine session, by cmd. A Linux path is Z:\... there.
windows_work="Z:${work//\//\\}"
windows_demo="Z:$(cd "$bin_dir" && pwd | sed 's|/|\\|g')\\zq_crash_demo.exe"
# The pipe ends when every process holding its write end has: the demo, and
# the reporter, which inherits the demo's standard handles. +debugstr puts
# the reporter's OutputDebugStringA messages on standard error.
crash_report_app_name=ZqDemo WINEDEBUG=-all,+debugstr timeout 240 "$wine_run" cmd /c \
  "set TMP=$windows_work&& set TEMP=$windows_work&& $windows_demo --crash=access-violation --handoff=$handoff --type=renderer --threads=2 --heap-mib=8" \
  2>&1 | cat >"$work/output.txt"
code="${PIPESTATUS[0]}"

# Wine ends a process with its exception code, 0xC0000005 here; a Linux exit
# status keeps the low 8 bits.
[ "$code" = 5 ] || fail "the demo's exit status is $code, not 5 (0xC0000005)"
grep -q "zq_crash_demo: pid [0-9]* crashing with access-violation" "$work/output.txt" ||
  fail "the demo did not say it crashes"
command_line="$(grep -F 'OutputDebugStringA "[zq_crash] crashed process command line: ' "$work/output.txt")"
[ -n "$command_line" ] || fail "no command line message from the reporter"
case "$command_line" in
  *--type=renderer*) ;;
  *) fail "the command line message lacks --type=renderer: $command_line" ;;
esac

# The argument hand-off names the application (ZqDemo) from the environment;
# the shared block takes it from the configuration, empty here: the dumps
# are in TEMP\ZqDemo\ or in TEMP\ itself.
mapfile -t regular < <(find "$work" -maxdepth 2 -name 'zq_crash_demo.exe_*.dmp' ! -name '*_full.dmp')
if [ "${#regular[@]}" != 1 ]; then
  fail "${#regular[@]} regular dumps instead of 1"
else
  dump="${regular[0]}"
  [[ "$(basename "$dump")" =~ ^zq_crash_demo\.exe_[0-9]+\.dmp$ ]] || fail "dump name $(basename "$dump")"
  [ -s "${dump%.dmp}_full.dmp" ] || fail "no full dump beside $(basename "$dump")"
  if ! "$stackwalk" "$dump" >"$work/walk.txt" 2>"$work/walk.err"; then
    fail "minidump_stackwalk refused the dump"
    tail -5 "$work/walk.err" >&2
  fi
  grep -q "^Crash reason:  EXCEPTION_ACCESS_VIOLATION_WRITE$" "$work/walk.txt" ||
    fail "crash reason: $(grep '^Crash reason:' "$work/walk.txt")"
  grep -q "^Crash address: 0x10$" "$work/walk.txt" ||
    fail "crash address: $(grep '^Crash address:' "$work/walk.txt")"
  # The crashing thread's block runs to the next blank line.
  crashed="$(sed -n '/^Thread [0-9]* (crashed)$/,/^$/p' "$work/walk.txt")"
  grep -q "^ *[0-9]*  zq_crash_demo\.exe + 0x" <<<"$crashed" ||
    fail "no frame of zq_crash_demo.exe in the crashing thread: $(head -3 <<<"$crashed")"
  # Wine's dbghelp writes no CodeView records: the reporter adds them.
  demo_id="$(readobj_debug_id "$bin_dir/zq_crash_demo.exe")"
  for each in "$dump" "${dump%.dmp}_full.dmp"; do
    check_module_debug_id "$each" zq_crash_demo.exe zq_crash_demo.pdb "$demo_id"
  done
fi

if [ "$failures" = 0 ]; then
  echo "crash capture under Wine ($handoff): all checks passed"
else
  echo "--- what the demo, the reporter and Wine wrote:" >&2
  head -c 20000 "$work/output.txt" >&2
fi
exit $((failures != 0))
