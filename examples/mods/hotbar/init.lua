-- Hotbar: a HUD script that draws the hotbar at the bottom of the screen.
--
-- The server only names the script here; every player's client fetches hud.lua and runs
-- it each frame, beside the scripts of the other mods. The reserve keeps the engine's own
-- panels (chat, dialogs) clear of the bottom 130 units of the 1080-unit-high screen, where
-- the hotbar and the line above it are drawn.
game.register_hud_script{file = "hud.lua", reserve = 130}
