-- SPDX-FileCopyrightText: Quorvane
-- SPDX-License-Identifier: MIT

-- {{MOD_NAME}}: a short tour of the API. Everything here registers while the server loads
-- the mod (the registration window); after that the server freezes registration and only
-- the handlers run, when players do things. This file runs once in every VM that loads the
-- mod (the server's main VM and each terrain generation worker's), so keep its top level to
-- registration. The editor reads stubs/game.lua for the whole `game` table; AGENTS.md
-- explains the rules behind it.

local MOD_NAME = "{{MOD_NAME}}"

-- A block. Its id becomes "{{MOD_ID}}:beacon". The texture path is relative to this mod's
-- directory; light_emit makes it glow (each channel 0..15).
game.register_block{
  id = "beacon",
  name = "Beacon",
  description = "A glowing marker.",
  textures = {all = "textures/block.png"},
  light_emit = {r = 6, g = 14, b = 15},
}

-- A tool. `block` brushes dig and place whole blocks (`subnode` works on the 27 cells of a
-- block). The default tool is what a player's empty hand uses; of several, the server
-- picks one and warns (the examples' `hand` mod has one too).
game.register_tool{
  id = "hand",
  name = "Hand",
  brush = "block",
  speed_multiplier = 1.0,
  default = true,
}

-- A sound: gain scales its loudness, pitch_variance varies each playing a little.
game.register_sound{
  id = "ping",
  file = "sounds/ping.wav",
  gain = 0.8,
  pitch_variance = 0.1,
}

-- A named action. The engine owns the keys: "KeyJ" is only a suggestion that the player
-- may rebind, so never test for a key, only for the action.
game.register_action{
  id = "wave",
  description = "Wave at the world",
  default_key = "KeyJ",
}

-- Where a player's body stands (in blocks), or nil while the player has none. A hook hands
-- the mod the player's id; `player_entity` turns it into the body's entity id.
local function where_is(player)
  local body = game.player_entity(player)
  local entity = body and game.entity(body)
  return entity and entity.pos
end

-- Plays the ping where the player stands, for that player.
local function ping_at(player)
  local pos = where_is(player)
  if pos then game.play_sound{sound = "ping", player = player, pos = pos} end
end

-- Pressing the action opens a small dialog. A dialog is plain data: the client draws it
-- and sends back what the player did, as a dialog event.
game.register_on_action(function(event)
  if event.id ~= "{{MOD_ID}}:wave" or not event.pressed then return end
  game.show_dialog{
    player = event.player,
    form = "wave",
    tree = {
      type = "container",
      direction = "column",
      gap = 4,
      children = {
        {type = "label", text = MOD_NAME .. " says hello."},
        {type = "button", name = "mark", text = "Drop a beacon"},
        {type = "button", name = "done", text = "Done"},
      },
    },
  }
end)

-- Only the mod that showed a dialog hears its events; the form comes back with the mod's
-- namespace. "mark" drops one beacon as an item just above the player and pings; both
-- buttons close the dialog.
game.register_on_dialog_event(function(event)
  if event.form ~= "{{MOD_ID}}:wave" or event.kind ~= "pressed" then return end
  if event.name == "mark" then
    local at = where_is(event.player)
    if at then
      game.spawn_entity{
        pos = {x = at.x, y = at.y + 2, z = at.z},
        item = {material = "{{MOD_ID}}:beacon", count = 1},
      }
    end
    ping_at(event.player)
  end
  game.close_dialog{player = event.player, form = "wave"}
end)

-- Using (right-clicking) a beacon: tell the player and ping. The `materials` list limits
-- the handler to this mod's own block.
game.register_on_use(function(event)
  game.chat_to(event.player, "the beacon hums")
  ping_at(event.player)
end, {materials = {"beacon"}})

-- Greet every player who joins. A mod registers each hook once: put more join code in
-- this function, since a second register_on_player_join disables the mod. The body still
-- stands at the world's spawn here; a mod that places players moves it (game.move_player).
game.register_on_player_join(function(event)
  game.chat_to(event.player, "Welcome, " .. event.name .. "! " .. MOD_NAME .. " is running.")
end)
