#!/usr/bin/env bash
# Makes the suites' private Wine prefix once; later runs reuse it.
set -euo pipefail
if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  wineboot -i >/dev/null 2>&1
fi
wineserver -w
test -f "$WINEPREFIX/system.reg"
