#!/usr/bin/env bash
# A mod made by `server --create-mod`, served as written beside flat ground: a scripted
# player presses the mod's action and the dialog's "Drop a beacon" button, and is sent the
# beacon as an item entity just above it and the ping where it stands.
#   server_template.sh <server binary> <play_client binary> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
fixtures=$3
source "$here/lib.sh" || exit 1

if ! "$server" --create-mod beacons --into made >created.txt 2>&1; then
  echo "FAIL: --create-mod failed:"
  sed 's/^/  | /' created.txt
  failures=$((failures + 1))
fi
small_world made/beacons "$fixtures/arrival/flat"

if serve_config server.log server.toml; then
  if "$client" "$addr" "$fingerprint" "$key" press beacons:wave mark >played.txt; then
    cat played.txt
    has played.txt "dialog beacons:wave"
    # Dropped two blocks above the feet; the ping at the feet.
    check "the beacon dropped near the player" grep -qE "^item beacons:beacon at [12]\.[0-9] blocks$" played.txt
    check "the ping played where the player stands" grep -qE "^sound beacons:ping at 0\.[0-9] blocks$" played.txt
  else
    echo "FAIL: the player did not see it through; the server's log:"
    sed 's/^/  | /' server.log
    failures=$((failures + 1))
  fi
  kill -TERM "$server_pid"
  wait_server 0 server.log
  count_is server.log "disabling mod" 0
fi

finish "the template's beacon dropped by the player and its ping heard there"
