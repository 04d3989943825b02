#!/usr/bin/env bash
# quillmark-worker.exe under Wine against the local cloud (a Linux program)
# on loopback: it starts unpaired, shows its pairing code in worker.log, is
# claimed, connects, reports printers, saves a sealed job's document into a
# download folder and acknowledges it, then resumes after a restart.
# Usage: worker_e2e.sh DEVCLOUD WORKER_EXE SUITE_PREFIX
set -euo pipefail

devcloud="$1"
worker="$2"
suite_prefix="$3"
source "$(dirname "$0")/wine_rig.sh"

orders="$WINEPREFIX/drive_c/Bestellungen Müller"
mkdir -p "$orders"
printf '{"downloadPaths":[{"name":"Orders","path":"C:\\\\Bestellungen Müller"}]}' >"$data/config.json"

echo "== first start: unpaired"
start_worker
dc wait-message --shop demo.example --type printers --timeout 120 >/dev/null || fail "no printer report"
grep -q "Pairing code: " "$log" || fail "no pairing code in worker.log"
grep -q "paired as worker " "$log" || fail "not paired"
grep -q "reported .* printer(s)" "$log" || fail "no printer report in worker.log"
worker_id="$(dc workers | sed -n 's/.*"workerId":\([0-9]*\).*/\1/p' | head -n1)"
[[ -n "$worker_id" ]] || fail "the cloud has no worker"

# The stored token is sealed; the file keeps the Linux format otherwise.
grep -q '"connectionTokenEncrypted"' "$data/config.json" || fail "no sealed token in config.json"
token="$(dc workers | sed -n 's/.*"connectionToken":"\([^"]*\)".*/\1/p' | head -n1)"
[[ -n "$token" ]] && grep -qF "$token" "$data/config.json" && fail "the connection token stands in config.json in the clear"

echo "== a sealed job that names the download folder"
dc send-job "$worker_id" --file "$sample" --save-path Orders --save-name "Order 1001" --job-id win-1001 >/dev/null
dc wait-job win-1001 --timeout 60 | grep -q '"result":{[^}]*"success":true' || fail "job win-1001 was not acknowledged as done"
cmp -s "$orders/Order 1001.pdf" "$sample" || fail "the saved copy differs from the document sent"

echo "== restart: the worker resumes as the same worker"
kill_worker
start_worker
dc wait-message --worker-id "$worker_id" --connection-id 2 --type printers --timeout 120 >/dev/null ||
  fail "no printer report after the restart"
[[ "$(grep -c "resumed as worker $worker_id" "$log")" -ge 2 ]] || fail "the restarted worker did not resume"
dc send-job "$worker_id" --file "$sample" --save-path Orders --save-name "Order 1002" --job-id win-1002 >/dev/null
dc wait-job win-1002 --timeout 60 | grep -q '"result":{[^}]*"success":true' || fail "job win-1002 was not acknowledged"
cmp -s "$orders/Order 1002.pdf" "$sample" || fail "the second saved copy differs"

echo "PASS: paired, reported, saved two jobs and resumed after a restart"
