#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/crashing_app against
# the installed CMake package (and checks the pkg-config file), runs it, and
# expects its crash captured by the installed reporter: a regular dump with
# the example's annotation in its comment. The example's build writes its
# Breakpad symbol file (zq_crash_add_symbols of the package), with which
# minidump_stackwalk names the crashing function, main.c and the line.
#
# Usage: install_package_test.sh BUILD_DIR SOURCE_DIR [MINIDUMP_STACKWALK]
# Environment: ZQ_DUMP_SYMS, a symbol-file writer (else the example's build
# uses the package's own zq_dump_syms); ZQ_MINIDUMP_STACKWALK when the third
# argument is not given.
set -euo pipefail
build="$1"
source="$2"
stackwalk="${3:-${ZQ_MINIDUMP_STACKWALK:-}}"
work="$(mktemp -d "${TMPDIR:-/tmp}/zq_install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/zq_crash_reporter bin/zq_crash_config bin/zq_dump_syms lib/libzq_crash_client.a lib/libzq_crash_client.so \
         lib/libquarlin.so include/zq_crash_client.h include/zq_crash_annotations.h \
         lib/cmake/zq_crash_client/zq_crash_clientConfig.cmake lib/pkgconfig/zq_crash_client.pc; do
  [ -e "$work/prefix/$f" ] || fail "not installed: $f"
done
PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs zq_crash_client |
  grep -q -- "-lzq_crash_client" || fail "pkg-config does not name the library"
# A real compile and link through pkg-config alone, against this prefix.
mkdir -p "$work/pc"
# shellcheck disable=SC2046
cc -o "$work/pc/crashing_app" "$source/examples/crashing_app/main.c" \
  $(PKG_CONFIG_PATH="$work/prefix/lib/pkgconfig" pkg-config --cflags --libs zq_crash_client) ||
  fail "compile and link with pkg-config's flags: $(cat "$work/prefix/lib/pkgconfig/zq_crash_client.pc")"

# The installed collector takes the example's symbol file from its build,
# sent by the installed zq_crash_symbols with a token.
collector_pid=
trap '[ -z "$collector_pid" ] || kill "$collector_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
(umask 077 && printf 'build symbols build-token-0123456789abcdef\n' >"$work/tokens" &&
  printf 'build-token-0123456789abcdef\n' >"$work/token")
"$work/prefix/bin/zq_crash_collector" --port 0 --storage "$work/collector" --stackwalk none \
  --tokens "$work/tokens" >"$work/collector.txt" 2>&1 &
collector_pid=$!
for _ in $(seq 100); do grep -q listening "$work/collector.txt" && break; sleep 0.1; done
collector_url="$(sed -n 's|.*listening on \(http://[^/]*\)/.*|\1|p' "$work/collector.txt")"
[ -n "$collector_url" ] || fail "the installed collector did not start: $(cat "$work/collector.txt")"

cmake -S "$source/examples/crashing_app" -B "$work/app" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" ${ZQ_DUMP_SYMS:+"-DZQ_DUMP_SYMS=$ZQ_DUMP_SYMS"} \
  -DSYMBOL_UPLOAD_URL="$collector_url" -DSYMBOL_UPLOAD_TOKEN_FILE="$work/token" >/dev/null ||
  fail "configure against the package"
cmake --build "$work/app" >"$work/build.txt" 2>&1 || fail "build against the package: $(tail -20 "$work/build.txt")"

# The symbol file, in the layout <dir>/<debug file>/<debug id>/<debug file>.sym.
symbols="$work/app/symbols"
if [ -z "${ZQ_DUMP_SYMS:-}" ] && [ ! -d "$symbols" ]; then
  echo "note: no dump_syms (ZQ_DUMP_SYMS): symbol file checks skipped"
  symbols=""
