#!/usr/bin/env bash
# Fatal errors that raise no exception (abort(), a C run-time function given
# an invalid parameter, a pure virtual call, std::terminate, a C++ exception
# that nothing catches), crashed for real under Wine in demo $2 and captured
# by the real reporter. Each gives exactly one regular dump, with the code
# that the client gives the kind, and is reported from the frame that raised
# it: the crashed thread's first frame, as Breakpad's minidump_stackwalk
# reads the dump, lies in the demo's function for the kind (by the image's
# own symbol table, read by nm), not in the client's handler or the C
# run-time.
#
# Usage: fatal_errors_wine.sh BIN_DIR zq_crash_demo|zq_crash_demo_shared
# The Wine prefix is $ZQ_WINE_PREFIX (see cmake/wine-run.sh). Exit code 0 when
# every check holds; each failed check is reported on standard error.
set -u
bin_dir="$(cd "$1" && pwd)"
demo="$2.exe"
source_dir="$(cd "$(dirname "$0")/../.." && pwd)"
wine_run="$source_dir/cmake/wine-run.sh"
stackwalk="$source_dir/.tools/node_modules/minidump/bin/linux-x64/minidump_stackwalk"
source "$source_dir/tests/wine/reporters.sh"

# Kind, the demo's function that raises it, the code.
kinds=("abort CrashWithAbort 0x40000015"
       "invalid-parameter CrashWithInvalidParameter 0xc0000417"
       "purecall CrashWithPureCall 0xe05a5101")
# std::terminate is hooked in the C++ run-time linked with the client: the
# demo's own when it links the static library.
if [ "$demo" = zq_crash_demo.exe ]; then
  kinds+=("terminate CrashWithTerminate 0xe05a5102" "cpp-exception CrashWithCppException 0xe05a5103")
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

work="$(mktemp -d /tmp/zq_fatal_errors_wine.XXXXXX)"
cleanup() {
  wait_for_reporters
  rm -rf "$work"
}
trap cleanup EXIT

base="$(x86_64-w64-mingw32-objdump -p "$bin_dir/$demo" | awk '/^ImageBase/ { print $2 }')"
x86_64-w64-mingw32-nm -C --defined-only "$bin_dir/$demo" | awk '$2 ~ /^[tT]$/ && $3 !~ /^\./' | LC_ALL=C sort >"$work/functions.txt"

for entry in "${kinds[@]}"; do
  read -r kind function code <<<"$entry"
  run="$work/$kind"
  mkdir -p "$run"
  # Wine takes TMP and TEMP from its registry: they are set inside the session.
  windows_run="Z:${run//\//\\}"
  WINEDEBUG=-all timeout 240 "$wine_run" cmd /c \
    "set TMP=$windows_run&& set TEMP=$windows_run&& Z:${bin_dir//\//\\}\\$demo --crash=$kind --handoff=block" \
    >"$run/output.txt" 2>&1
  wait_for_reporters

  mapfile -t regular < <(find "$run" -maxdepth 2 -name "${demo}_*.dmp" ! -name '*_full.dmp')
  if [ "${#regular[@]}" != 1 ]; then
    fail "$kind: ${#regular[@]} regular dumps instead of 1"
    continue
  fi
  if ! "$stackwalk" -m "${regular[0]}" >"$run/walk.txt" 2>"$run/walk.err"; then
    fail "$kind: minidump_stackwalk refused the dump"
    continue
  fi
  crash="$(grep '^Crash|' "$run/walk.txt")"
  case "$crash" in
    "Crash|$code"*) ;;
    *) fail "$kind: the dump's exception is '$crash', not $code" ;;
  esac
  thread="$(cut -d'|' -f4 <<<"$crash")"
  frame0="$(grep "^$thread|0|" "$run/walk.txt" | head -1)"
  module="$(cut -d'|' -f3 <<<"$frame0")"
  offset="$(cut -d'|' -f7 <<<"$frame0")"
  if [ "$module" != "$demo" ]; then
    fail "$kind: the crashed thread's first frame is in '$module', not in $demo ($frame0)"
    continue
  fi
  # The module's offset of frame 0 (the -m form gives it as the last field
  # when there are no symbols).
  address="$(printf '%016x' $((0x$base + offset)))"
  holder="$(awk -v at="$address" '($1 "") <= (at "") { name = $0 } END { print name }' "$work/functions.txt")"
  case "$holder" in
    *"$function("*) ;;
    *) fail "$kind: the crashed thread's first frame (+$offset) is in '$holder', not $function" ;;
  esac
done

if [ "$failures" = 0 ]; then
  echo "fatal errors under Wine ($demo): ${#kinds[@]} kinds, each one dump from its caller"
else
  echo "--- the last walk and the demo's output:" >&2
  head -c 4000 "$run/walk.txt" >&2
  head -c 4000 "$run/output.txt" >&2
fi
exit $((failures != 0))
