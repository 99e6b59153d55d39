-- Terrain: the world's ground.
--
-- One density program shapes the land: a broad continental swell and rolling hills
-- (both flat noise over the ground plane) lifted and dented a little by 3D noise, with
-- tunnels carved out of it deeper down. Layers paint it (grass over dirt inland, sand at
-- the shore and under the sea, bare stone on the heights), a sea fills the low ground to
-- SEA_LEVEL, trees stand on the grass between the shore and the tree line, and snow lies
-- on the peaks. Everything is compiled once here; the generator only calls the buffer.

local SEA_LEVEL = 62   -- water stands up to, not including, this height
local TREE_LINE = 96   -- no trees at or above this height
local SNOW_LINE = 104  -- snow above this height, a little ragged

-- Blocks ------------------------------------------------------------------------------

local function block(id, name, hardness, extra)
  local spec = {id = id, name = name, hardness = hardness,
                textures = {all = "textures/" .. id .. ".png"}}
  for k, v in pairs(extra or {}) do spec[k] = v end
  return game.register_block(spec)
end

local STONE = block("stone", "Stone", 1.5)
local DIRT = block("dirt", "Dirt", 0.5)
local GRASS = block("grass", "Grass", 0.6, {drops = {["terrain:dirt"] = 1}})
local SAND = block("sand", "Sand", 0.5)
local GRAVEL = block("gravel", "Gravel", 0.6)
local SNOW = block("snow", "Snow", 0.2)
local LOG = block("log", "Log", 2.0)
local LEAVES = block("leaves", "Leaves", 0.2, {cutout = true})
block("water", "Water", 0, {transparent = true, passable = true})

game.register_fluid{id = "water", material = "water", color = {r = 40, g = 90, b = 200}}

-- The shape of the land --------------------------------------------------------------

local function const(v) return {op = "const", value = v} end
local function add(a, b) return {op = "add", a = a, b = b} end
local function sub(a, b) return {op = "sub", a = a, b = b} end
local function mul(a, b) return {op = "mul", a = a, b = b} end
local function min(a, b) return {op = "min", a = a, b = b} end
local function clamp(a, low, high) return {op = "clamp", a = a, low = low, high = high} end
local Y = {op = "y"}

-- Height of the ground over a column: 68 give or take a broad swell and rolling hills, and
-- mountain ranges that rise steeply where their own noise passes 0.1.
local swell = {op = "noise2", stream = "swell", octaves = 3, frequency = 0.0025, amplitude = 40}
local hills = {op = "noise2", stream = "hills", octaves = 4, frequency = 0.011, amplitude = 18}
local ranges = {op = "noise2", stream = "ranges", octaves = 3, frequency = 0.003}
local mountains = mul(const(110), clamp(sub(ranges, const(0.1)), 0, 1))
local height = add(add(const(68), add(swell, hills)), mountains)

-- Blocks below the surface: positive in the ground. The 3D noise (squashed vertically)
-- gives ledges and overhangs instead of a pure height field.
local lumps = {op = "noise", stream = "lumps", octaves = 2, frequency = 0.035, amplitude = 5,
               stretch = {x = 1, y = 1.5, z = 1}}
local depth = add(sub(height, Y), lumps)

-- Tunnels where two stretched 3D noises are both near zero (two sheets cross in a tube),
-- never within 6 blocks of the surface (the max keeps the ground solid there).
local function sheet(stream)
  return {op = "abs", a = {op = "noise", stream = stream, octaves = 1, frequency = 0.02,
                           stretch = {x = 1, y = 0.7, z = 1}}}
end
local tunnels = {op = "max", a = sheet("tunnel_a"), b = sheet("tunnel_b")}
local ground = min(depth, {op = "max", a = sub(tunnels, const(0.08)), b = sub(const(6), depth)})

local GROUND = game.density(ground)
local DEPTH = game.density(depth)

