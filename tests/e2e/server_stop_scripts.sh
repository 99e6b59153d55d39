#!/usr/bin/env bash
# A stop stops scripts: SIGTERM, or the console's `stop`, ends whatever mod code runs (an
# init.lua, the world pre-pass, a tick, a generation worker's chunk) at its next look at
# the budget, faults nobody for it, and the server ends within a few seconds: with the
# world saved once served, or before serving when it came during the start.
#   server_stop_scripts.sh <server binary> <play_client binary> <examples directory>
#                          [longest stop, seconds: 10]
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
client=$2
examples=$3
source "$here/lib.sh" || exit 1

# The longest a stop may take, seconds (wider in a sanitized build, whose engine runs
# many times slower).
max_stop=${4:-10}

# mod <mods directory> <id> <init.lua text>: writes one mod.
mod() {
  mkdir -p "$1/$2"
  printf 'id = "%s"\nname = "%s"\nversion = "1.0.0"\n' "$2" "$2" >"$1/$2/mod.toml"
  printf '%s\n' "$3" >"$1/$2/init.lua"
}

# The worlds' settings: a small view, so that few chunks are made.
small_view=$'seed = 47\nview_distance = 2\nvertical_view_distance = 2'

# stop_within <what> <start time>: the server ended within max_stop seconds of the start.
stop_within() {
  local took
  took=$(python3 -c 'import sys, time; print(f"{time.time() - float(sys.argv[1]):.2f}")' "$2")
  if python3 -c 'import sys; sys.exit(float(sys.argv[1]) > float(sys.argv[2]))' "$took" "$max_stop"; then
    echo "$1 stopped $took s after the request"
  else
    echo "FAIL: $1 took $took s to stop, more than $max_stop s"
    failures=$((failures + 1))
  fi
}

# Records made as an honest mod would, for most of an entry's budget. The sanitized build
# makes fewer: there 600,000 take most of a generation entry's processor-time allowance,
# which a busy machine passed.
if (( max_stop > 10 )); then count=200000; else count=600000; fi
records="local t = {} for i = 1, $count do t[i] = {x = i, y = -i} end"

# ---- During the start: mods whose init.lua each take a good part of their budget ----
for n in 1 2 3 4 5 6; do
  mod init_mods "slow_init_$n" "game.log('loading') $records game.log('loaded')"
done
world_config init.toml init_world init_mods "$small_view"
NO_COLOR=1 "$server" --config init.toml >init.log 2>&1 &
server_pid=$!
if wait_logged init.log "loading mod_id=slow_init_1"; then
  asked=$(date +%s.%N)
  kill -TERM "$server_pid"
  wait_server 0 init.log
  stop_within "loading init.lua" "$asked"
  count_is init.log "failed to load" 0
  count_is init.log "disabled" 0
  # Stopped before it served, or (a machine fast enough to have loaded every mod) after.
  if ! grep -qF "stopped while starting; nothing was served" init.log; then
    stopped_cleanly init.log
  fi
else
  echo "FAIL: no mod began loading; the log:"
  sed 's/^/  | /' init.log
  failures=$((failures + 1))
  kill -KILL "$server_pid" 2>/dev/null
fi

# ---- During the start: a world pre-pass that runs for a long time ----
# Its budget is a thousand entries': alone, it would run for many seconds.
mod prepass_mods spin_prepass \
  "game.register_on_world_init(function() game.log('pre-pass spinning') while true do end end)"
world_config prepass.toml prepass_world prepass_mods "$small_view"
NO_COLOR=1 "$server" --config prepass.toml >prepass.log 2>&1 &
server_pid=$!
if wait_logged prepass.log "pre-pass spinning"; then
  asked=$(date +%s.%N)
  kill -TERM "$server_pid"
  wait_server 0 prepass.log
  stop_within "the world pre-pass" "$asked"
  has prepass.log "stopped while starting; nothing was served"
  count_is prepass.log "mod disabled" 0
else
  echo "FAIL: the pre-pass never ran; the log:"
  sed 's/^/  | /' prepass.log
  failures=$((failures + 1))
  kill -KILL "$server_pid" 2>/dev/null
fi

# ---- Served: a slow tick and a slow generator, a player asking for chunks ----
# slow_world <tag> <extra config>: a world with the slow mods and the terrain beneath.
mkdir -p served_mods
cp -r "$examples/mods/terrain" "$examples/mods/hand" served_mods/
mod served_mods slow_work "
local ticks, chunks = 0, 0
game.register_on_tick(function()
  ticks = ticks + 1
  if ticks % 5 == 1 then game.log('slow tick ' .. ticks) end
  $records
end)
game.register_on_generate(function(buf, pos)
  chunks = chunks + 1
  if chunks % 5 == 1 then game.log('slow chunk ' .. chunks) end
  $records
end)"
key=$(od -An -tx1 -N32 /dev/urandom | tr -d ' \n')
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=0123456789abcdef-stop
for how in signal console; do
  world_config "$how.toml" "${how}_world" served_mods \
    "$small_view"$'\n'"$(printf '[rcon]\nbind_addr = "127.0.0.1:%s"\ntoken = "%s"' "$port" "$token")"
  if serve_config "$how.log" "$how.toml"; then
    rm -f "$how.leave"
    "$client" "$addr" "$fingerprint" "$key" stay "$how.leave" >/dev/null 2>&1 &
    player=$!
    if wait_logged "$how.log" "slow chunk 6" && wait_logged "$how.log" "slow tick 6"; then
      asked=$(date +%s.%N)
      if [[ $how == signal ]]; then
        kill -TERM "$server_pid"
      else
        console "$port" "$token" stop >/dev/null
      fi
      wait_server 0 "$how.log"
      stop_within "a served world with slow mods ($how)" "$asked"
      stopped_cleanly "$how.log"
      count_is "$how.log" "mod_id=slow_work error=" 0
    else
      echo "FAIL: the slow mods never ran ($how); the log:"
      sed 's/^/  | /' "$how.log" | tail -n 40
      failures=$((failures + 1))
      kill -KILL "$server_pid" 2>/dev/null
    fi
    touch "$how.leave"
    kill "$player" 2>/dev/null
    wait "$player" 2>/dev/null
  fi
done

finish "every stop stopped the scripts"
