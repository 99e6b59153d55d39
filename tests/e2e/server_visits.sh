#!/usr/bin/env bash
# The real `server` under a stream of short visits: two players stay in the world the
# whole time, walking and digging, while 200 connections in a row each go through Hello,
# Greeting and Challenge to JoinWorld or (a forged answer) a refusal, every answer within
# 2 s; then SIGTERM
# ends the program with status 0 within 5 s.
#   server_visits.sh <server binary> <play_client binary> <examples directory> [visits]
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
count=${4:-200}
source "$here/lib.sh" || exit 1

rock_mods
cat >server.toml <<TOML
bind_addr = "127.0.0.1:0"
world_path = "world"
mods_path = "$work/mods"
seed = 20261214
view_distance = 2
vertical_view_distance = 2
TOML
key() { od -An -tx1 -N32 /dev/urandom | tr -d ' \n'; }

start_server server.log server.toml || finish "unreachable"
addr=$(field_of server.log "server running" local_addr)
fingerprint=$(field_of server.log "server certificate ready" fingerprint)
if [[ -z $addr || -z $fingerprint ]]; then
  echo "FAIL: the log names no address or fingerprint"
  kill -KILL "$server_pid"
  failures=$((failures + 1))
  finish "unreachable"
fi

"$client" "$addr" "$fingerprint" "$(key)" roam walker1 stop >walker1.txt 2>&1 &
walker1=$!
"$client" "$addr" "$fingerprint" "$(key)" roam walker2 stop >walker2.txt 2>&1 &
walker2=$!
# Both in the world before the first visit (the roam mode prints nothing until it ends,
# so wait for the server's word that they joined).
waited=0
until (($(grep -c "player joined" server.log) >= 2)) || ((waited >= 600)); do
  sleep 0.1
  waited=$((waited + 1))
done

if ! "$client" "$addr" "$fingerprint" "$(key)" visit "$count" >visits.txt 2>&1; then
  echo "FAIL: the visits:"
  sed 's/^/  | /' visits.txt
  failures=$((failures + 1))
fi
cat visits.txt

touch stop
for walker in walker1 walker2; do
  pid=${!walker}
  if ! wait "$pid"; then
    echo "FAIL: $walker left the world early:"
    sed 's/^/  | /' "$walker.txt"
    failures=$((failures + 1))
  fi
  echo "$walker: $(cat "$walker.txt")"
done

kill -TERM "$server_pid"
waited=0
while kill -0 "$server_pid" 2>/dev/null && ((waited < 50)); do
  sleep 0.1
  waited=$((waited + 1))
done
if kill -0 "$server_pid" 2>/dev/null; then
  echo "FAIL: the server did not end within 5 s of SIGTERM"
  failures=$((failures + 1))
fi
wait_server 0 server.log
stopped_cleanly server.log
if ((failures > 0)); then
  echo "the server's log:"
  sed 's/^/  | /' server.log | tail -n 60
fi

finish "$count visits answered beside two players at play; SIGTERM ended the server"
