#!/usr/bin/env bash
# zq_crash_demo.exe under Wine, its reports captured by the real
# zq_crash_reporter.exe: a stack overflow on a worker thread, dumps without a
# crash from two threads at once, and a hang of 2 s with a 500 ms time-out.
# Each regular dump is read by Breakpad's minidump_stackwalk and
# minidump_dump on the Linux side; its thread of interest must be the thread
# that the demo named.
#
# Usage: client_threads_wine.sh BIN_DIR DEMO   (DEMO: zq_crash_demo or
# zq_crash_demo_shared). The Wine prefix is $ZQ_WINE_PREFIX (see
# cmake/wine-run.sh). Exit code 0 when every check holds; each failed check
# is reported on standard error.
set -u
bin_dir="$1"
demo="$2"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
source "$source_dir/tests/wine/reporters.sh"
wine_run="$source_dir/cmake/wine-run.sh"
tools="$source_dir/.tools/node_modules/minidump/bin/linux-x64"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work="$(mktemp -d /tmp/zq_client_threads_wine.XXXXXX)"
roaming="${ZQ_WINE_PREFIX:-$source_dir/build/windows/wineprefix}/drive_c/users/$(id -un)/AppData/Roaming"
new_entries=()
for entry in "$roaming/ZqDemo"; do
  [ -e "$entry" ] || new_entries+=("$entry")
done
cleanup() {
  wait_for_reporters
  rm -rf "$work" "${new_entries[@]}"
}
trap cleanup EXIT

windows_demo="Z:$(cd "$bin_dir" && pwd | sed 's|/|\\|g')\\$demo.exe"

# Runs the demo with the arguments after the first (a name) in a folder of
# its own (TEMP there); its output goes to <name>/output.txt.
run_demo() {
  local name="$1"
  shift
  mkdir -p "$work/$name"
  local windows_work="Z:${work//\//\\}\\$name"
  crash_report_app_name=ZqDemo timeout 240 "$wine_run" cmd /c \
    "set TMP=$windows_work&& set TEMP=$windows_work&& $windows_demo --handoff=args $*" \
    >"$work/$name/output.txt" 2>&1
  echo "$?" >"$work/$name/exit_code"
}

# The regular dumps that run <name> left, oldest name first.
regular_dumps() {
  find "$work/$1" -name "$demo.exe_*.dmp" ! -name '*_full.dmp' | sort
}

# The exception stream's thread id of dump $1, in decimal.
thread_of_interest() {
  local hex
  hex="$("$tools/minidump_dump" "$1" 2>/dev/null | sed -n '/^MDException/{n;s/.*= 0x//p;q}')"
  [ -n "$hex" ] && echo $((16#$hex))
}

# Checks dump $1: minidump_stackwalk reads it with crash reason $2, and its
# thread of interest is one of the ids after it.
check_dump() {
  local dump="$1" reason="$2"
  shift 2
  if ! "$tools/minidump_stackwalk" "$dump" >"$dump.walk" 2>/dev/null; then
    fail "minidump_stackwalk refused $(basename "$dump")"
    return
  fi
  grep -q "^Crash reason:  $reason$" "$dump.walk" ||
    fail "$(basename "$dump"): $(grep '^Crash reason:' "$dump.walk"), not $reason"
  local thread
  thread="$(thread_of_interest "$dump")"
  case " $* " in
    *" $thread "*) ;;
    *) fail "$(basename "$dump"): thread of interest '$thread', not one of: $*" ;;
  esac
}

run_demo overflow --crash=stack-overflow --crash-thread=worker --threads=2
worker="$(sed -n 's/.*crashing with stack-overflow on worker thread \([0-9]*\).*/\1/p' "$work/overflow/output.txt")"
[ -n "$worker" ] || fail "the demo did not name its worker thread"
mapfile -t dumps < <(regular_dumps overflow)
if [ "${#dumps[@]}" = 1 ]; then
  check_dump "${dumps[0]}" EXCEPTION_STACK_OVERFLOW "$worker"
else
  fail "worker overflow: ${#dumps[@]} regular dumps instead of 1"
fi

run_demo dumps --dump-without-crash=wine-check --dump-threads=2
[ "$(cat "$work/dumps/exit_code")" = 0 ] || fail "dumps: the demo's exit status is $(cat "$work/dumps/exit_code")"
mapfile -t dumpers < <(sed -n "s/.*thread \([0-9]*\) dump 'wine-check': success.*/\1/p" "$work/dumps/output.txt")
[ "${#dumpers[@]}" = 2 ] || fail "dumps: ${#dumpers[@]} threads released instead of 2"
mapfile -t dumps < <(regular_dumps dumps)
if [ "${#dumps[@]}" = 2 ]; then
  check_dump "${dumps[0]}" EXCEPTION_BREAKPOINT "${dumpers[@]}"
  check_dump "${dumps[1]}" EXCEPTION_BREAKPOINT "${dumpers[@]}"
  [ "$(thread_of_interest "${dumps[0]}")" != "$(thread_of_interest "${dumps[1]}")" ] ||
    fail "dumps: both show the same thread"
else
  fail "dumps: ${#dumps[@]} regular dumps instead of 2"
fi

run_demo hang --hang=2000 --hang-timeout-ms=500
[ "$(cat "$work/hang/exit_code")" = 0 ] || fail "hang: the demo's exit status is $(cat "$work/hang/exit_code")"
hung="$(sed -n 's/.*thread \([0-9]*\) hangs for.*/\1/p' "$work/hang/output.txt")"
mapfile -t dumps < <(regular_dumps hang)
if [ "${#dumps[@]}" = 1 ]; then
  check_dump "${dumps[0]}" EXCEPTION_BREAKPOINT "$hung"
else
  fail "hang: ${#dumps[@]} regular dumps instead of 1"
fi

if [ "$failures" = 0 ]; then
  echo "client threads under Wine ($demo): all checks passed"
else
  for name in overflow dumps hang; do
    echo "--- $name: what the demo, the reporter and Wine wrote:" >&2
    head -c 5000 "$work/$name/output.txt" >&2
  done
fi
exit $((failures != 0))