-- Which layers a block takes: 2 at the shore and under the sea, 1 on the heights, 0 else.
-- Codes are read at whole block heights, where the shore term is exactly 0 or 1; the
-- heights term rises through (0, 1) over a block and rounds to 0 or 1.
local shore = clamp(sub(const(SEA_LEVEL + 2), Y), 0, 1)
local ragged = {op = "noise2", stream = "ragged", octaves = 2, frequency = 0.06, amplitude = 4}
local heights = clamp(sub(add(Y, ragged), const(TREE_LINE + 4)), 0, 1)
local CODE = game.density(add(mul(const(2), shore), heights))

local LAYERS = {
  {code = 0, from = 0, to = 1, material = GRASS},
  {code = 0, from = 1, to = 4, material = DIRT},
  {code = 2, from = 0, to = 3, material = SAND},
  {code = 2, from = 3, to = 5, material = GRAVEL},
  {code = 1, from = 0, to = 1, material = GRAVEL},
}

-- The sea lies over the columns whose ground is below its level, so caves under dry land
-- stay dry.
local SEA = game.density(const(SEA_LEVEL))
local SEA_FLOOR = game.density(sub(const(SEA_LEVEL), height))

-- Snow wherever the ground stands above the (ragged) snow line.
local SNOW_ZONE = game.density(sub(add(Y, ragged), const(SNOW_LINE)))

-- Trees ------------------------------------------------------------------------------

-- A tree: a trunk of `trunk` logs and a round crown of leaves of radius `r` around its top.
local function tree(trunk, r)
  local blocks = {}
  local whole = 134217727  -- all 27 cells
  for dy = 0, trunk - 1 do blocks[#blocks + 1] = {0, dy, 0, LOG, whole} end
  local top = trunk - 1
  local reach = math.ceil(r)
  for dy = -1, reach do
    for dz = -reach, reach do
      for dx = -reach, reach do
        local d2 = dx * dx + (dy * 1.3) ^ 2 + dz * dz
        if d2 <= r * r and not (dx == 0 and dz == 0 and dy <= 0) then
          blocks[#blocks + 1] = {dx, top + dy, dz, LEAVES, whole}
        end
      end
    end
  end
  return game.schematic(blocks)
end

local TREES = {tree(4, 2.2), tree(5, 2.6), tree(5, 2.6), tree(7, 3.1)}

-- Where a tree may stand: above the shore, below the tree line, in the woods.
local woods = {op = "noise2", stream = "woods", octaves = 2, frequency = 0.008}
local STAND = game.density(min(min(sub(Y, const(SEA_LEVEL + 2)), sub(const(TREE_LINE), Y)),
                               add(woods, const(0.15))))

-- The generator ------------------------------------------------------------------------

game.register_on_generate(function(buf, pos)
  local floor = pos.y * 16
  buf:fill_density(GROUND, STONE, {detail = "smooth"})
  buf:fill_layers(DEPTH, CODE, LAYERS)
  -- The sea floor never lies below 16; the tallest tree reaches 11 above its root.
  if floor >= 16 and floor < SEA_LEVEL then
    buf:fill_fluid_terraced{level = SEA, within = SEA_FLOOR, fluid = "terrain:water"}
  end
  if floor + 16 > SEA_LEVEL and floor <= TREE_LINE + 11 then
    buf:scatter{depth = GROUND, stand = STAND, schematics = TREES, cell = 7, chance = 0.45}
  end
  if floor + 16 > SNOW_LINE - 4 then
    buf:fill_cover(SNOW, {cells = 2, take = SNOW_ZONE})
  end
end)

-- Looks ------------------------------------------------------------------------------

-- Grass is greener in the wet lowlands and yellower on the dry heights.
local DRYNESS = game.density({op = "noise2", stream = "climate", octaves = 2, frequency = 0.004})

game.register_chunk_tint(function(pos)
  local dry = DRYNESS:at(pos.x * 16 + 8, 0, pos.z * 16 + 8, pos.seed)
  return 0.95 + 0.15 * dry, 1.0, 0.75 - 0.1 * dry
end)

-- A cold blue haze in the deep caves.
game.register_chunk_fog(function(pos)
  if pos.y < 2 then
    return {visibility = 28, r = 0.25, g = 0.3, b = 0.4, top = 32}
  end
  return nil
end)
