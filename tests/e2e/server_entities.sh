#!/usr/bin/env bash
# The real `server` with the terrain mod and a fixture mod that, once a player has joined,
# puts the player on the surface, spawns a mob beside it and steers it toward the
# player every tick until the player looks at it; then mounts the player on it, for the
# scripted player to sneak off; then mounts and takes the player off itself, gives the
# player abilities and moves the mob into the next chunk. The scripted player sees the mob
# come and move, rides it until it sneaks and hears of the abilities once. After a stop
# the mob is in world.sqlite, and after a restart the mod finds it back at that place.
#   server_entities.sh <server binary> <play_client binary> <examples dir> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
fixtures=$4
source "$here/lib.sh" || exit 1

small_world "$examples/mods/terrain" "$fixtures/entities/herder"
# Four chunks up: the surface over the spawn lies near height 68.
sed -i 's/^vertical_view_distance = 1$/vertical_view_distance = 4/' server.toml


if serve_config first.log server.toml; then
  "$client" "$addr" "$fingerprint" "$key" herd herder:pig stop >client.out &
  client_pid=$!
  expect_line first.log "moved " "the mod never moved its mob"
  expect_line client.out "abilities fly=1" "the abilities never reached the player"
  sleep 1  # time for a second Abilities message, were one sent
  touch stop
  wait "$client_pid" || failures=$((failures + 1))
  rm -f stop
  kill -TERM "$server_pid"
  wait_server 0 first.log
  stopped_cleanly first.log
  has first.log "climbed true"
  has first.log "spawned "
  has first.log "steering true"
  count_is first.log "looking at the mob" 1
  has first.log "mount true nil mounted=true"
  has first.log "dismount true"
  has first.log "abilities true"
  has first.log "moved true"
  # The dismount observers hear of the sneak and of the mod's dismount once each.
  count_is first.log "dismounted reason=sneak" 1
  count_is first.log "dismounted reason=dismount" 1
  count_is first.log "dismounted reason=" 2
  # The player was told of the mob and its moves, rode it until it sneaked, and was told
  # of the abilities at its join and once after the mod set them.
  has client.out "spawned herder:pig "
  if ! grep -qE "^moved herder:pig [1-9][0-9]* times" client.out; then
    echo "FAIL: the player was told of no move of the mob"
    failures=$((failures + 1))
  fi
  count_is client.out "riding " 1
  count_is client.out "off " 1
  count_is client.out "abilities fly=0" 1
  count_is client.out "abilities fly=1" 1
fi

# The mob's row lies in the chunk it was moved to.
if ! python3 - world/world.sqlite <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
rows = db.execute("SELECT chunk_x, count(*) FROM entities WHERE domain = 'overworld' GROUP BY chunk_x").fetchall()
print(f"stored entities by chunk x: {rows}")
sys.exit(0 if dict(rows).get(1) == 1 else 1)
PY
then
  echo "FAIL: world.sqlite does not hold the mob in the chunk it was moved to"
  failures=$((failures + 1))
fi

if serve_config second.log server.toml; then
  "$client" "$addr" "$fingerprint" "$key" stay stop >/dev/null &
  client_pid=$!
  expect_line second.log "found mob" "after the restart the mod did not find its mob"
  touch stop
  wait "$client_pid" || failures=$((failures + 1))
  kill -TERM "$server_pid"
  wait_server 0 second.log
  has second.log "found mob in chunk 1 model=herder:pig"
  count_is second.log "spawned " 0
fi

finish "a mod's mob was spawned, steered, ridden and moved, and came back after a restart"
