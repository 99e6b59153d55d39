#!/usr/bin/env bash
# The real `server` with the example mods and a fixture mod that, once a player has joined,
# writes a whole, a masked and a merged block beside the spawn point and pours fluid into
# the masked one from its tick hook, then logs what it reads back. The scripted player
# receives the block edits and the chunk's fluid; after a stop the rows are in
# world.sqlite, and after a restart the mod reads the same.
#   server_world_writes.sh <server binary> <play_client binary> <examples dir> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
fixtures=$4
source "$here/lib.sh" || exit 1

small_world "$examples/mods/terrain" "$examples/mods/hand" "$fixtures/world_writes/writer"

# read_line <log>: waits (at most 60 s) for the mod's read-back line once the merge and
# the fluid show in it, and prints its text from "read whole" to the log's fields.
read_line() {
  local waited=0 line
  while ((waited < 600)); do
    line=$(plain "$1" | grep -F "read whole" | grep -F "water" | grep -F "merged cell4=" | tail -n 1)
    if [[ -n $line ]]; then
      line="read whole${line#*read whole}"
      echo "${line% mod_id=*}"
      return 0
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  plain "$1" | grep -F "read whole" | tail -n 1
  return 1
}

first=""
if serve_config first.log server.toml; then
  if "$client" "$addr" "$fingerprint" "$key" watch 2 1 0 >watched.txt; then
    cat watched.txt
  else
    failures=$((failures + 1))
  fi
  first=$(read_line first.log) || {
    echo "FAIL: the mod logged no read-back with fluid"
    failures=$((failures + 1))
  }
  kill -TERM "$server_pid"
  wait_server 0 first.log
  stopped_cleanly first.log
  has first.log "wrote true true true"
  has first.log "merged true poured true"
  echo "first:  $first"
  # The whole block, the masked floor and the nine cells of water in its open cells.
  case $first in
    "read whole terrain:log occupancy=0x7ffffff | masked terrain:stone occupancy=0x1c0407 | merged cell4=terrain:sand occupancy=0x1c0417 | fluid volume=9 water") ;;
    *) echo "FAIL: unexpected read-back: $first"; failures=$((failures + 1)) ;;
  esac
fi

# The stored rows of the spawn chunk: its blocks and its fluid.
if ! python3 - world/world.sqlite <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
chunk = db.execute("SELECT length(data) FROM chunks WHERE domain = 'overworld' AND x = 0 AND y = 0 AND z = 0").fetchone()
fluid = db.execute("SELECT length(data) FROM chunk_fluid WHERE domain = 'overworld' AND x = 0 AND y = 0 AND z = 0").fetchone()
log = db.execute("SELECT numeric_id FROM id_map WHERE string_id = 'terrain:log'").fetchone()
water = db.execute("SELECT numeric_id FROM fluid_ids WHERE string_id = 'terrain:water'").fetchone()
print(f"stored: chunk {chunk}, fluid {fluid}, terrain:log {log}, terrain:water {water}")
sys.exit(0 if chunk and fluid and log and water else 1)
PY
then
  echo "FAIL: world.sqlite lacks the spawn chunk's rows"
  failures=$((failures + 1))
fi

if [[ -n $first ]] && serve_config second.log server.toml; then
  "$client" "$addr" "$fingerprint" "$key" stay stop >/dev/null &
  client_pid=$!
  second=$(read_line second.log) || {
    echo "FAIL: after the restart the mod logged no read-back"
    failures=$((failures + 1))
  }
  touch stop
  wait "$client_pid" || failures=$((failures + 1))
  kill -TERM "$server_pid"
  wait_server 0 second.log
  count_is second.log "wrote " 0
  echo "second: $second"
  if [[ $second != "$first" ]]; then
    echo "FAIL: the restart reads otherwise"
    failures=$((failures + 1))
  fi
fi

finish "the mod's block and fluid writes reached the player and the database and survived a restart"
