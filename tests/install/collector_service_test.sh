#!/usr/bin/env bash
# The collector's system service as installed: systemd-analyze verifies the
# unit without a complaint and rates its sandbox, and the unit's own command
# line, with the folders systemd would make, starts a collector that serves
# the holders of its tokens only.
#
# Usage: collector_service_test.sh BUILD_DIR
set -euo pipefail
build="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/zq_service.XXXXXX")"
pid=
trap '[ -z "$pid" ] || kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$work/prefix" >/dev/null
unit="$work/prefix/lib/systemd/system/zq-crash-collector.service"
[ -f "$unit" ] || fail "not installed: the unit"
grep -q '^u zq-crash-collector ' "$work/prefix/lib/sysusers.d/zq-crash-collector.conf" || fail "no sysusers entry"
complaints="$(systemd-analyze verify "$unit" 2>&1)" || fail "systemd-analyze verify: $complaints"
[ -z "$complaints" ] || fail "systemd-analyze verify complains: $complaints"
# Exposure on systemd's scale of 0..10, given in tenths: at most 1.5 ("OK").
systemd-analyze security --offline=true --threshold=15 "$unit" >"$work/security" 2>&1 ||
  fail "sandbox exposure above 1.5: $(tail -1 "$work/security")"
grep -q '^Restart=on-failure$' "$unit" || fail "no restart on failure"
grep -q '^User=zq-crash-collector$' "$unit" || fail "not its own user"

# The unit's command line as systemd runs it.
state="$work/state" config="$work/config"
mkdir -m 700 "$state" && mkdir -m 750 "$config"
token="service-token-0123456789abcdef"
(umask 077 && printf 'team upload,read %s\n' "$token" >"$config/tokens")
exec_start="$(sed -n 's/^ExecStart=//p' "$unit")"
exec_start="${exec_start//\$\{STATE_DIRECTORY\}/$state}"
exec_start="${exec_start//\$\{CONFIGURATION_DIRECTORY\}/$config}"
exec_start="${exec_start//\$ZQ_COLLECTOR_OPTIONS/--port 0 --stackwalk none}"
# shellcheck disable=SC2086
$exec_start >"$work/out" 2>&1 &
pid=$!
for _ in $(seq 100); do grep -q listening "$work/out" && break; sleep 0.1; done
port="$(sed -n 's|.*http://127.0.0.1:\([0-9]*\)/.*|\1|p' "$work/out")"
[ -n "$port" ] || fail "the unit's command did not start a collector: $(cat "$work/out")"
[ -d "$state/reports" ] || fail "reports not kept in the state directory"
status() { curl -s -o /dev/null -w '%{http_code}' "$@"; }
[ "$(status "http://127.0.0.1:$port/groups.json")" = 401 ] || fail "pages served without a token"
[ "$(status -H "Authorization: Bearer $token" "http://127.0.0.1:$port/groups.json")" = 200 ] ||
  fail "pages refused to the token"
kill -TERM "$pid"
wait "$pid" || fail "the collector did not stop cleanly on SIGTERM: $(cat "$work/out")"
pid=
echo "collector service: verified, exposure $(sed -n "s/.*service: \([0-9.]*\) .*/\1/p" "$work/security"), serving"
