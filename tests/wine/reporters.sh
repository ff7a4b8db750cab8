# Sourced by the Wine test scripts.
# wait_for_reporters: waits, at most 60 s, until no Windows reporter runs.
# A reporter goes on after it released its application (upload, manifest,
# integrity check); its debug output must not reach the listener of the
# test that runs next.
wait_for_reporters() {
  local _
  for _ in $(seq 600); do
    pgrep -f 'zq_crash_reporter\.exe' >/dev/null || return 0
    sleep 0.1
  done
}
