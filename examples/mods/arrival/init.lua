-- Arrival: players join at the world's spawn block, which on the example terrain lies deep
-- in the rock. A player who comes for the first time, or whose feet are inside solid
-- ground, is put on the surface of the column they stand in; a returning player in the
-- open is left where they are. Nothing here loads chunks, and those around a joining player
-- may not be there yet (`get_block` and `surface_at` then answer nil), so a player is
-- tried again every tick until placed, for a while.

local TRIES = 1200  -- ticks to keep trying (a minute)
-- player UUID -> {first = never placed before, left = tries left, key = its storage key}
local waiting = {}

-- Whether the cell holding point `p` is filled (a block is 3 by 3 by 3 cells, and the
-- smooth ground fills surface blocks in part): nil when its chunk is not resident.
local function filled(p)
  local bx, by, bz = math.floor(p.x), math.floor(p.y), math.floor(p.z)
  local block = game.get_block({x = bx, y = by, z = bz})
  if block == nil then return nil end
  local cell = math.floor((p.x - bx) * 3) + 3 * math.floor((p.y - by) * 3)
               + 9 * math.floor((p.z - bz) * 3)
  return (block.occupancy >> cell) & 1 == 1
end

-- Whether the player is placed (or needs no placing); false to try again next tick.
local function place(player, first)
  local body = game.player_entity(player)
  local me = body and game.entity(body)
  if me == nil then return false end
  local x, y, z = math.floor(me.pos.x), math.floor(me.pos.y), math.floor(me.pos.z)
  local stuck = filled({x = me.pos.x, y = me.pos.y + 1 / 6, z = me.pos.z})  -- the feet's cell
  if stuck == nil then return false end
  if not first and not stuck then return true end
  -- The highest loaded block of the column: up chunk by chunk while the next is there.
  local top = y // 16 * 16 + 15
  while top < y + 512 and game.get_block({x = x, y = top + 1, z = z}) ~= nil do
    top = top + 16
  end
  -- The first block a falling body would land on: ground, or the sea's surface.
  local ground = game.surface_at{x = x, z = z, from = top, depth = 256, skip_passable = true}
  if ground == nil then return false end
  if ground.y == top then
    -- The ground goes on above what is loaded: lift the player onto the top of it, so the
    -- chunks above come into view, and look again.
    game.move_player(player, {x = x + 0.5, y = top + 1, z = z + 0.5})
    return false
  end
  if not game.move_player(player, {x = x + 0.5, y = ground.y + 1, z = z + 0.5}) then return false end
  game.log(string.format("put a %s player on the surface at %d %d %d (from height %.2f)",
                         first and "new" or "stuck", x, ground.y + 1, z, me.pos.y))
  return true
end

game.register_on_player_join(function(event)
  local key = "placed " .. event.player
  waiting[event.player] = {first = game.storage.get(key) == nil, left = TRIES, key = key}
end)

game.register_on_player_leave(function(event) waiting[event.player] = nil end)

game.register_on_tick(function()
  for player, wait in pairs(waiting) do
    if place(player, wait.first) then
      game.storage.set(wait.key, true)
      waiting[player] = nil
    else
      wait.left = wait.left - 1
      if wait.left <= 0 then
        game.log("could not find the surface for a joining player")
        waiting[player] = nil
      end
    end
  end
end)
