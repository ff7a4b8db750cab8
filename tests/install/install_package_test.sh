#!/usr/bin/env bash
# Installs the build into a fresh prefix, builds examples/crashing_app against
# the installed CMake package (and checks the pkg-config file), runs it, and
# expects its crash captured by the installed reporter: a regular dump with
# the example's annotation in its comment.
#
# Usage: install_package_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build="$1"
source="$2"
work="$(mktemp -d "${TMPDIR:-/tmp}/zq_install.XXXXXX")"
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
for f in bin/zq_crash_reporter bin/zq_crash_config lib/libzq_crash_client.a lib/libzq_crash_client.so \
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

cmake -S "$source/examples/crashing_app" -B "$work/app" -G Ninja \
  -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null || fail "configure against the package"
cmake --build "$work/app" >/dev/null || fail "build against the package"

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
echo "installed package: built, crashed, captured in $(basename "$dump")"
