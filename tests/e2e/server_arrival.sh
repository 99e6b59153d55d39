#!/usr/bin/env bash
# The real `server` with the example mods and a probe mod that logs where the player
# stands: a player joining a new world at the spawn block (inside the rock) is put on the
# surface of the spawn column, the cell under the feet solid and the feet's cell air.
# The server keeps no position: after a restart the same player joins inside the rock
# again, and is put back on the surface as a stuck player, not as a new one. On flat
# ground, where the spawn block is open, a returning player is not moved.
#   server_arrival.sh <server binary> <play_client binary> <examples dir> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
fixtures=$4
source "$here/lib.sh" || exit 1

small_world "$examples"/mods/* "$fixtures/arrival/probe"
# Four chunks up: the surface over the spawn lies near height 68.
sed -i 's/^vertical_view_distance = 1$/vertical_view_distance = 4/' server.toml


standing="feet [-0-9]+ [-0-9]+ [-0-9]+ under=solid feet=air"

# play_until_standing <log>: plays until the probe saw the player standing on solid
# ground, and two seconds more, then stops the client and the server.
play_until_standing() {
  local log=$1
  "$client" "$addr" "$fingerprint" "$key" stay stop >/dev/null &
  client_pid=$!
  wait_line "$log" "$standing" -E || { echo "FAIL: the player was never seen standing on the ground"; failures=$((failures + 1)); }
  sleep 2  # a few more probe lines: the player stays there
  touch stop
  wait "$client_pid" || failures=$((failures + 1))
  rm -f stop
  kill -TERM "$server_pid"
  wait_server 0 "$log"
  stopped_cleanly "$log"
}

if serve_config first.log server.toml; then
  play_until_standing first.log
  count_is first.log "put a new player on the surface at " 1
  read -r px py pz < <(sed -nE 's/.*put a new player on the surface at ([-0-9]+) ([-0-9]+) ([-0-9]+).*/\1 \2 \3/p' first.log)
  # Once it landed, every probe line sees the player standing in that column, in the block
  # it was put in or, on a partly filled surface block, in the one under it.
  after=$(sed -n '/put a new player on the surface/,$p' first.log |
    grep -oE "feet [-0-9]+ [-0-9]+ [-0-9]+ under=[a-z]+ feet=[a-z]+" | sed -n '/under=solid feet=air/,$p')
  if [[ -z $after ]] || grep -vqE "^feet ${px:-x} (${py:-y}|$((${py:-0} - 1))) ${pz:-z} under=solid feet=air$" <<<"$after"; then
    echo "FAIL: the player was not seen standing where the mod put it (${px:-} ${py:-} ${pz:-}):"
    sed 's/^/  | /' <<<"$after"
    failures=$((failures + 1))
  fi
  stood=$(tail -n 1 <<<"$after")
fi

if serve_config second.log server.toml; then
  play_until_standing second.log
  count_is second.log "put a new player on the surface" 0
  count_is second.log "put a stuck player on the surface at ${px:-x} ${py:-y} ${pz:-z} " 1
  has second.log "${stood:-none}"
fi

# On flat ground the spawn block stands in the open: a new player is put where it is, and
# when it comes back it is not moved at all.
rm -rf mods world
small_world "$examples/mods/arrival" "$fixtures/arrival/flat" "$fixtures/arrival/probe"
if serve_config flat_first.log server.toml; then
  play_until_standing flat_first.log
  count_is flat_first.log "put a new player on the surface at 0 1 0 " 1
fi
if serve_config flat_second.log server.toml; then
  play_until_standing flat_second.log
  count_is flat_second.log "player on the surface at " 0
  has flat_second.log "feet 0 1 0 under=solid feet=air"
fi

finish "a new player was put on the surface, a stuck one when it came back, and one in the open left there"
