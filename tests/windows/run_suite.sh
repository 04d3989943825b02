#!/usr/bin/env bash
# Runs one suite under Wine with its output in a file, shown when it ends.
# Wine's own processes (services, the desktop process) that a suite happens
# to start outlive it with its standard output still open; on a pipe, ctest
# would wait for them until the suite's time-out although the suite passed.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
"$@" </dev/null >"$out" 2>&1
status=$?
cat "$out"
exit "$status"
