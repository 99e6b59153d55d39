#!/usr/bin/env bash
# A mod that tries to fill its storage on a served world, as a hostile one did: a 16 MiB
# text under a new key and five 256 KiB texts under new keys on every tick. Every set past
# the quota is refused (the mod catches the error) and the store stays within its quota on
# disk. Then rows are put into the stopped world behind the server's back, to 160 MiB past
# the quota: the world starts, warns once naming the mod and its totals, holds no more of
# it in memory than the quota (its peak memory stays under the given bound, far below the
# hoard; 0 skips this check, for sanitized builds whose freed memory stays resident), keeps
# every value (the mod reads one from far past the quota), refuses growth and lets the mod
# shrink.
#   server_storage_quota.sh <server binary> [peak memory bound in MiB, default 96]
set -u
here=$(cd "$(dirname "$0")" && pwd)
server=$1
peak_bound_mib=${2:-96}
source "$here/lib.sh" || exit 1

quota_bytes=4194304
quota_keys=16384
mkdir -p mods/filler
printf 'id = "filler"\nname = "Filler"\nversion = "0.1.0"\n' >mods/filler/mod.toml
cat >mods/filler/init.lua <<'LUA'
local big = string.rep("x", 16 * 1024 * 1024)
local piece = string.rep("y", 256 * 1024)
local ticks, next_key, stored, refused, reason = 0, 0, 0, 0, ""
local function put(value)
  next_key = next_key + 1
  local ok, err = pcall(game.storage.set, string.format("k%06d", next_key), value)
  if ok then stored = stored + 1 else refused, reason = refused + 1, err end
end
game.register_on_tick(function()
  ticks = ticks + 1
  if ticks > 40 then return end
  put(big)
  for _ = 1, 5 do put(piece) end
  if ticks == 40 then
    -- No "=" or quotes in the lines: the log may escape them.
    local full = reason:find("storage.set: refused: the mod", 1, true) ~= nil
    game.log(string.format("filler done stored %d refused %d keys %d told full %s", stored,
      refused, #game.storage.keys(), tostring(full)))
  end
end)
LUA
world_config server.toml world mods "seed = 7"

# peak_kb: the running server's peak resident memory, in KiB.
peak_kb() {
  sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$server_pid/status"
}

# stored <query>: one value the world's database answers, read while the server is stopped.
stored() {
  python3 - world/world.sqlite "$1" <<'PY'
import sqlite3, sys
print(sqlite3.connect(sys.argv[1]).execute(sys.argv[2]).fetchone()[0])
PY
}

first_peak=0
if start_server fill.log server.toml; then
  wait_line fill.log "filler done"
  first_peak=$(peak_kb)
  kill -TERM "$server_pid"
  wait_server 0 fill.log
  stopped_cleanly fill.log
  # 15 pieces fit in 4 MiB; the rest of the 240 sets are refused.
  has fill.log "filler done stored 15 refused 225 keys 15 told full true"
  bytes=$(stored "SELECT SUM(length(key) + length(value)) FROM mod_storage WHERE mod_id = 'filler'")
  keys=$(stored "SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'filler'")
  echo "filler on disk: $bytes bytes in $keys keys; server peak $((first_peak / 1024)) MiB"
  check "the filler's rows stay within its quota" test "$bytes" -le "$quota_bytes"
  check "and its keys" test "$keys" -le "$quota_keys"
fi

# 160 MiB under keys "a000".."a159", written past the quota behind the server's back.
python3 - world/world.sqlite <<'PY'
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
mib = 1 << 20
value = b"\x00" + bytes([0x80, 0x80, 0x40]) + b"z" * mib  # text: its varint length, then bytes
with db:
    for i in range(160):
        db.execute("INSERT INTO mod_storage (mod_id, key, value) VALUES ('filler', ?, ?)",
                   (f"a{i:03d}", value))
PY
cat >mods/filler/init.lua <<'LUA'
local done = false
game.register_on_tick(function()
  if done then return end
  done = true
  local far = game.storage.get("a159")
  game.log(string.format("hoard far %d", far and #far or -1))
  local grew = pcall(game.storage.set, "new", true)
  local bigger = pcall(game.storage.set, "a000", string.rep("z", 2 * 1024 * 1024))
  local shrank = pcall(game.storage.set, "a001", "small")
  local removed = pcall(game.storage.set, "a002", nil)
  game.log(string.format("hoard grew %s bigger %s shrank %s removed %s", tostring(grew),
    tostring(bigger), tostring(shrank), tostring(removed)))
end)
LUA
if start_server hoard.log server.toml; then
  wait_line hoard.log "hoard grew "
  second_peak=$(peak_kb)
  kill -TERM "$server_pid"
  wait_server 0 hoard.log
  stopped_cleanly hoard.log
  count_is hoard.log "past its quota" 1
  has hoard.log "mod \`filler\` storage holds"
  has hoard.log "mod_id=filler"
  has hoard.log "hoard far 1048576"
  has hoard.log "hoard grew false bigger false shrank true removed true"
  echo "server peak with the hoard: $((second_peak / 1024)) MiB (first run $((first_peak / 1024)) MiB)"
  if ((peak_bound_mib > 0)); then
    check "the hoard is not held in memory" test "$second_peak" -le $((peak_bound_mib * 1024))
  fi
  check "the shrunk value is written" \
    test "$(stored "SELECT length(value) FROM mod_storage WHERE mod_id = 'filler' AND key = 'a001'")" = 7
  check "the removed key is gone" \
    test "$(stored "SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'filler' AND key = 'a002'")" = 0
  check "every other row is kept" \
    test "$(stored "SELECT COUNT(*) FROM mod_storage WHERE mod_id = 'filler' AND key LIKE 'a%'")" = 159
fi

finish "storage quota: ok"
