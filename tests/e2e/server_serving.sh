#!/usr/bin/env bash
# The real `server` with the example mods on 127.0.0.1 port 0: a scripted player with its
# own key joins, receives chunks, digs a block and places what it yielded; the server
# stops on SIGTERM, starts again on the same world and the player finds the block there.
#   server_serving.sh <server binary> <play_client binary> <examples directory>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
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
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')

if serve_config first.log server.toml; then
  if "$client" "$addr" "$fingerprint" "$key" build >placed.txt; then
    cat placed.txt
  else
    echo "the server's log:"
    sed 's/^/  | /' first.log
    failures=$((failures + 1))
  fi
  first_fingerprint=$fingerprint
  kill -TERM "$server_pid"
  wait_server 0 first.log
  stopped_cleanly first.log
fi

read -r word x y z material <placed.txt 2>/dev/null
if [[ ${word:-} == placed ]] && serve_config second.log server.toml; then
  if [[ $fingerprint != "$first_fingerprint" ]]; then
    echo "FAIL: the certificate changed across the restart"
    failures=$((failures + 1))
  fi
  if ! "$client" "$addr" "$fingerprint" "$key" find "$x" "$y" "$z" "$material"; then
    echo "the server's log:"
    sed 's/^/  | /' second.log
    failures=$((failures + 1))
  fi
  kill -TERM "$server_pid"
  wait_server 0 second.log
  stopped_cleanly second.log
fi

finish "the world kept the placed block across a restart"
