#!/usr/bin/env bash
# The real `server` with one fixture mod: flat stone below height 0 and air above, and a
# player who joins empty-handed is given two whole blocks of stone and two cut pieces of
# it. A scripted player places one cut piece on the ground beside the spawn: the block
# holds exactly the piece's cells and the player lost exactly its units, of the cut stack
# and not of the whole one. After a restart the block and the inventory are still so.
#   server_placing.sh <server binary> <play_client binary>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
source "$here/lib.sh" || exit 1

# The piece: the bottom layer (cells 0-2, 9-11, 18-20) and the centre cell above it (13),
# the same whichever way the player faces; 10 cells.
piece=0x1c2e07
mkdir -p mods/flat
cat >mods/flat/mod.toml <<TOML
id = "flat"
name = "Flat"
version = "1.0.0"
description = "Flat stone ground and cut pieces of it for every new player."
license = "MIT"
TOML
cat >mods/flat/init.lua <<LUA
local STONE = game.register_block{id = "stone", name = "Stone", hardness = 1.5}
game.register_on_generate(function(buffer, pos)
  if pos.y < 0 then buffer:fill_all(STONE) end
end)
game.register_on_player_join(function(event)
  if #game.inventory(event.player) > 0 then return end
  game.give(event.player, {material = "flat:stone", count = 2})
  game.give(event.player, {material = "flat:stone", shape = $piece, count = 2})
end)
LUA

world_config server.toml world mods $'seed = 20261215\nview_distance = 1\nvertical_view_distance = 1'
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')

# play <log> <output> <command...>: runs the scripted player against the running server,
# showing the server's log when it fails.
play() {
  local log=$1 output=$2
  shift 2
  local addr fingerprint
  addr=$(field_of "$log" "server running" local_addr)
  fingerprint=$(field_of "$log" "server certificate ready" fingerprint)
  if "$client" "$addr" "$fingerprint" "$key" "$@" >"$output"; then
    cat "$output"
    return 0
  fi
  echo "FAIL: play_client $*; the server's log:"
  sed 's/^/  | /' "$log"
  failures=$((failures + 1))
  return 1
}

# The spawn is block (0, 1, 0); the player comes down onto the ground at height 0.
if start_server first.log server.toml; then
  if play first.log placed.txt cut 2 0 0; then
    has placed.txt "placed 2 0 0 flat:stone cells=$piece cut_units=20->10 whole_units=54->54"
  fi
  kill -TERM "$server_pid"
  wait_server 0 first.log
  stopped_cleanly first.log
fi

if [[ $failures == 0 ]] && start_server second.log server.toml; then
  if play second.log held.txt look 2 0 0; then
    has held.txt "holds 2 0 0 flat:stone cells=$piece cut_units=10 whole_units=54"
  fi
  kill -TERM "$server_pid"
  wait_server 0 second.log
fi

finish "a cut piece went down whole and cost exactly its cells, across a restart too"
