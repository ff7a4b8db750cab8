#!/usr/bin/env bash
# examples/crashing_app built against the installed Windows package the two
# ways applications are built: with mingw-w64's GCC and ld, and with clang
# and lld as MSVC users build (CodeView debug information in a PDB; left out
# without clang-14). zq_crash_add_symbols links each with a CodeView record
# that names crashing_app.pdb; each crashes under Wine into the installed
# reporter, and minidump_stackwalk shows that debug file and the record's
# debug id (read by llvm-readobj) in both dumps.
#
# Usage: codeview_app_wine.sh BUILD_DIR (the windows preset's build, built)
# The Wine prefix is $ZQ_WINE_PREFIX (see cmake/wine-run.sh). Exit code 0
# when every check holds; each failed check is reported on standard error.
set -u
build="$(cd "$1" && pwd)"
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
windows_path() { echo "Z:${1//\//\\}"; }

work="$(mktemp -d /tmp/zq_codeview_app_wine.XXXXXX)"
trap 'wait_for_reporters; rm -rf "$work"' EXIT
cmake --install "$build" --prefix "$work/prefix" >"$work/install.log" 2>&1 ||
  { echo "FAIL: cmake --install: $(tail -5 "$work/install.log")" >&2; exit 1; }

# name=toolchain file; GCC's links statically here, clang's in its file.
toolchains=("gcc=$source_dir/cmake/mingw-w64-x86_64.cmake")
if command -v clang-14 >/dev/null && [ -x /usr/lib/llvm-14/bin/ld.lld ]; then
  toolchains+=("clang=$source_dir/tests/wine/clang-lld-mingw-x86_64.cmake")
else
  echo "note: no clang-14 and lld-14: the clang and lld build is left out"
fi
command -v llvm-readobj-14 >/dev/null ||
  echo "note: no llvm-readobj-14: debug ids are checked for their form only"

for entry in "${toolchains[@]}"; do
  name="${entry%%=*}"
  app="$work/app-$name"
  extra=()
  [ "$name" = gcc ] && extra=(-DCMAKE_EXE_LINKER_FLAGS=-static)
  if ! { cmake -S "$source_dir/examples/crashing_app" -B "$app" -G Ninja \
           -DCMAKE_TOOLCHAIN_FILE="${entry#*=}" "${extra[@]}" \
           -Dzq_crash_client_DIR="$work/prefix/lib/cmake/zq_crash_client" &&
         cmake --build "$app"; } >"$app.log" 2>&1; then
    fail "$name: the build against the package failed: $(tail -5 "$app.log")"
    continue
  fi
  [ -f "$app/crashing_app.pdb" ] || fail "$name: no crashing_app.pdb beside crashing_app.exe"
  debug_id="$(readobj_debug_id "$app/crashing_app.exe")"
  if command -v llvm-readobj-14 >/dev/null && [ -z "$debug_id" ]; then
    fail "$name: crashing_app.exe has no CodeView record"
  fi

  run="$work/run-$name"
  mkdir -p "$run"
  # TMP and TEMP are set inside the Wine session (see crash_capture_wine.sh).
  timeout 300 "$wine_run" cmd /c "set TMP=$(windows_path "$run")&& set TEMP=$(windows_path "$run")&& \
$(windows_path "$app/crashing_app.exe") $(windows_path "$work/prefix/bin/zq_crash_reporter.exe")" \
    >"$run/output.txt" 2>&1
  code=$?
  [ "$code" = 5 ] || fail "$name: crashing_app's exit status is $code, not 5 (0xC0000005)"
  mapfile -t dumps < <(find "$run" -name 'crashing_app.exe_*.dmp' | sort)
  if [ "${#dumps[@]}" != 2 ]; then
    fail "$name: ${#dumps[@]} dumps instead of a regular and a full one: $(head -c 2000 "$run/output.txt")"
    continue
  fi
  for dump in "${dumps[@]}"; do
    check_module_debug_id "$dump" crashing_app.exe crashing_app.pdb "$debug_id"
  done
  echo "$name: crashing_app.pdb $debug_id in $(basename "${dumps[0]}") and $(basename "${dumps[1]}")"
done

if [ "$failures" = 0 ]; then
  echo "applications' debug ids under Wine: all checks passed"
fi
exit $((failures != 0))
