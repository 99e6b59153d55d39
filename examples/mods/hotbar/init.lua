-- Hotbar: a HUD script that draws the hotbar at the bottom of the screen.
--
-- The server only names the script here; every player's client fetches hud.lua and runs
-- it each frame, beside the scripts of the other mods. A table form,
-- `game.register_hud_script{file = "hud.lua", reserve = 130}`, would also ask the engine's
-- pause and settings sheets to keep clear of the bottom 130 units of the 1080-unit-high
-- screen; the hotbar does not need that: those sheets may cover it while they are open.
game.register_hud_script("hud.lua")
