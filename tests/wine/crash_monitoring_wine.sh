#!/usr/bin/env bash
# A crash of the demonstration application under Wine, handed by the real
# reporter to the stand-in monitoring library: the spool holds the regular
# dump and its context record, and the library's report reached the debug
# output as "[zq_crash] <dump path> process 1".
#
# Usage: crash_monitoring_wine.sh BIN_DIR
# BIN_DIR holds the Windows build's programs. ZQ_WINE_PREFIX names the
# prefix (the test fixture's). Exit code 0 when every check holds.
set -euo pipefail
bin_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/reporters.sh"
wine_run="$here/../../cmake/wine-run.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/zq_monitoring_wine.XXXXXX")"
# The reporter's crash log goes to the prefix's roaming folder, ZqDemo\:
# removed afterwards unless it was there before.
roaming="${ZQ_WINE_PREFIX:-$here/../../build/windows/wineprefix}/drive_c/users/$(id -un)/AppData/Roaming"
new_entries=()
[ -e "$roaming/ZqDemo" ] || new_entries+=("$roaming/ZqDemo")
trap 'wait_for_reporters; rm -rf "$work" "${new_entries[@]}"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# A private copy of the programs, with the configuration beside the reporter:
# dumps and spool go to this run's folder.
cp "$bin_dir/zq_crash_demo.exe" "$bin_dir/zq_crash_reporter.exe" "$bin_dir/quarlin.dll" "$work/"
windows_work="Z:$(printf '%s' "$work" | tr / '\\')"
python3 - "$windows_work" >"$work/config.json" <<'EOF'
import json, sys
root = sys.argv[1]
print(json.dumps({"zq_crash_reporter": {
    "app_name": "ZqDemo", "app_id": 77, "app_version": "9.8.7",
    "crash_dump_dir": root + "\\dumps\\", "dump_dir": root + "\\monitor",
    "guid": "G-1", "crash_context": {"flavor": "wine"}}}))
EOF
mkdir -p "$work/dumps" "$roaming/ZqDemo"
"$wine_run" "$bin_dir/zq_crash_config.exe" encrypt "$windows_work\\config.json" \
  -o "$windows_work\\zq_crash_reporter_config.dat" || fail "cannot write the configuration"

# The reporter shares the demo's standard error, so the pipe closes only
# when the reporter has ended too.
status=0
(cd "$work" && WINEDEBUG=-all,+debugstr timeout 240 "$wine_run" ./zq_crash_demo.exe \
  --crash=access-violation --type=renderer 2>&1 | cat >"$work/output.txt") || status=$?

dumps=("$work"/dumps/zq_crash_demo.exe_*.dmp)
regular=()
for dump in "${dumps[@]}"; do
  [[ -f "$dump" && "$dump" != *_full.dmp ]] && regular+=("$dump")
done
[ "${#regular[@]}" -eq 1 ] || fail "expected one regular dump, found ${#regular[@]}"
dump_name="$(basename "${regular[0]}")"

# The dump's entry (the installation manifest has an entry of its own).
entries=()
for entry in "$work"/monitor/quarlin_spool/*; do
  [ -f "$entry/$dump_name" ] && entries+=("$entry")
done
[ "${#entries[@]}" -eq 1 ] || fail "expected one spool entry with the dump"
cmp -s "${regular[0]}" "${entries[0]}/$dump_name" || fail "the spool's copy differs from the dump"

python3 - "${entries[0]}/record.json" "$windows_work\\dumps\\$dump_name" <<'EOF' || fail "record"
import json, sys
record = json.load(open(sys.argv[1]))
expected = {
    "kind": "crash", "source": sys.argv[2], "file": sys.argv[2].rsplit("\\", 1)[1],
    "crash.process_name": "zq_crash_demo.exe.renderer", "crash.app_version": "9.8.7",
    "global.app_id": 77, "instance.name": "zq_crash_reporter",
    "context.guid": "G-1", "context.flavor": "wine",
}
for key in ("sys_phys_memory_total", "sys_commit_limit", "sys_process_virtual_size"):
    if key not in record.get("context", {}):
        sys.exit(f"record context lacks the memory figure {key}")
for path, value in expected.items():
    actual = record
    for part in path.split("."):
        actual = actual.get(part) if isinstance(actual, dict) else None
    if actual != value:
        sys.exit(f"record {path}: {actual!r}, expected {value!r}")
EOF

grep -qE "OutputDebugStringA \"\[zq_crash\] [^\"]*${dump_name//./\\.} process 1\"" "$work/output.txt" ||
  fail "no report of the library: $(grep -a zq_crash "$work/output.txt" | tail -5)"
# Wine ends the process with its exception code, 0xC0000005; a Linux exit
# status keeps the low 8 bits.
[ "$status" = 5 ] || fail "the demo's exit status is $status, not 5"

# One whole crash log line for this crash.
python3 - "$roaming/ZqDemo/crash_log.txt" <<'EOF' || fail "crash log"
import json, sys
lines = open(sys.argv[1], encoding="utf-8").read().splitlines()
if len(lines) != 1:
    sys.exit(f"{len(lines)} crash log lines, expected 1")
record = json.loads(lines[0])
if record.get("process_name") != "ZqDemo" or "--type=renderer" not in record["crash_process"]["command_line"]:
    sys.exit(f"unexpected record {record}")
EOF
echo "PASS: $dump_name spooled with its record; the library reported success; one crash log line"
