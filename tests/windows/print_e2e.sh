#!/usr/bin/env bash
# Printing from quillmark-worker.exe under Wine, inside scripts/with-cups:
# Wine's spooler shows the private CUPS queues as Windows printers. The
# worker lists them, prints a sealed job on the raw queue through the
# carried program (the test build's stand-in) with a stored profile swapped
# in as the per-user default, puts the default back, and repairs a swap left
# by a worker killed mid-print at its next start.
# Usage: print_e2e.sh DEVCLOUD WORKER_EXE DEVMODE_TOOL SUITE_PREFIX
set -euo pipefail

devcloud="$1"
worker="$2"
devmode_tool="$3"
suite_prefix="$4"
if [[ ! -x "$devcloud" ]]; then
  echo "no local cloud at '$devcloud' (build the test preset first); skipping"
  exit 77
fi
: "${QM_TEST_RAW_PRINTER:?run inside scripts/with-cups}" "${QM_TEST_PRINTER_SPOOL:?}"
sample="$(cd "$(dirname "$0")/../.." && pwd)/demo/sample-order.pdf"
printer="$QM_TEST_RAW_PRINTER"

work="$(mktemp -d)"
export WINEPREFIX="$work/prefix"
cp -a "$suite_prefix" "$WINEPREFIX"
export QM_STANDIN_RECORD="$work/standin.jsonl"
port=18480
admin_port=18481
dc() { "$devcloud" admin --url "http://127.0.0.1:$admin_port" "$@"; }
log=""
fail() {
  echo "FAIL: $*" >&2
  [[ -f "$log" ]] && { echo "--- worker.log" >&2; cat "$log" >&2; }
  [[ -f "$QM_STANDIN_RECORD" ]] && { echo "--- the print program saw" >&2; cat "$QM_STANDIN_RECORD" >&2; }
  exit 1
}

cloud_pid=""
worker_pid=""
cleanup() {
  set +e
  [[ -n "$worker_pid" ]] && kill "$worker_pid" 2>/dev/null
  wineserver -k 2>/dev/null
  [[ -n "$cloud_pid" ]] && kill "$cloud_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

"$devcloud" serve --port "$port" --admin-port "$admin_port" >"$work/cloud.out" 2>&1 &
cloud_pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/cloud.out" && break; sleep 0.1; done
grep -q listening "$work/cloud.out" || fail "the local cloud did not start"
dc add-shop demo.example "Demo Shop" >/dev/null
dc auto-claim demo.example --name "Packing station" >/dev/null

show() { wine "$devmode_tool" show "$printer" | tr -d '\r'; }
before="$(show)" || fail "Wine's spooler does not show $printer"
profile="$(wine "$devmode_tool" profile "$printer" | tr -d '\r')"
[[ -n "$profile" ]] || fail "no profile could be made for $printer"

user_dir="$(ls -d "$WINEPREFIX"/drive_c/users/*/AppData/Roaming | head -n1)"
data="$user_dir/Quillmark"
log="$data/worker.log"
mkdir -p "$data"
printf '{"printerPrintProfiles":{"%s":"%s"}}' "$printer" "$profile" >"$data/config.json"

start_worker() {
  wine "$worker" >>"$work/worker.out" 2>&1 &
  worker_pid=$!
}
received() {
  for f in "$QM_TEST_PRINTER_SPOOL"/*; do
    case "$f" in *.ipp) continue ;; esac
    [[ -f "$f" ]] && cmp -s "$f" "$sample" && return 0
  done
  return 1
}

echo "== the worker lists the spooler's printers"
start_worker
dc wait-message --shop demo.example --type printers --timeout 120 >/dev/null || fail "no printer report"
worker_id="$(dc workers | sed -n 's/.*"workerId":\([0-9]*\).*/\1/p' | head -n1)"
dc workers | grep -qF "\"$printer\"" || fail "$printer is not in the printers report: $(dc workers)"

echo "== a sealed job printed on $printer with its profile (landscape, two copies)"
dc send-job "$worker_id" --file "$sample" --printer-name "$printer" --job-id print-1 >/dev/null
dc wait-job print-1 --timeout 120 | grep -q '"result":{[^}]*"success":true' || fail "print-1 was not acknowledged as printed"
for _ in $(seq 1 100); do received && break; sleep 0.2; done
received || fail "the virtual printer never received the document"
grep -q '"source":"user default","copies":2,"orientation":2' "$QM_STANDIN_RECORD" ||
  fail "the print program did not see the profile as the printer's default"
[[ "$(show)" == "$before" ]] || fail "the default was not put back: $(show), was $before"

echo "== a worker killed mid-print puts the default back at its next start"
echo 60000 >"$QM_STANDIN_RECORD.hold"
: >"$QM_STANDIN_RECORD"
dc send-job "$worker_id" --file "$sample" --printer-name "$printer" --job-id print-2 >/dev/null
for _ in $(seq 1 300); do [[ -s "$QM_STANDIN_RECORD" ]] && break; sleep 0.2; done
[[ -s "$QM_STANDIN_RECORD" ]] || fail "the second print never started"
kill "$worker_pid"
wineserver -k 2>/dev/null || true
wait "$worker_pid" 2>/dev/null || true
rm -f "$QM_STANDIN_RECORD.hold"
[[ -f "$data/pending-printer-restore.json" ]] || fail "no restore marker while the profile was swapped in"
[[ "$(show)" != "$before" ]] || fail "the profile was not in force during the print"
start_worker
dc wait-message --worker-id "$worker_id" --connection-id 2 --type printers --timeout 120 >/dev/null ||
  fail "the restarted worker did not connect"
[[ "$(show)" == "$before" ]] || fail "the next start did not restore the default: $(show), was $before"
[[ ! -f "$data/pending-printer-restore.json" ]] || fail "the restore marker is still there"

echo "PASS: listed, printed with the profile swapped in and out, and repaired a swap after a kill"
