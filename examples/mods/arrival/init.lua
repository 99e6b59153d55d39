-- Arrival: where a joining player appears.
--
-- The engine puts every joining player at the world's spawn block, which on the example
-- terrain lies deep in the rock; keeping a player's place between visits is a mod's work.
-- This mod remembers where each player was (in the mod's storage, which is saved with the
-- world) and puts a returning player back there when that place is safe: nothing solid
-- where the body would stand. When it is not (someone built there meanwhile), the player
-- goes onto the surface of that column instead. A player who comes for the first time is
-- put on the surface of the spawn column.
--
-- Nothing here loads chunks, and those around a place may not be there yet (`get_block`
-- and `surface_at` then answer nil), so a player is tried again every tick until placed,
-- for a while.

local TRIES = 1200        -- ticks to keep trying (a minute)
local REMEMBER_EVERY = 20 -- ticks between two looks at where the placed players are
-- A player's storage key "placed <uuid>" is what an older version of this mod kept: that
-- the player was placed once, with no place.
-- player UUID -> {back = the place to return to, or nil; why = "new", "stuck" or
-- "returning" when the player goes onto the surface, nil to move only a stuck player;
-- column = where that surface is sought, nil for the body's own column; left = tries left}
local waiting = {}
local placed = {}         -- player UUID -> true once the player stands where they belong
local ticks = 0

-- The storage key of a player's place; its value is the text "x y z" (storage keeps
-- strings, numbers and booleans, not tables).
local function place_key(player) return "place " .. player end

local function remembered(player)
  local text = game.storage.get(place_key(player))
  if type(text) ~= "string" then return nil end
  local x, y, z = text:match("^(%S+) (%S+) (%S+)$")
  x, y, z = tonumber(x), tonumber(y), tonumber(z)
  if not (x and y and z) then return nil end
  return {x = x, y = y, z = z}
end

local kept = {}  -- player UUID -> the text last stored, so a player standing still costs nothing

local function remember(player, pos)
  local text = string.format("%.3f %.3f %.3f", pos.x, pos.y, pos.z)
  if kept[player] == text then return end
  game.storage.set(place_key(player), text)
  kept[player] = text
end

-- Where the player's body is, or nil while it has none.
local function body_pos(player)
  local body = game.player_entity(player)
  local me = body and game.entity(body)
  return me and me.pos
end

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

-- Whether a body standing with its feet at `p` is in the open: the cells of its feet, its
-- middle and its head are all empty. Nil while any of them is not loaded.
local function free(p)
  local any_filled = false
  for _, up in ipairs({1 / 6, 1, 1.6}) do
    local f = filled({x = p.x, y = p.y + up, z = p.z})
    if f == nil then return nil end
    any_filled = any_filled or f
  end
  return not any_filled
end

-- Puts the player on the ground of the column under `at`; false to try again next tick.
local function onto_surface(player, at, why)
  local x, y, z = math.floor(at.x), math.floor(at.y), math.floor(at.z)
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
  if not game.move_player(player, {x = x + 0.5, y = ground.y + 1, z = z + 0.5}) then
    return false
  end
  game.log(string.format("put a %s player on the surface at %d %d %d (from height %.2f)",
                         why, x, ground.y + 1, z, at.y))
  return true
end

-- One try at placing a waiting player; true once placed.
local function place(player, wait)
  local here = body_pos(player)
  if here == nil then return false end
  if wait.back then
    local open = free(wait.back)
    if open == nil then
      -- The place is not loaded: go there, so that its chunks come into view, and look
      -- again once they are.
      if game.move_player(player, wait.back) then return false end
      -- The body cannot go there (outside the world): onto the ground where it stands.
      wait.why, wait.back = "returning", nil
      return false
    end
    if open then
      if not game.move_player(player, wait.back) then return false end
      game.log(string.format("put a returning player back where they left, at %.2f %.2f %.2f",
                             wait.back.x, wait.back.y, wait.back.z))
      return true
    end
    -- Built over since: stand on top of whatever is there now.
    wait.column, wait.why, wait.back = wait.back, "returning", nil
  end
  if wait.why == nil then
    -- A player of an older world, known but with no place kept: moved only when stuck.
    local stuck = filled({x = here.x, y = here.y + 1 / 6, z = here.z})
    if stuck == nil then return false end
    if not stuck then return true end
    wait.why = "stuck"
  end
  return onto_surface(player, wait.column or here, wait.why)
end

game.register_on_player_join(function(event)
  local player = event.player
  local back = remembered(player)
  local known = back ~= nil or game.storage.get("placed " .. player) ~= nil
  -- A newcomer goes onto the surface above the spawn block, where the body stands.
  waiting[player] = {back = back, why = not known and "new" or nil, left = TRIES}
end)

game.register_on_player_leave(function(event)
  local pos = placed[event.player] and body_pos(event.player)
  if pos then remember(event.player, pos) end
  waiting[event.player] = nil
  placed[event.player] = nil
  kept[event.player] = nil
end)

game.register_on_tick(function()
  ticks = ticks + 1
  for player, wait in pairs(waiting) do
    wait.left = wait.left - 1
    local done = place(player, wait)
    if done or wait.left <= 0 then
      if not done then game.log("could not place a joining player") end
      -- Wherever they stand now is their place from here on.
      waiting[player] = nil
      placed[player] = true
      local pos = body_pos(player)
      if pos then remember(player, pos) end
    end
  end
  -- Remember where the placed players are now and then, so that a server stopped while
  -- they play keeps their places too (a leave remembers it as well).
  if ticks % REMEMBER_EVERY == 0 then
    for player in pairs(placed) do
      local pos = body_pos(player)
      if pos then remember(player, pos) end
    end
  end
end)
