#!/usr/bin/env bash
# A mod that fails on a running server: the disabling line names the script's own message
# with its file and line, and the remote console's `mods` marks the mod with its fault.
#   server_mod_faults.sh <server binary>
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
source "$here/lib.sh" || exit 1

mkdir -p mods/typo mods/steady
printf 'id = "typo"\nname = "Typo"\nversion = "0.1.0"\n' >mods/typo/mod.toml
# A misspelt call that runs only at the fortieth tick, long after the load went well.
cat >mods/typo/init.lua <<'LUA'
local ticks = 0
game.register_on_tick(function(dt)
  ticks = ticks + dt
  if ticks >= 40 then
    game.lgo("forty")
  end
end)
LUA
printf 'id = "steady"\nname = "Steady"\nversion = "1.0.0"\n' >mods/steady/mod.toml
printf 'game.register_on_tick(function() end)\n' >mods/steady/init.lua

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
token=0123456789abcdef-faults
cat >server.toml <<TOML
bind_addr = "127.0.0.1:0"
world_path = "world"
mods_path = "mods"
[rcon]
bind_addr = "127.0.0.1:$port"
token = "$token"
TOML

if start_server server.log server.toml; then
  for _ in $(seq 200); do grep -q "disabling mod after tick failure" server.log && break; sleep 0.05; done
  line=$(grep "disabling mod after tick failure" server.log | head -n 1)
  check "the tick failure is logged" test -n "$line"
  check "with the display text" grep -qF 'error="mod `typo` errored in on_tick"' <<<"$line"
  check "and the Lua message with its file and line" \
    grep -qE 'detail="[^"]*typo/init\.lua:5: attempt to call a nil value \(field .lgo.\)' <<<"$line"
  console "$port" "$token" mods stop >mods.txt
  check "the console takes stop" grep -q '^ok: stopping' mods.txt
  check "mods marks the disabled mod with its fault" \
    grep -qxF 'typo 0.1.0 (disabled: mod `typo` errored in on_tick)' mods.txt
  check "and lists the running one plainly" grep -qx 'steady 1.0.0' mods.txt
  wait_server 0 server.log
  stopped_cleanly server.log
fi

finish "server mod faults: ok"