else
  sym_files=("$symbols"/crashing_app/*/crashing_app.sym)
  if [ "${#sym_files[@]}" -ne 1 ] || [ ! -f "${sym_files[0]}" ]; then
    fail "no single symbol file under $symbols/crashing_app/: $(find "$symbols" 2>&1)"
  fi
  sym="${sym_files[0]}"
  debug_id="$(basename "$(dirname "$sym")")"
  [ "$(head -n 1 "$sym")" = "MODULE Linux x86_64 $debug_id crashing_app" ] ||
    fail "the symbol file's MODULE line does not name crashing_app and $debug_id: $(head -n 1 "$sym")"
  grep -Eq '^FUNC (m )?[0-9a-f]+ [0-9a-f]+ [0-9a-f]+ apply_discount$' "$sym" ||
    fail "no FUNC line for apply_discount in $sym"
  grep -Eq '^FILE [0-9]+ (.*/)?main\.c$' "$sym" || fail "no FILE line for main.c in $sym"
  if [ -n "${ZQ_DUMP_SYMS:-}" ]; then
    echo "note: ZQ_DUMP_SYMS given: the package's zq_crash_symbols is not beside it, upload check skipped"
  else
    cmp -s "$sym" "$work/collector/symbols/crashing_app/$debug_id/crashing_app.sym" ||
      fail "the build did not send the symbol file to the collector: $(grep -i -A3 'symbol' "$work/build.txt")"
  fi
fi

mkdir -p "$work/config/ExampleApp" "$work/tmp"
printf '{"zq_crash_reporter":{"app_name":"ExampleApp","crashpad_server_url":"http://127.0.0.1:9/none"}}' |
  "$work/prefix/bin/zq_crash_config" encrypt - -o "$work/config/zq_crash_reporter_config.dat"
set +e
XDG_CONFIG_HOME="$work/config" XDG_CACHE_HOME="$work/cache" TMPDIR="$work/tmp" "$work/app/crashing_app" "$work/prefix/bin/zq_crash_reporter" \
  >"$work/out.txt" 2>&1
status=$?
set -e
[ "$status" -eq $((128 + 11)) ] || fail "crashing_app ended with $status, not SIGSEGV: $(cat "$work/out.txt")"
dump="$(ls "$work/cache/ExampleApp/crash_dumps/"*.dmp 2>/dev/null | grep -v _full.dmp | head -1 || true)"
[ -n "$dump" ] || fail "no dump written: $(cat "$work/out.txt")"
grep -aq '"example":"installed package"' "$dump" || fail "the annotation is not in the dump's comment"
grep -aq '"build":"7"' "$dump" || fail "the crash information is not in the dump's comment"

# The walk with the symbol file: the crash in apply_discount at its line of
# main.c, called from checkout.
if [ -z "$symbols" ] || [ -z "$stackwalk" ]; then
  echo "note: no dump_syms or no minidump_stackwalk (argument 3, ZQ_MINIDUMP_STACKWALK): stack walk check skipped"
else
  crash_line="$(grep -n '\*order->total -=' "$source/examples/crashing_app/main.c" | cut -d: -f1)"
  call_line="$(grep -n '  apply_discount(order);' "$source/examples/crashing_app/main.c" | cut -d: -f1)"
  "$stackwalk" "$dump" "$symbols" >"$work/walk.txt" 2>"$work/walk_errors.txt" ||
    fail "minidump_stackwalk failed: $(tail -n 5 "$work/walk_errors.txt")"
  crashed="$(sed -n '/(crashed)$/,/^$/p' "$work/walk.txt")"
  grep -Eq "^ 0  crashing_app!apply_discount \[main\.c : $crash_line \+ 0x[0-9a-f]+\]$" <<<"$crashed" ||
    fail "the crashed thread does not start in apply_discount at main.c : $crash_line: $(head -c 3000 <<<"$crashed")"
  grep -Eq "^ 1  crashing_app!checkout \[main\.c : $call_line \+ 0x[0-9a-f]+\]$" <<<"$crashed" ||
    fail "apply_discount's caller is not checkout at main.c : $call_line: $(head -c 3000 <<<"$crashed")"
fi
echo "installed package: built, crashed, captured in $(basename "$dump")"
