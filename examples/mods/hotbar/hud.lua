-- The hotbar, drawn on the player's client every frame.
--
-- A HUD script sees only the `hud` table and the state the engine hands its draw function
-- each frame: the player's position and clock, the slots carried (`carried`, keyed by
-- slot number from 1, empty slots absent), the selected slot (`selected`, from 1) and the
-- tool in hand (`tool`). Positions are in virtual units: the screen is 1080 high, and
-- with the "bottom" anchor x counts from the middle of the screen and y up from its
-- bottom edge; a rectangle or icon hangs down and to the right of its point.

local SLOTS = 9    -- the hotbar is the first nine slots, the ones keys 1 to 9 select
local SIZE = 64    -- a slot's edge
local GAP = 6      -- between two slots
local LEFT = -(SLOTS * SIZE + (SLOTS - 1) * GAP) // 2  -- the first slot's left edge
local TOP = SIZE + 16                                  -- the slots' top edge

local SLOT_COLOUR = {0, 0, 0, 140}        -- translucent black
local FRAME_COLOUR = {255, 255, 255, 230}  -- a white frame around the selected slot
local SELECTED_COLOUR = {60, 60, 60, 220}  -- and a lighter inside
local TEXT_COLOUR = {255, 235, 170, 255}   -- a warm white for the labels

-- How much a stack holds, as a short label: whole blocks, a remainder of cells after a
-- "+", or the number of pieces of a cut shape.
local function amount(stack)
  if stack.count then return tostring(stack.count) end
  if stack.nodes > 0 then return stack.blocks .. "+" .. stack.nodes end
  return tostring(stack.blocks)
end

-- A material's display: "terrain:stone" shows as "stone".
local function short(name) return (name:gsub("^.*:", "")) end

hud.on_draw(function(state)
  local shown = math.min(SLOTS, state.slots or 0)
  for slot = 1, shown do
    local x = LEFT + (slot - 1) * (SIZE + GAP)
    if slot == state.selected then
      hud.rect{anchor = "bottom", x = x - 4, y = TOP + 4, w = SIZE + 8, h = SIZE + 8,
               colour = FRAME_COLOUR}
    end
    hud.rect{anchor = "bottom", x = x, y = TOP, w = SIZE, h = SIZE,
             colour = slot == state.selected and SELECTED_COLOUR or SLOT_COLOUR}
    local stack = state.carried and state.carried[slot]
    if stack then
      -- The block itself, drawn as the engine draws blocks, cut shape and all.
      hud.icon{anchor = "bottom", x = x + 8, y = TOP - 6, size = SIZE - 16,
               material = stack.material, shape = stack.shape, cells = stack.cells}
      hud.text{anchor = "bottom", x = x + 4, y = TOP - SIZE + 24, size = 20,
               colour = TEXT_COLOUR, text = amount(stack)}
    end
    hud.text{anchor = "bottom", x = x + 4, y = TOP - 2, size = 16,
             colour = TEXT_COLOUR, text = tostring(slot)}
  end

  -- What the hand holds, on a line above the hotbar: the selected stack and the tool.
  local held = state.carried and state.carried[state.selected]
  local line = held and (short(held.name) .. " x" .. amount(held)) or "empty hand"
  if state.tool then line = line .. "  ·  tool: " .. state.tool.name end
  hud.text{anchor = "bottom", x = LEFT, y = TOP + 40, size = 24, colour = TEXT_COLOUR, text = line}
end)
