-- Hand: the tool of an empty hand. Digging needs a tool, and a player who holds nothing
-- digs with the default one; this is it, digging whole blocks at the blocks' own speed.
game.register_tool{id = "hand", name = "Hand", brush = "block", default = true}
