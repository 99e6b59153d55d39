#!/usr/bin/env bash
# The real `server` with the example terrain and a fixture mod that, asked by a player,
# stores three values, fills a box of 1,000 logs, captures it as a plan and stamps it
# elsewhere (256 units a tick: 256, 512, 768 and 1,000 stamped logs on four ticks), then
# fills a chest and opens it for that player, who receives its contents; a second player is
# refused the chest. After a stop the rows are in world.sqlite, and after a restart the mod
# reads the values, the plan and the chest back.
#   server_mod_state.sh <server binary> <play_client binary> <examples dir> <fixtures dir>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
fixtures=$4
source "$here/lib.sh" || exit 1

small_world "$examples/mods/terrain" "$fixtures/mod_state/keeper"
first_key=$key
second_key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')

if serve_config first.log server.toml; then
  "$client" "$addr" "$fingerprint" "$first_key" keep stop >kept.txt &
  first_pid=$!
  if expect_line kept.txt "kept "; then
    cat kept.txt
    has kept.txt "kept 1000 logs, view keeper:chest slots 2,27"
    "$client" "$addr" "$fingerprint" "$second_key" say mine stop >/dev/null &
    second_pid=$!
    expect_line first.log "second opened=" && has first.log "second opened=false holder_is_first=true"
  fi
  touch stop
  wait "$first_pid" || failures=$((failures + 1))
  [[ -n ${second_pid:-} ]] && { wait "$second_pid" || failures=$((failures + 1)); }
  kill -TERM "$server_pid"
  wait_server 0 first.log
  stopped_cleanly first.log
  has first.log "filled 1000"
  has first.log "captured blocks=1000 logs=27000 stamp=true"
  # Four ticks of 256 units: the count of stamped logs at the end of each.
  stamped=$(plain first.log | grep -F "stamped " | sed -n 's/.*stamped \([0-9]*\).*/\1/p' | tr '\n' ' ')
  echo "stamped per tick: $stamped"
  if [[ $stamped != "256 512 768 1000 " ]]; then
    echo "FAIL: the stamp did not arrive at 256 units a tick"
    failures=$((failures + 1))
  fi
  has first.log "chest given=27 135 opened=true slots=2:27,27:135"
fi

# The stored rows: three values, the plan and the chest.
if ! python3 - world/world.sqlite <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
values = db.execute("SELECT key, hex(value) FROM mod_storage WHERE mod_id = 'keeper' ORDER BY key").fetchall()
plans = db.execute("SELECT COUNT(*) FROM mod_plans").fetchone()[0]
chests = db.execute("SELECT COUNT(*) FROM containers WHERE name = 'keeper:chest'").fetchone()[0]
print(f"stored: values {values}, plans {plans}, chests {chests}")
want = [("count", "010000000000000840"), ("greeting", "00026869"), ("ready", "0201")]
sys.exit(0 if values == want and plans == 1 and chests == 1 else 1)
PY
then
  echo "FAIL: world.sqlite lacks the mod's rows"
  failures=$((failures + 1))
fi

if serve_config second.log server.toml; then
  expect_line second.log "restored "
  kill -TERM "$server_pid"
  wait_server 0 second.log
  has second.log "restored greeting=hi count=3.0 ready=true keys=count,greeting,ready plan=10x10x10/1000/27000 chest=2:27,27:135 holder=nil"
  count_is second.log "filled " 0
fi

finish "the mod's values, plan and chest reached the players and the database and came back after a restart"
