#!/usr/bin/env bash
# The `server` program stops on SIGINT, SIGTERM and SIGHUP with the stop sequence (two
# signals together give one), and exits by itself after the remote console's `stop`:
#   server_signals.sh <server binary>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
source "$here/lib.sh" || exit 1

cat >server.toml <<'TOML'
bind_addr = "127.0.0.1:0"
world_path = "world"
TOML

for signal in TERM HUP INT; do
  if start_server "$signal.log" server.toml; then
    kill -"$signal" "$server_pid"
    kill -"$signal" "$server_pid"
    wait_server 0 "$signal.log"
    has "$signal.log" "local_addr=127.0.0.1:"
    stopped_cleanly "$signal.log"
  fi
done
# No mods at all: served, with the warning of what that world lacks.
count_is TERM.log "no mods loaded: the world will have no blocks or terrain" 1

# The remote console's `stop`: the program leaves its wait and stops the engine itself.
port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=0123456789abcdef-e2e
cat >rcon.toml <<TOML
bind_addr = "127.0.0.1:0"
world_path = "world"
[rcon]
bind_addr = "127.0.0.1:$port"
token = "$token"
TOML
if start_server rcon.log rcon.toml; then
  console "$port" "$token" stop >stop.txt
  check "the console takes stop" grep -q '^ok: stopping' stop.txt
  wait_server 0 rcon.log
  has rcon.log "the remote console asked the server to stop"
  stopped_cleanly rcon.log
fi

# A start that fails (the game's port is taken) is reported with its cause; exit 1.
python3 - <<'PY' &
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
open("taken.port", "w").write(str(s.getsockname()[1]))
time.sleep(30)
PY
holder=$!
for _ in $(seq 100); do [[ -s taken.port ]] && break; sleep 0.1; done
printf 'bind_addr = "127.0.0.1:%s"\nworld_path = "world"\n' "$(cat taken.port)" >taken.toml
NO_COLOR=1 "$server" --config taken.toml >taken.log 2>&1
status=$?
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null
if [[ $status != 1 ]]; then
  echo "FAIL: a start on a taken port exited $status, expected 1"
  failures=$((failures + 1))
fi
has taken.log "could not bind 127.0.0.1:$(cat taken.port)"
has taken.log "  caused by: "

# The console's port is taken: the game is served without a console, and the log names
# the address the console could not have.
python3 - <<'PY' &
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen()
open("console.port", "w").write(str(s.getsockname()[1]))
time.sleep(30)
PY
holder=$!
for _ in $(seq 100); do [[ -s console.port ]] && break; sleep 0.1; done
console_port=$(cat console.port)
printf 'bind_addr = "127.0.0.1:0"\nworld_path = "world"\n[rcon]\nbind_addr = "127.0.0.1:%s"\ntoken = "%s"\n' \
  "$console_port" "$token" >console.toml
if start_server console.log console.toml; then
  for _ in $(seq 100); do grep -q "RCON listener stopped" console.log && break; sleep 0.1; done
  kill -TERM "$server_pid"
  wait_server 0 console.log
  has console.log "remote console could not listen on 127.0.0.1:$console_port: Address already in use"
fi
kill "$holder" 2>/dev/null
wait "$holder" 2>/dev/null

finish "all signal checks passed"
