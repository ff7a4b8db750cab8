#!/usr/bin/env bash
# A crash of the demonstration application under Wine with attachments and an
# installation that asks for the user's consent: the real reporter copies the
# configured file's tail beside the dump, refuses the folder the demo names at
# run time with a line, and keeps the dump pending (no consent yet), uploading
# nothing. Then the demo withdraws the consent through the client, --check
# says so, and the sweep deletes the pending report with its attachments.
#
# Usage: report_extras_wine.sh BIN_DIR
# BIN_DIR holds the Windows build's programs. ZQ_WINE_PREFIX names the
# prefix (the test fixture's). Exit code 0 when every check holds.
set -euo pipefail
bin_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/reporters.sh"
wine_run="$here/../../cmake/wine-run.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/zq_report_extras_wine.XXXXXX")"
roaming="${ZQ_WINE_PREFIX:-$here/../../build/windows/wineprefix}/drive_c/users/$(id -un)/AppData/Roaming"
new_entries=()
[ -e "$roaming/ZqDemo" ] || new_entries+=("$roaming/ZqDemo")
# The consent file is this run's own (checked absent below).
trap 'wait_for_reporters; rm -rf "$work" "$roaming/ZqDemo/zq_upload_consent" "${new_entries[@]}"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
[ ! -e "$roaming/ZqDemo/zq_upload_consent" ] || fail "a consent file is there before the run"

cp "$bin_dir/zq_crash_demo.exe" "$bin_dir/zq_crash_reporter.exe" "$work/"
[ -f "$bin_dir/zq_crash_client.dll" ] && cp "$bin_dir/zq_crash_client.dll" "$work/"
windows_work="Z:$(printf '%s' "$work" | tr / '\\')"
# 5000 bytes ending in a line of its own: the last 100 are taken.
python3 -c 'import sys; sys.stdout.write("x" * 4950 + "the last line of the application log, fifty bytes\n")' >"$work/app.log"
python3 - "$windows_work" >"$work/config.json" <<'EOF'
import json, sys
root = sys.argv[1]
print(json.dumps({"zq_crash_reporter": {
    "app_name": "ZqDemo", "crash_dump_dir": root + "\\dumps\\",
    "crashpad_server_url": "http://127.0.0.1:9/submit", "require_upload_consent": True,
    "attachments": {root + "\\app.log": "100"}}}))
EOF
mkdir -p "$work/dumps" "$work/folder" "$roaming/ZqDemo"
"$wine_run" "$bin_dir/zq_crash_config.exe" encrypt "$windows_work\\config.json" \
  -o "$windows_work\\zq_crash_reporter_config.dat" || fail "cannot write the configuration"

status=0
(cd "$work" && crash_report_app_name=ZqDemo WINEDEBUG=-all,+debugstr timeout 240 "$wine_run" ./zq_crash_demo.exe \
  --crash=access-violation "--attachment=$windows_work\\folder" 2>&1 | cat >"$work/output.txt") || status=$?
[ "$status" = 5 ] || fail "the demo's exit status is $status, not 5"

regular=()
for dump in "$work"/dumps/*.dmp; do
  [[ -f "$dump" && "$dump" != *_full.dmp ]] && regular+=("$dump")
done
[ "${#regular[@]}" -eq 1 ] || fail "expected one regular dump, found ${#regular[@]}"
folder="${regular[0]%.dmp}_attachments"
[ -d "$folder" ] || fail "no attachments' folder $folder"
copies=("$folder"/*)
[ "${#copies[@]}" -eq 1 ] || fail "expected one copy, found ${#copies[@]}: ${copies[*]}"
[ "$(basename "${copies[0]}")" = 1_app.log ] || fail "the copy is named $(basename "${copies[0]}")"
tail -c 100 "$work/app.log" | cmp -s - "${copies[0]}" || fail "the copy is not the log's last 100 bytes"

messages="$(grep -a 'OutputDebugStringA "\[zq_crash\]' "$work/output.txt" || true)"
grep -qF 'app.log: copied the last 100 of 5000 bytes' <<<"$messages" || fail "no copy line: $messages"
grep -qF 'folder: a folder, not a regular file: not copied' <<<"$messages" || fail "no refusal line: $messages"
grep -qF 'upload consent not given yet: the dump stays pending' <<<"$messages" || fail "no consent line: $messages"

# Withdrawn through the client: the file in %APPDATA%\ZqDemo\, read by the
# reporter's check and by the sweep, which deletes the pending report.
(cd "$work" && crash_report_app_name=ZqDemo timeout 120 "$wine_run" ./zq_crash_demo.exe --upload-consent=withdrawn \
  >"$work/consent.txt" 2>&1) || fail "the demo could not record the answer: $(cat "$work/consent.txt")"
[ "$(cat "$roaming/ZqDemo/zq_upload_consent")" = 0 ] || fail "the consent file does not hold 0"
ls "$roaming/ZqDemo" | grep -q '\.tmp$' && fail "a temporary consent file stayed"
(cd "$work" && crash_report_app_name=ZqDemo timeout 120 "$wine_run" ./zq_crash_reporter.exe --check \
  >"$work/check.txt" 2>&1) || true
grep -q "upload consent.*required and withdrawn" "$work/check.txt" || fail "the check: $(grep -a consent "$work/check.txt")"
(cd "$work" && crash_report_app_name=ZqDemo WINEDEBUG=-all,+debugstr timeout 120 "$wine_run" \
  ./zq_crash_reporter.exe /crashpad_upload >"$work/sweep.txt" 2>&1) || fail "the sweep failed"
grep -qF 'upload consent withdrawn: 1 pending report(s) deleted' "$work/sweep.txt" ||
  fail "no deletion line: $(grep -a zq_crash "$work/sweep.txt" | tail -5)"
[ ! -e "${regular[0]}" ] || fail "the pending dump stayed"
[ ! -e "$folder" ] || fail "the pending dump's attachments stayed"
echo "PASS: the log's tail copied beside $(basename "${regular[0]}"), the folder refused, the dump pending;" \
  "the consent withdrawn, checked and the report deleted with its attachments"
