-- Sky: the day over the example world, and its weather.
--
-- The engine has no sky of its own: without a mod like this one the world stands in
-- permanent daylight. A sky is a day length and a few keyframes; the client blends from
-- one keyframe to the next as the clock runs (0 is midnight, 0.25 sunrise, 0.5 noon, 0.75
-- sunset) and wraps from the last back to the first through midnight. The time keys wind
-- this clock on the player's own screen.

-- Colours are r, g, b from 0 to 1. `sky` is the colour of the sky dome, `sun` the colour
-- of the light falling on the ground, `intensity` how bright that light is, and `stars`
-- how much of the star field shows through.
game.register_sky{
  day_length_ticks = 24000,  -- 20 minutes at 20 ticks a second
  start_time = 0.3,          -- a new world opens on an early morning
  keyframes = {
    -- Midnight: a deep blue sky, dim silver moonlight, every star out.
    {time = 0.0, intensity = 0.12, sky = {0.02, 0.03, 0.09}, sun = {0.45, 0.5, 0.7}, stars = 1},
    -- Dawn: a pink and gold horizon; the last stars fade.
    {time = 0.25, intensity = 0.45, sky = {0.85, 0.55, 0.5}, sun = {1.0, 0.7, 0.45}, stars = 0.3,
     grade = {saturation = 1.1}},
    -- Full day, from mid-morning to mid-afternoon: a clear blue sky and white sunlight.
    {time = 0.35, intensity = 1.0, sky = {0.45, 0.65, 0.95}, sun = {1.0, 0.97, 0.9}, stars = 0},
    {time = 0.65, intensity = 1.0, sky = {0.45, 0.65, 0.95}, sun = {1.0, 0.97, 0.9}, stars = 0},
    -- Dusk: an orange and violet sky, a low red sun, the first stars.
    {time = 0.75, intensity = 0.4, sky = {0.75, 0.4, 0.4}, sun = {1.0, 0.5, 0.3}, stars = 0.5,
     grade = {saturation = 1.15, tint = {1.05, 0.95, 1.0}}},
    -- Late evening: the colour drains out of the sky and the night comes on.
    {time = 0.85, intensity = 0.18, sky = {0.08, 0.08, 0.2}, sun = {0.5, 0.5, 0.7}, stars = 0.9},
  },
}

-- The cloud deck: a layer of clouds whose floor lies well above the hills (the example
-- terrain's ground is mostly below 110), drifting slowly east on the wind and changing
-- shape as it goes. How much of the deck is filled is weather, set per player below.
game.register_clouds{
  base = 150,              -- height of the deck's floor, in blocks
  thickness = 48,          -- how deep the deck is
  towers = 0.3,            -- how much the clouds heap up into towers, 0 to 1
  drift = {x = 2, z = 0.5},  -- the wind, blocks a second
  evolve = 0.15,           -- how fast the clouds change shape as they drift
}

-- Weather ---------------------------------------------------------------------------
-- Weather is per player and standing: a player is told once and keeps it until told
-- otherwise, so setting it costs nothing between changes; a player who leaves forgets it,
-- so each one who joins is told the current weather. Every few minutes the weather may
-- turn: fair, a grey overcast, or rain under dark clouds.

local WEATHERS = {
  fair = {clouds = {cover = 0.4, darkness = 0.05, ease_ticks = 1200}},
  overcast = {clouds = {cover = 0.8, darkness = 0.35, stratocumulus = 0.5, ease_ticks = 1200}},
  rain = {clouds = {cover = 0.95, darkness = 0.7, ease_ticks = 1200},
          -- Raindrops around each player's camera: pale blue streaks falling fast.
          rain = {rate = 900, velocity = {x = 1, y = -20, z = 0}, size = 0.08,
                  colour = {r = 0.65, g = 0.7, b = 0.85}, ease_ticks = 400}},
}
local CHANGE_EVERY = 20 * 60 * 3  -- ticks between chances of a change: three minutes

local weather = "fair"
local players = {}
local ticks = 0

local function tell(player)
  local w = WEATHERS[weather]
  game.set_clouds(player, w.clouds)
  game.set_precipitation(player, w.rain)  -- nil stops the rain
end

game.register_on_player_join(function(event)
  players[event.player] = true
  tell(event.player)
end)

game.register_on_player_leave(function(event) players[event.player] = nil end)

game.register_on_tick(function()
  ticks = ticks + 1
  if ticks % CHANGE_EVERY ~= 0 then return end
  -- Mostly fair; the weather is only looks, so plain `math.random` is fine here.
  local roll = math.random()
  weather = roll < 0.6 and "fair" or roll < 0.85 and "overcast" or "rain"
  for player in pairs(players) do tell(player) end
end)
