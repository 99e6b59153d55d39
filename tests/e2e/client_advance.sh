#!/usr/bin/env bash
# The in-world session's movement inputs against the real `server`: two headless sessions
# join at once and walk for 10 s, one at 60 and one at 240 frames a second. Each must
# have the server apply 20 ± 1 of its inputs a second (the ticks of its player states)
# without ever resetting its input counter.
#   client_advance.sh <server binary> <advance_client binary> <examples directory>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
source "$here/lib.sh" || exit 1

# Not the arrival mod: its move of a new player resets the input counter this test counts.
small_world "$examples"/mods/terrain "$examples"/mods/hand

# walk <fps>: one session in the background; its report in walk<fps>.txt.
walk() {
  mkdir "data$1"
  local seed
  seed=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  "$client" "$addr" "data$1" "$seed" "$1" 10 >"walk$1.txt" 2>"walk$1.err" &
  walkers+=($!)
}

# judged <fps>: the session ended well and its report is within the bounds.
judged() {
  local report rate resets gap lost
  lost=$(($(dropped) - drops_before))
  report=$(cat "walk$1.txt")
  echo "at $1 frames a second: $report"
  rate=$(sed -n 's/.*applied_per_second=\([0-9.]*\).*/\1/p' "walk$1.txt")
  resets=$(sed -n 's/.* resets=\([0-9]*\).*/\1/p' "walk$1.txt")
  gap=$(sed -n 's/.* server_gap_ms=\([0-9]*\).*/\1/p' "walk$1.txt")
  # A server kept from running (a loaded machine) for longer than the rate's tolerance
  # covers (a tick a second over the 9 s judged) drops ticks, and so applies fewer inputs
  # whatever the session sends: the rate then says nothing of the session.
  if [[ -n $rate && ${gap:-0} -gt 400 ]]; then
    echo "note: at $1 frames a second the server stood still ${gap} ms; its rate is not judged"
  elif [[ -n $rate ]] && ((lost > 0)); then
    # The same for a server that dropped ticks in shorter stalls (two cores shared by it and
    # both sessions under the sanitizers): it ran fewer ticks than the seconds had.
    echo "note: the server dropped $lost ticks during the walk; the rate at $1 frames a second is not judged"
  elif [[ -z $rate ]] || ! awk -v r="$rate" 'BEGIN { exit !(r >= 19 && r <= 21) }'; then
    echo "FAIL: at $1 frames a second the server applied ${rate:-no} inputs a second; its log:"
    sed 's/^/  | /' "walk$1.err"
    failures=$((failures + 1))
  fi
  # Each dropped tick leaves the counter, which counts the session's own time, one further
  # ahead of the server's tick; from its lead of 4, 33 of them carry it past the 36 at which
  # it is meant to restart.
  if [[ $resets != 0 ]] && ((lost > 32)); then
    echo "note: at $1 frames a second the counter restarted $resets times after the server dropped $lost ticks"
  elif [[ $resets != 0 ]]; then
    echo "FAIL: at $1 frames a second the input counter was reset ${resets:-?} times; its log:"
    sed 's/^/  | /' "walk$1.err"
    failures=$((failures + 1))
  fi
}

# dropped: how many ticks the server has said it dropped so far.
dropped() {
  local total
  total=$(grep "dropped ticks rather than chasing them" server.log | tail -n 1 |
    sed -n 's/.* total_dropped=\([0-9]*\).*/\1/p')
  echo "${total:-0}"
}

if start_server server.log server.toml; then
  addr=$(field_of server.log "server running" local_addr)
  drops_before=$(dropped)
  walkers=()
  walk 60
  walk 240
  for pid in "${walkers[@]}"; do
    if ! wait "$pid"; then
      echo "FAIL: a session ended badly"
      failures=$((failures + 1))
    fi
  done
  judged 60
  judged 240
  kill -TERM "$server_pid"
  wait_server 0 server.log
fi

finish "sessions at 60 and 240 frames a second sent 20 inputs a second"
