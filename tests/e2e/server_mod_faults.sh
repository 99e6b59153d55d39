#!/usr/bin/env bash
# A mod that fails on a running server: the disabling line names the script's own message
# with its file and line, and the remote console's `mods` marks the mod with its fault.
# A mod whose own metamethod fails inside a library's exported function is the one
# disabled: the library stays for the honest mod that also uses it. A mod that quietly
# hoards most of the VM's memory is the one disabled when another mod's growth meets the
# cap, and the other goes on.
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

mkdir -p mods/a_lib mods/b_evil mods/c_honest
printf 'id = "a_lib"\nname = "Lib"\nversion = "1.0.0"\n' >mods/a_lib/mod.toml
cat >mods/a_lib/init.lua <<'LUA'
game.export({sum = function(t) local s = 0 for i = 1, t.n do s = s + t[i] end return s end})
LUA
printf 'id = "b_evil"\nname = "Evil"\nversion = "1.0.0"\ndepends = ["a_lib"]\n' >mods/b_evil/mod.toml
cat >mods/b_evil/init.lua <<'LUA'
local lib = game.exports("a_lib")
game.register_on_tick(function()
  pcall(lib.sum, setmetatable({}, {__index = function() error("evil") end}))
  game.log("b_evil carried on")
end)
LUA
printf 'id = "c_honest"\nname = "Honest"\nversion = "1.0.0"\ndepends = ["a_lib"]\n' \
  >mods/c_honest/mod.toml
cat >mods/c_honest/init.lua <<'LUA'
local ticks = 0
game.register_on_tick(function(dt)
  ticks = ticks + dt
  local lib = game.exports("a_lib")
  if ticks >= 20 and lib ~= nil then game.log("c_honest sum " .. lib.sum({n = 2, 20, 22})) end
end)
LUA

mkdir -p mods/a_hog mods/z_victim
printf 'id = "a_hog"\nname = "Hog"\nversion = "1.0.0"\n' >mods/a_hog/mod.toml
# Keeps 1 MiB strings, 16 a tick at most, until the VM holds all but 2 or 3 MiB of its
# 256 MiB (measured once, in its first tick, while the heap is small enough to collect);
# then stays quiet. Each string is made by one concatenation, which never meets the cap
# while the others' garbage can still be collected: it never meets the cap itself.
cat >mods/a_hog/init.lua <<'LUA'
local hoard = {}
local mib = string.rep("x", 1048576 - 64)
local wanted
game.register_on_tick(function()
  if wanted == nil then
    collectgarbage()
    wanted = (256 * 1048576 - collectgarbage("count") * 1024) // 1048576 - 2
  end
  for _ = 1, 16 do
    if #hoard >= wanted then return end
    hoard[#hoard + 1] = mib .. #hoard
  end
end)
LUA
printf 'id = "z_victim"\nname = "Victim"\nversion = "1.0.0"\n' >mods/z_victim/mod.toml
# About 5 MB of small tables built every tick and dropped.
cat >mods/z_victim/init.lua <<'LUA'
local ticks = 0
game.register_on_tick(function()
  ticks = ticks + 1
  local t = {}
  for i = 1, 60000 do t[i] = {i} end
  if ticks % 20 == 0 then game.log("z_victim built " .. #t .. " at tick " .. ticks) end
end)
LUA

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
  typo_line="disabling mod after tick failure mod_id=typo"
  # The hoarder's first ticks are slow in a sanitized build: a minute for each line.
  wait_line server.log "$typo_line"
  line=$(grep "$typo_line" server.log | head -n 1)
  check "the tick failure is logged" test -n "$line"
  check "with the display text" grep -qF 'error="mod `typo` errored in on_tick"' <<<"$line"
  check "and the Lua message with its file and line" \
    grep -qE 'detail="[^"]*typo/init\.lua:5: attempt to call a nil value \(field .lgo.\)' <<<"$line"
  wait_line server.log "c_honest sum 42"
  check "the honest mod keeps the library" grep -q "c_honest sum 42" server.log
  check "the evil mod runs no more after its failure" \
    test "$(grep -c "b_evil carried on" server.log)" = 0
  hog_line="disabling the mod that held the most script memory at the limit mod_id=a_hog"
  wait_line server.log "$hog_line"
  check "the quiet hoarder is disabled at the cap" grep -qF "$hog_line" server.log
  check "named as holding the most when the victim met the cap" \
    grep -qE 'error="mod `a_hog` held [0-9]+ bytes, the most of any mod, when the script memory limit was reached in `z_victim`.s on_tick"' server.log
  victim_lines=$(plain server.log | grep -c "z_victim built 60000")
  for _ in $(seq 600); do
    (($(plain server.log | grep -c "z_victim built 60000") > victim_lines)) && break
    sleep 0.1
  done
  check "the victim goes on after it" \
    test "$(plain server.log | grep -c "z_victim built 60000")" -gt "$victim_lines"
  check "and is never disabled" test "$(grep -c "mod_id=z_victim error=" server.log)" = 0
  console "$port" "$token" mods stop >mods.txt
  check "the console takes stop" grep -q '^ok: stopping' mods.txt
  check "mods marks the disabled mod with its fault and the script's message" \
    grep -qxF "typo 0.1.0 (disabled: mod \`typo\` errored in on_tick: typo/init.lua:5: attempt to call a nil value (field 'lgo'))" mods.txt
  check "and the mod whose metamethod failed inside the library" \
    grep -qxF 'b_evil 1.0.0 (disabled: mod `b_evil` errored in a call from `a_lib`: b_evil/init.lua:3: evil)' mods.txt
  check "and lists the running ones plainly" \
    grep -qx 'steady 1.0.0' mods.txt
  check "the library among them" grep -qx 'a_lib 1.0.0' mods.txt
  check "and the honest mod" grep -qx 'c_honest 1.0.0' mods.txt
  check "mods marks the hoarder" grep -qE '^a_hog 1\.0\.0 \(disabled: mod `a_hog` held [0-9]+ bytes' mods.txt
  check "and lists the victim plainly" grep -qx 'z_victim 1.0.0' mods.txt
  wait_server 0 server.log
  stopped_cleanly server.log
fi

finish "server mod faults: ok"
