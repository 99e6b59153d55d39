#!/usr/bin/env bash
# Runs one phase of `make test` and notes how long it took in build/phase-times.txt;
# `timed.sh --report` prints the notes as a table. A phase that fails prints the table
# so far, so a slow or broken run shows where its time went.
set -uo pipefail
times=build/phase-times.txt

report() {
  [ -f "$times" ] || return 0
  echo "== time of each phase"
  awk -F'\t' '{ printf "%-22s %4d min %02d s\n", $1, $2 / 60, $2 % 60; total += $2 }
              END { printf "%-22s %4d min %02d s\n", "total", total / 60, total % 60 }' "$times"
}

case "${1:-}" in
  --start) mkdir -p build && : >"$times"; exit 0 ;;
  --report) report; exit 0 ;;
esac

label=$1
shift
start=$(date +%s)
"$@"
status=$?
mkdir -p build
printf '%s\t%d\n' "$label" "$(($(date +%s) - start))" >>"$times"
if [ $status -ne 0 ]; then
  report
fi
exit $status
