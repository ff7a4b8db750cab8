#!/usr/bin/env bash
# Builds the libFuzzer programs (preset "fuzz": clang, ASan, UBSan) and runs
# them one at a time. Usage:
#   fuzz/run.sh                      every target, 60 seconds each
#   fuzz/run.sh TARGET [SECONDS]     one target for SECONDS (default 60)
#   fuzz/run.sh TARGET -runs=N       one target for N executions
#   fuzz/run.sh all -runs=N          every target for N executions each
# Extra libFuzzer flags may follow. New inputs go to build/fuzz/corpus/TARGET
# (seeded from fuzz/corpus and fuzz/regressions); a failing input is written
# to build/fuzz/artifacts/TARGET/ and the script exits non-zero. Keep such an
# input under fuzz/regressions/TARGET/ once the fault is fixed.
set -euo pipefail
cd "$(dirname "$0")/.."
targets=(config_file config_json json_reader minidump_comment crash_info command_line crashpad_info elf_notes pe_image md5_json http_response pe_unwind push_frame inline_annotations crash_snapshot)
selected="${1:-all}"
limit="${2:-60}"
shift $(( $# > 2 ? 2 : $# ))
if [ "$selected" = all ]; then
  run_targets=("${targets[@]}")
else
  [[ " ${targets[*]} " == *" $selected "* ]] || { echo "unknown target: $selected (${targets[*]})" >&2; exit 2; }
  run_targets=("$selected")
fi
if [[ "$limit" == -runs=* ]]; then
  budget=("$limit")
else
  budget=(-max_total_time="$limit")
fi

# clang and its libFuzzer runtime are not in scripts/setup (CI runs only the
# replay, built by gcc).
if ! command -v clang++ >/dev/null || ! ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1; then
  echo "fuzz/run.sh: needs clang and libFuzzer: apt-get install clang libclang-rt-14-dev" >&2
  exit 2
fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz -j "${ZQ_JOBS:-1}" --target "${run_targets[@]/#/fuzz_}"

status=0
for t in "${run_targets[@]}"; do
  work="build/fuzz/corpus/$t"
  artifacts="build/fuzz/artifacts/$t"
  mkdir -p "$work" "$artifacts" "fuzz/regressions/$t"
  echo "=== fuzz_$t"
  # stdout and stderr of the code under test are closed (the reporter's
  # messages); libFuzzer's and the sanitizers' reports still appear.
  if ! "build/fuzz/bin/fuzz_$t" "$work" "fuzz/corpus/$t" "fuzz/regressions/$t" \
      "${budget[@]}" -timeout=10 -close_fd_mask=3 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$@"; then
    echo "fuzz_$t found a failing input in $artifacts/" >&2
    status=1
  fi
done
exit $status
