#!/usr/bin/env bash
# The real `server` with the example mods and a probe mod that logs where the player
# stands: a player joining a new world at the spawn block (inside the rock) is put on the
# surface of the spawn column, the cell under the feet solid and the feet's cell air.
# The server keeps no position, the arrival mod does: after a restart the same player
# joins inside the rock again and is put back where they left. On flat ground a player
# who walked away is put back there on the next visit, and onto the top of the block
# someone filled their place with on the visit after.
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

# play_until_standing <log> [chat line [expected probe line]]: plays until the probe saw the
# player standing on solid ground (after saying the line, once the probe logs the expected
# line), and two seconds more, then stops the client and the server.
play_until_standing() {
  local log=$1 line=${2:-} expect=${3:-$standing}
  if [[ -n $line ]]; then
    "$client" "$addr" "$fingerprint" "$key" say "$line" stop >/dev/null &
  else
    "$client" "$addr" "$fingerprint" "$key" stay stop >/dev/null &
  fi
  client_pid=$!
  wait_line "$log" "$expect" -E || { echo "FAIL: the player was never seen at: $expect"; failures=$((failures + 1)); }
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
  read -r px py pz < <(plain first.log | sed -nE 's/.*put a new player on the surface at ([-0-9]+) ([-0-9]+) ([-0-9]+).*/\1 \2 \3/p')
  # Once it landed, every probe line sees the player standing in that column, in the block
  # it was put in or, on a partly filled surface block, in the one under it.
  after=$(plain first.log | sed -n '/put a new player on the surface/,$p' |
    grep -oE "feet [-0-9]+ [-0-9]+ [-0-9]+ under=[a-z]+ feet=[a-z]+" | sed -n '/under=solid feet=air/,$p')
  if [[ -z $after ]] || grep -vqE "^feet ${px:-x} (${py:-y}|$((${py:-0} - 1))) ${pz:-z} under=solid feet=air$" <<<"$after"; then
    echo "FAIL: the player was not seen standing where the mod put it (${px:-} ${py:-} ${pz:-}):"
    sed 's/^/  | /' <<<"$after"
    failures=$((failures + 1))
  fi
  stood=$(tail -n 1 <<<"$after")
fi

# Back inside the rock at the spawn block, and put back where it stood when it left.
if serve_config second.log server.toml; then
  play_until_standing second.log
  count_is second.log "player on the surface" 0
  count_is second.log "put a returning player back where they left" 1
  has second.log "${stood:-none}"
fi

# On flat ground the spawn block stands in the open: a new player is put where it is. It
# walks off (the probe moves it when told) and comes back there on the next visit.
rm -rf mods world
small_world "$examples/mods/arrival" "$fixtures/arrival/flat" "$fixtures/arrival/probe"
if serve_config flat_first.log server.toml; then
  play_until_standing flat_first.log "wander 6.5 1 -3.5" "feet 6 1 -4 under=solid feet=air"
  count_is flat_first.log "put a new player on the surface at 0 1 0 " 1
  count_is flat_first.log "wandered true" 1
fi
if serve_config flat_second.log server.toml; then
  play_until_standing flat_second.log "" "feet 6 1 -4 under=solid feet=air"
  count_is flat_second.log "player on the surface at " 0
  count_is flat_second.log "put a returning player back where they left, at 6.50 1.00 -3.50" 1
fi
# Another player fills that place with stone while the first is away; on its return the
# first stands on top of the stone, in the same column.
if serve_config flat_third.log server.toml; then
  first_key=$key
  key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
  play_until_standing flat_third.log "fill 6 1 -4" "filled true"
  key=$first_key
fi
if serve_config flat_fourth.log server.toml; then
  play_until_standing flat_fourth.log "" "feet 6 2 -4 under=solid feet=air"
  count_is flat_fourth.log "put a returning player on the surface at 6 2 -4 " 1
fi

finish "a new player was put on the surface, a returning one back where it left, or on top of what filled that place since"
