#!/usr/bin/env bash
# Analytics events of a crash of the demonstration application under Wine,
# sent by the real reporter over HTTPS to a Linux-side server on port 443 for
# "localhost", whose certificate authority is made here by the openssl
# command line:
# 1. with the authority unknown to Wine the certificate does not verify: no
#    request arrives and the reporter writes "fail to report event to wex";
# 2. with the authority in the prefix's Root store the server receives the
#    crash event and the start-error event (the demo crashes right after its
#    start), each with the whole envelope, over TLS 1.2;
# 3. a response that refuses the event (read through the whole response
#    path) makes the reporter write "fail to report event to wex".
#
# Usage: crash_events_wine.sh BIN_DIR
# BIN_DIR holds the Windows build's programs. ZQ_WINE_PREFIX names the
# prefix (the test fixture's). Runs as root (port 443). Exit code 0 when
# every check holds.
set -euo pipefail
bin_dir="$1"
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/reporters.sh"
wine_run="$here/../../cmake/wine-run.sh"

work="$(mktemp -d "${TMPDIR:-/tmp}/zq_events_wine.XXXXXX")"
roaming="${ZQ_WINE_PREFIX:-$here/../../build/windows/wineprefix}/drive_c/users/$(id -un)/AppData/Roaming"
new_entries=()
[ -e "$roaming/ZqDemo" ] || new_entries+=("$roaming/ZqDemo")
server_pid=""
root_key=""
cleanup() {
  wait_for_reporters
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  [ -z "$root_key" ] || "$wine_run" reg delete "$root_key" /f >/dev/null 2>&1 || true
  rm -rf "${new_entries[@]}"
  [ -n "${ZQ_KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# The test authority and the server's certificate for "localhost".
cat >"$work/server.ext" <<'EXT'
subjectAltName=DNS:localhost
basicConstraints=critical,CA:FALSE
keyUsage=critical,digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EXT
key_options=(-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes)
{
  openssl req -x509 "${key_options[@]}" -keyout "$work/ca.key" -out "$work/ca.pem" -days 2 \
    -subj "/CN=zq test authority $$" -addext basicConstraints=critical,CA:TRUE \
    -addext keyUsage=critical,keyCertSign,cRLSign &&
  openssl req -new "${key_options[@]}" -keyout "$work/server.key" -out "$work/server.csr" \
    -subj /CN=localhost &&
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem"
} >"$work/openssl.log" 2>&1 || fail "openssl: $(cat "$work/openssl.log")"

# The server, on port 443 of the loopback interface.
mkdir -p "$work/requests"
python3 "$here/https_event_server.py" "$work/server.pem" "$work/server.key" "$work/requests" \
  "$work/response.txt" >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
until grep -q listening "$work/server.out" 2>/dev/null; do
  kill -0 "$server_pid" 2>/dev/null || fail "the HTTPS server did not start: $(cat "$work/server.err")"
  sleep 0.1
done

# A private copy of the programs, with the configuration beside the reporter.
cp "$bin_dir/zq_crash_demo.exe" "$bin_dir/zq_crash_reporter.exe" "$bin_dir/quarlin.dll" "$work/"
windows_work="Z:$(printf '%s' "$work" | tr / '\\')"
python3 - "$windows_work" >"$work/config.json" <<'PY'
import json, sys
root = sys.argv[1]
print(json.dumps({"zq_crash_reporter": {
    "app_name": "ZqDemo", "app_id": 77, "app_version": "9.8.7", "app_channel": "beta",
    "crash_dump_dir": root + "\\dumps\\", "dump_dir": root + "\\monitor", "guid": "G-1",
    "wex_host": "localhost", "wex_app_id": 1234, "wex_device_id": "-1",
    "wex_user_id": "wu-1", "wex_user_unique_id": "wuu-1"}}))
PY
mkdir -p "$work/dumps" "$roaming/ZqDemo"
"$wine_run" "$bin_dir/zq_crash_config.exe" encrypt "$windows_work\\config.json" \
  -o "$windows_work\\zq_crash_reporter_config.dat" || fail "cannot write the configuration"

# One crash of the demo; the debug output goes to $1. The reporter shares the
# demo's standard error, so the pipe closes only when the reporter has ended.
crash() {
  (cd "$work" && WINEDEBUG=-all,+debugstr timeout 240 "$wine_run" ./zq_crash_demo.exe \
    --crash=access-violation --type=renderer 2>&1 | cat >"$1") || true
}

# 1. The authority is not trusted yet.
crash "$work/output1.txt"
grep -q 'OutputDebugStringA "wex host: localhost"' "$work/output1.txt" ||
  fail "no wex host message: $(grep -a debugstr "$work/output1.txt" | tail -5)"
grep -q 'OutputDebugStringA "fail to report event to wex"' "$work/output1.txt" ||
  fail "an untrusted server did not fail the crash event"
[ -z "$(ls "$work/requests" | grep '\.head$' || true)" ] || fail "a request reached an untrusted server"
# Two connections (crash and start-error events), each closed by the client
# after the handshake.
[ "$(grep -c 'closed before a request' "$work/requests/connections.txt" 2>/dev/null)" = 2 ] ||
  fail "expected two connections closed by the reporter: $(cat "$work/requests/connections.txt" 2>&1)"

# 2. The authority in the machine's Root store: a registry key named after the
# certificate's SHA-1 digest whose "Blob" holds the certificate property
# (id 32) with the DER certificate.
openssl x509 -in "$work/ca.pem" -outform DER -out "$work/ca.der"
thumbprint="$(openssl x509 -in "$work/ca.der" -inform DER -noout -fingerprint -sha1 |
  sed 's/.*=//; s/://g' | tr a-f A-F)"
root_key="HKLM\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\$thumbprint"
python3 - "$work/ca.der" "$thumbprint" >"$work/root.reg" <<'PY'
import struct, sys
der = open(sys.argv[1], "rb").read()
blob = struct.pack("<III", 32, 1, len(der)) + der
print("REGEDIT4\n")
print(f"[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\SystemCertificates\\Root\\Certificates\\{sys.argv[2]}]")
print('"Blob"=hex:' + ",".join(f"{b:02x}" for b in blob))
PY
"$wine_run" reg import "$windows_work\\root.reg" >/dev/null 2>&1 || fail "cannot import the authority"

crash "$work/output2.txt"
if grep -q 'OutputDebugStringA "fail to report event to wex"' "$work/output2.txt"; then
  fail "the crash event failed with a trusted authority: $(grep -a debugstr "$work/output2.txt" | tail -5)"
fi
python3 - "$work/requests" <<'PY' || fail "requests"
import json, os, re, sys
folder = sys.argv[1]
names = sorted(n for n in os.listdir(folder) if n.endswith(".head"))
if len(names) != 2:
    sys.exit(f"{len(names)} requests, expected 2")
def read(name, suffix):
    return open(os.path.join(folder, name[:-5] + suffix), "rb").read()
expected_events = [("zq_crash_reporter_crash", '{\\"process_type\\":\\"renderer\\"}'),
                   ("pc_start_error", '{\\"error_type\\":\\"crash\\"}')]
for name, (event, params) in zip(names, expected_events):
    head = read(name, ".head").decode().split("\r\n")
    if head[0] != "POST /v1/json HTTP/1.1":
        sys.exit(f"request line {head[0]!r}")
    headers = {}
    for line in head[1:]:
        key, _, value = line.partition(":")
        headers[key.lower()] = value.strip()
    if headers.get("content-type") != "application/json" or headers.get("user-agent") != "WinHTTP/1.0":
        sys.exit(f"headers {head}")
    if "accept" in headers:
        sys.exit(f"an Accept header was sent: {head}")
    if read(name, ".tls") != b"TLSv1.2":
        sys.exit(f"protocol {read(name, '.tls')!r}")
    body = read(name, ".body").decode()
    os_version = re.search(r'"os_version":"([^"]*)"', body)
    if not os_version or not re.fullmatch(r"\d+\.\d+\.\d+( SP\d+(\.\d+)?)?", os_version.group(1)):
        sys.exit(f"os_version in {body}")
    expected = ('{"events":[{"event":"' + event + '","params":"' + params + '"}],'
                '"header":{"app_channel":"beta","app_id":"1234","app_name":"ZqDemo",'
                '"app_version":"9.8.7","custom":{"arch":"x86_64","guid":"G-1",'
                '"reporter_version":"1.0.0","system_arch":"x86_64"},"os_name":"windows",'
                '"os_version":"' + os_version.group(1) + '"},'
                '"user":{"device_id":18446744073709551615,"user_id":"wu-1","user_is_login":true,'
                '"user_unique_id":"wuu-1"}}')
    if body != expected:
        sys.exit(f"body\n{body}\nexpected\n{expected}")
PY
# 3. The service refuses the events.
printf '200\n{"e":7,"m":"refused"}' >"$work/response.txt"
crash "$work/output3.txt"
grep -q 'OutputDebugStringA "fail to report event to wex"' "$work/output3.txt" ||
  fail "a refused crash event gave no message"
[ "$(grep -c '^request$' "$work/requests/connections.txt")" = 4 ] || fail "expected 4 requests in all"
echo "PASS: untrusted server refused; crash and start-error events received with the envelope" \
  "over TLS 1.2; a refused event reported"
