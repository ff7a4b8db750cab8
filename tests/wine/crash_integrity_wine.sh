#!/usr/bin/env bash
# A crash of the demonstration application installed with a shipped md5.json
# in which one critical and one other file differ, under Wine: the manifest
# lies beside the dump with backslash keys and md5sum's digests, the missing
# and critical reports hold both differences in the temporary folder, the
# checking marker is gone, and the monitoring library's spool received the
# manifest and the missing report.
#
# Usage: crash_integrity_wine.sh BIN_DIR
# BIN_DIR holds the Windows build's programs. ZQ_WINE_PREFIX names the
# prefix (the test fixture's). Exit code 0 when every check holds.
set -euo pipefail
bin_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/reporters.sh"
wine_run="$here/../../cmake/wine-run.sh"
prefix="${ZQ_WINE_PREFIX:-$here/../../build/windows/wineprefix}"

work="$(mktemp -d "${TMPDIR:-/tmp}/zq_integrity_wine.XXXXXX")"
# The application's folders in the prefix (temporary files, crash log):
# removed afterwards unless they were there before.
app_name="ZqIntegrity"
# Wine 8 keeps the user's temporary folder at %USERPROFILE%\Temp.
temp_dir="$prefix/drive_c/users/$(id -un)/Temp"
[ -d "$temp_dir" ] || temp_dir="$prefix/drive_c/users/$(id -un)/AppData/Local/Temp"
roaming="$prefix/drive_c/users/$(id -un)/AppData/Roaming"
new_entries=()
for folder in "$temp_dir/$app_name" "$roaming/$app_name"; do
  [ -e "$folder" ] || new_entries+=("$folder")
done
trap 'wait_for_reporters; rm -rf "$work" "${new_entries[@]}"' EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The installation: the programs, their configuration and some files.
app="$work/app"
mkdir -p "$app/sub" "$work/dumps" "$roaming/$app_name"
cp "$bin_dir/zq_crash_demo.exe" "$bin_dir/zq_crash_reporter.exe" "$bin_dir/quarlin.dll" "$app/"
printf 'data as installed, then damaged' >"$app/app.dat"
printf 'notes, edited by the user' >"$app/readme.txt"
printf 'untouched' >"$app/sub/inner.pak"
windows_work="Z:$(printf '%s' "$work" | tr / '\\')"
python3 - "$windows_work" "$app_name" >"$work/config.json" <<'EOF'
import json, sys
root, name = sys.argv[1], sys.argv[2]
print(json.dumps({"zq_crash_reporter": {
    "app_name": name, "app_id": 78, "app_version": "1.0",
    "crash_dump_dir": root + "\\dumps\\", "dump_dir": root + "\\monitor"}}))
EOF
"$wine_run" "$bin_dir/zq_crash_config.exe" encrypt "$windows_work\\config.json" \
  -o "$windows_work\\app\\zq_crash_reporter_config.dat" || fail "cannot write the configuration"
inner="$(md5sum <"$app/sub/inner.pak" | cut -c1-32)"
printf '{"files":{"app.dat":"00000000000000000000000000000000","readme.txt":"11111111111111111111111111111111","sub\\\\inner.pak":"%s"}}' \
  "$inner" >"$app/md5.json"

status=0
(cd "$work" && WINEDEBUG=-all,+debugstr timeout 240 "$wine_run" ./app/zq_crash_demo.exe \
  --crash=access-violation 2>&1 | cat >"$work/output.txt") || status=$?
[ "$status" = 5 ] || fail "the demo's exit status is $status, not 5"

regular=()
for dump in "$work"/dumps/zq_crash_demo.exe_*.dmp; do
  [[ -f "$dump" && "$dump" != *_full.dmp ]] && regular+=("$dump")
done
[ "${#regular[@]}" -eq 1 ] || fail "expected one regular dump, found ${#regular[@]}"
dump_name="$(basename "${regular[0]}")"

python3 - "$work" "$windows_work" "$dump_name" "$temp_dir/$app_name" <<'EOF' || fail "manifest or reports"
import hashlib, json, os, sys
work, windows_work, dump_name, markers = sys.argv[1:5]
app, windows_app = os.path.join(work, "app"), windows_work + "\\app"
def md5(path):
    return hashlib.md5(open(path, "rb").read()).hexdigest()
text = open(os.path.join(work, "dumps", dump_name + ".json"), encoding="utf-8").read()
manifest = json.loads(text)
if list(manifest) != ["files", "root"] or manifest["root"] != windows_app:
    sys.exit(f"manifest members {list(manifest)}, root {manifest.get('root')!r}")
expected = {}
for folder, _, names in os.walk(app):
    for name in names:
        path = os.path.join(folder, name)
        expected[os.path.relpath(path, app).replace("/", "\\")] = md5(path)
if manifest["files"] != expected:
    sys.exit(f"manifest files {manifest['files']}, expected {expected}")
report = json.dumps({"files": {"app.dat": expected["app.dat"], "readme.txt": expected["readme.txt"]},
                     "root": windows_app}, separators=(",", ":"), sort_keys=True)
for name in ("zq_crash_demo.exe.missing", "zq_crash_demo.exe.flag"):
    content = open(os.path.join(markers, name), encoding="utf-8").read()
    if content != report:
        sys.exit(f"{name}: {content!r}, expected {report!r}")
if os.path.exists(os.path.join(markers, "checking_file.flag")):
    sys.exit("the checking marker was left behind")
spooled = {}
spool = os.path.join(work, "monitor", "quarlin_spool")
for entry in os.listdir(spool):
    for name in os.listdir(os.path.join(spool, entry)):
        if name != "record.json":
            spooled[name] = open(os.path.join(spool, entry, name), "rb").read()
if spooled.get(dump_name + ".json") != text.encode() or spooled.get("zq_crash_demo.exe.missing") != report.encode():
    sys.exit(f"spool holds {sorted(spooled)}")
if "zq_crash_demo.exe.flag" in spooled:
    sys.exit("the critical report was uploaded")
EOF

grep -qE "OutputDebugStringA \"succeed to upload file [^\"]*${dump_name//./\\.}\.json\"" "$work/output.txt" ||
  fail "no upload message: $(grep -a OutputDebugStringA "$work/output.txt" | tail -5)"
echo "PASS: manifest beside $dump_name, both reports written and the missing report uploaded"
