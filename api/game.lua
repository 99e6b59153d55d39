-- SPDX-FileCopyrightText: Quorvane
-- SPDX-License-Identifier: MIT

---@meta
-- The `game` table as the Orrvik engine hands it to every mod: annotations for the Lua
-- language server. The server never runs this file.
--
-- Rules that hold for everything below:
-- * Mods are written against Lua 5.4, in text form. `io`, `os`, `package`, `dofile`,
--   `loadfile` and `debug` are not there; `load` takes text only; `require` loads the
--   mod's own files.
-- * Do not compute simulation values in Lua (physics, fluid, light, terrain samples):
--   describe them with the data the engine evaluates (density trees, maps, rules).
-- * Ids are strings. An id without a colon belongs to the calling mod ("beacon" in mod
--   `m` is "m:beacon"); "other:thing" names another mod's content.
-- * Every `register_*` function works only while the mod loads. After the freeze each one
--   raises an error.
-- * Every function takes and answers plain data; an error in a handler disables the mod
--   for the rest of the session, so test with `server --check-mods`.
--
-- This file lists every function the engine installs in `game`; a test compares the list
-- with the engine, so it grows with the engine.

---@class Orrvik.Game
---@field mod_id string the id of the mod this table belongs to
---@field world_seed integer|nil the world's seed; nil while the mod loads
---@field CHUNK_BLOCKS integer 16: blocks along each axis of a chunk
---@field UNITS_PER_BLOCK integer 27: cells in a block
---@field OCCUPANCY_FULL integer 134217727: the occupancy mask of a whole block
---@field ITEMS_PER_STACK integer 90: what one inventory slot holds of a thing
---@field AIR integer 0: the material id of air
game = {}

-- ---------------------------------------------------------------------------------------
-- Records
-- ---------------------------------------------------------------------------------------

---@class Orrvik.Rgb
---@field r? integer 0..15 for light, 0..255 for colours
---@field g? integer
---@field b? integer

---@class Orrvik.Flicker
---@field depth? number 0..1, how far the light dips
---@field rate? number dips per second

---@class Orrvik.Absorbs
---@field rate integer units of fluid taken per fluid tick
---@field becomes string the block it turns into when full
---@field fluid? string which fluid it takes

---@class Orrvik.BlockSpec
---@field id string the block id, qualified with the mod id when it has no colon
---@field name? string display name
---@field description? string
---@field hardness? number how long it takes to dig (tools scale it)
---@field dominance? integer which of two touching blocks draws the shared face
---@field drops? table<string, integer> what digging it gives: block or item id to units
---@field tags? string[] tags other mods and tools refer to as "#tag"
---@field textures? {all: string} a PNG path in the mod for every face; `all` is the only key (per-face keys are refused)
---@field sounds? table<string, string> cue name to sound id
---@field light_emit? Orrvik.Rgb light the block gives off, each channel 0..15
---@field flicker? Orrvik.Flicker
---@field transparent? boolean light and sight pass through
---@field cutout? boolean drawn with holes where its texture is transparent
---@field passable? boolean bodies walk through it
---@field washes_away? boolean flowing fluid removes it
---@field sway? number how much it sways in the wind
---@field billboard? boolean drawn as crossed planes (plants)
---@field friction? number ground friction, 1 is ordinary
---@field light_falloff? integer light levels lost passing through
---@field tint? table colour tint of its faces
---@field absorbs? Orrvik.Absorbs
---@field whole? boolean placed and dug only as a whole block
---@field shape? string[] three layers of 3x3 characters: the cells it fills
---@field sweeps? boolean placing it sweeps over what is there
---@field model? string a registered model id to draw instead of a cube

---@class Orrvik.ToolSpec
---@field id string
---@field name? string
---@field brush? "block"|"subnode" whole blocks, or the 27 cells of a block; default "block"
---@field speed_multiplier? number digging speed, default 1
---@field speeds? table<string, number> block id or "#tag" to a speed of its own
---@field default? boolean the tool of an empty hand

---@class Orrvik.ItemSpec
---@field id string
---@field name? string
---@field description? string
---@field texture? string PNG path in the mod

---@class Orrvik.FluidSpec
---@field id string
---@field material string the block that stands for the fluid
---@field waterlogs_at? integer cells (of 27) from which a block counts as flooded; default 14
---@field tick_rate? integer fluid ticks between moves (10 fluid ticks a second)
---@field evaporates? integer units lost per fluid tick when spread thin
---@field color? Orrvik.Rgb
---@field opacity? number 0..1, default 0.72
---@field light_falloff? integer
---@field washes? boolean whether it washes away blocks marked `washes_away`; default true

---@class Orrvik.DomainSpec
---@field id string
---@field kind? string
---@field scale? number
---@field position? {x: number, y: number, z: number} where it sits in the universe, blocks
---@field instanced? boolean a template from which instances are made at run time
---@field generator? function(buffer: Orrvik.ChunkBuffer, pos: Orrvik.ChunkPosition) its terrain

---@class Orrvik.ViewSpec
---@field id string
---@field slots integer how many slots the view holds

---@class Orrvik.SkyKeyframe
---@field time number 0..1 through the day
---@field intensity? number
---@field sky? number[] colour, three numbers
---@field sun? number[] colour, three numbers
---@field stars? number
---@field grade? {exposure?: number, contrast?: number, saturation?: number, gamma?: number, tint?: number[], offset?: number[]}

---@class Orrvik.SkySpec
---@field day_length_ticks? integer ticks from one midnight to the next (20 ticks a second)
---@field keyframes Orrvik.SkyKeyframe[]
---@field domain? string the domain this sky is for; absent: the default sky
---@field start_time? number 0..1
---@field cave_fog? Orrvik.Rgb

---A domain's own sky at run time: the keyframes and fog of `register_sky`; the world keeps
---one clock, so `day_length_ticks` and `start_time` are ignored and `domain` is refused.
---@class Orrvik.DomainSky
---@field keyframes Orrvik.SkyKeyframe[]
---@field cave_fog? Orrvik.Rgb

---@class Orrvik.CloudSpec
---@field base? number height of the deck's base, blocks
---@field thickness? number
---@field cell? number
---@field detail? number
---@field frequency? number
---@field octaves? integer
---@field towers? number
---@field drift? number[] wind, blocks per second
---@field evolve? number
---@field colour? number[]
---@field shade? number[]

---@class Orrvik.SoundSpec
---@field id string
---@field file string a WAV or Ogg Vorbis file in the mod
---@field gain? number default 1
---@field pitch_variance? number default 0

---@class Orrvik.ModelSpec
---@field id string
---@field file string a GLB file in the mod
---@field scale? number default 1
---@field texture? string

---@class Orrvik.FontSpec
---@field id string
---@field file string a TrueType or OpenType file in the mod

---@class Orrvik.PictureSpec
---@field id? string
---@field file string a PNG file in the mod

---@class Orrvik.ActionSpec
---@field id string
---@field description? string what the controls screen shows
---@field default_key? string a suggested key such as "KeyJ"; the player may rebind it

---@class Orrvik.SettingSpec
---@field id string
---@field name string
---@field description? string
---@field options? string[] the choices; absent: an on/off toggle
---@field default? integer one-based index into `options`, or 0/1 for a toggle

---@class Orrvik.UseOptions
---@field materials? string[] only these blocks call the handler
---@field anywhere? boolean also called when the player uses no block at all

---@class Orrvik.ChunkPosition
---@field x integer chunk coordinates (16 blocks a chunk)
---@field y integer
---@field z integer
---@field seed integer the world seed
---@field domain string

---@class Orrvik.Event
---@field player string the player's id, 64 hexadecimal digits

---@class Orrvik.JoinEvent: Orrvik.Event
---@field name string display name

---@class Orrvik.MoveEvent: Orrvik.Event
---@field x integer
---@field y integer
---@field z integer
---@field domain string
---@field from? {x: integer, y: integer, z: integer}

---@class Orrvik.ChatEvent: Orrvik.Event
---@field text string

---@class Orrvik.ActionEvent: Orrvik.Event
---@field id string the qualified action id
---@field pressed boolean true on press, false on release

---@class Orrvik.PlaceEvent: Orrvik.Event
---@field domain string
---@field x integer
---@field y integer
---@field z integer
---@field material integer
---@field occupancy integer 27-bit cell mask
---@field units integer
---@field swept boolean
---@field cells? integer[] 27 material ids

---@class Orrvik.UseEvent: Orrvik.Event
---@field x? integer cell coordinates of the used cell
---@field y? integer
---@field z? integer
---@field material? integer
---@field domain string
---@field held? table the stack in hand

---@class Orrvik.DialogEvent: Orrvik.Event
---@field form string the dialog's form name
---@field kind "pressed"|"submitted"|"toggled"|"slid"|"chose"|"clicked"|"closed"|"chiselled"|"dropped"
---@field name? string the widget
---@field stack? table

---@class Orrvik.DigEvent: Orrvik.Event
---@field x integer
---@field y integer
---@field z integer
---@field material integer

---@class Orrvik.Heightmap
---@field len fun(self): integer 256 heights, one per column of a chunk

---@class Orrvik.Density
---@field len fun(self): integer
---@field at fun(self, i: integer): number

---@class Orrvik.Stream
---@field below fun(self, n: integer): integer a number in 0..n-1
---@field next_bool fun(self): boolean

---@class Orrvik.Schematic
---@field len fun(self): integer

---@class Orrvik.Map
---@field side fun(self): integer
---@field scale fun(self): integer
---@field noise fun(self, options: table): Orrvik.Map
---@field fill fun(self, value: number): Orrvik.Map
---@field offset fun(self, value: number): Orrvik.Map
---@field scale_by fun(self, value: number): Orrvik.Map
---@field clamp fun(self, low: number, high: number): Orrvik.Map
---@field blur fun(self, radius: integer): Orrvik.Map
---@field combine fun(self, other: Orrvik.Map, mode: "add"|"mul"|"min"|"max"): Orrvik.Map
---@field heightmap fun(self, pos: Orrvik.ChunkPosition, options?: table): Orrvik.Heightmap

---@class Orrvik.ChunkBuffer
---@field fill_all fun(self, material: integer)
---@field fill_below_heightmap fun(self, heights: Orrvik.Heightmap, material: integer)
---@field fill_fluid_below fun(self, level: integer, fluid: string)
---@field fill_density fun(self, density: Orrvik.Density, material: integer)
---@field fill_layers fun(self, layers: table)
---@field fill_cover fun(self, cover: table)
---@field fill_palette fun(self, palette: table)
---@field scatter fun(self, spec: table)
---@field fill_fluid_terraced fun(self, spec: table)
---@field set_block fun(self, x: integer, y: integer, z: integer, material: integer)
---@field set_world fun(self, x: integer, y: integer, z: integer, material: integer)
---@field set_subnode_world fun(self, x: integer, y: integer, z: integer, material: integer)
---@field set_subnode fun(self, x: integer, y: integer, z: integer, material: integer)
---@field is_expanded fun(self): boolean

-- ---------------------------------------------------------------------------------------
-- Functions
-- ---------------------------------------------------------------------------------------

---Writes a line to the server's log, tagged with the mod's id. `init.lua` runs once in
---every VM that loads the mod (the main VM and each generation worker's), so a line written
---at its top level appears once per VM.
---@param message string
function game.log(message) end

---Registers a block and answers its material id (for generation calls).
---@param spec Orrvik.BlockSpec
---@return integer material
function game.register_block(spec) end

---Registers an item: something held and stacked that is never placed.
---@param spec Orrvik.ItemSpec
function game.register_item(spec) end

---Registers a tool.
---@param spec Orrvik.ToolSpec
function game.register_tool(spec) end

---Registers a fluid carried by one of the mod's blocks.
---@param spec Orrvik.FluidSpec
function game.register_fluid(spec) end

---Registers a domain: a separate space of the universe with its own terrain.
---@param spec Orrvik.DomainSpec
function game.register_domain(spec) end

---Registers an inventory view (a named list of slots).
---@param spec Orrvik.ViewSpec
function game.register_view(spec) end

---Fixes the size of every player's main view.
---@param count integer
function game.set_main_slots(count) end

---Sets the units a plain right-click on a slot moves (1..27).
---@param units integer
function game.set_slot_grain(units) end

---Registers the sky of the day-night cycle, for one domain or as the default.
---@param spec Orrvik.SkySpec
function game.register_sky(spec) end

---Registers the cloud deck.
---@param spec Orrvik.CloudSpec
function game.register_clouds(spec) end

---Registers a model file the mod ships; entities name it by its full id ("mod:crate"). The
---engine's own model is "engine:humanoid"; an entity without a model is not drawn.
---@param spec Orrvik.ModelSpec
function game.register_model(spec) end

---Registers a sound file.
---@param spec Orrvik.SoundSpec
function game.register_sound(spec) end

---Registers a font file (the first 8 of a server count).
---@param spec Orrvik.FontSpec
function game.register_font(spec) end

---Registers a picture for dialogs (the first 512 of a server count).
---@param spec Orrvik.PictureSpec
function game.register_picture(spec) end

---Answers the content hash of one of the mod's files, 64 hexadecimal digits.
---@param file string
---@return string
function game.content_hash(file) end

---Registers a named action a player triggers with a key of their choice.
---@param spec Orrvik.ActionSpec
function game.register_action(spec) end

---Registers the mod's HUD script: a Lua file of the mod that every client runs in a HUD VM
---(the `hud` table, no `game`), given as its path or as {file = path, reserve = units kept
---clear at the bottom of the 1080-unit screen, 0..540}. One per mod: a later call replaces it.
---@param script string|{file: string, reserve?: number}
function game.register_hud_script(script) end

---Declares a per-player setting.
---@param spec Orrvik.SettingSpec
function game.register_setting(spec) end

---Answers what a player chose for a setting, or its default: the option's text for a
---choice, true or false for a checkbox; nil for an id nobody declared.
---@param player string the player's id (64 hex digits)
---@param id string the full setting id ("mod:id")
---@return string|boolean|nil
function game.setting(player, id) end

---Answers the value of a world option ("mod:option"), a text or a boolean; nil when unknown.
---@param id string
---@return string|boolean|nil
function game.world_option(id) end

---Registers the mod's terrain generator for the overworld.
---@param callback fun(buffer: Orrvik.ChunkBuffer, pos: Orrvik.ChunkPosition)
function game.register_on_generate(callback) end

---Registers the chunk tint callback: answers r, g, b (1 is neutral).
---@param callback fun(pos: Orrvik.ChunkPosition): number, number, number
function game.register_chunk_tint(callback) end

---Registers the chunk fog callback: answers a fog table or nil.
---@param callback fun(pos: Orrvik.ChunkPosition): table|nil
function game.register_chunk_fog(callback) end

---Registers the tick hook, called once per simulation step (20 a second).
---@param callback fun(dt_ticks: integer)
function game.register_on_tick(callback) end

---Registers the world pre-pass, run once in a world's life before the first chunk.
---@param callback fun()
function game.register_on_world_init(callback) end

---Registers the step of the mod's entities, called once per entity per step with the
---entity's id and the steps since its last call.
---@param callback fun(entity: integer, dt: integer)
function game.register_on_entity_step(callback) end

---Registers a handler for blocks of one material picked at random.
---@param material string|integer
---@param callback fun(event: {x: integer, y: integer, z: integer, material: integer})
function game.register_random_tick(material, callback) end

---Registers the handler of a placement; answer false (and a reason) to refuse it.
---@param callback fun(event: Orrvik.PlaceEvent): boolean|nil, string|nil
function game.register_on_place(callback) end

---Registers the handler of a punch at an entity.
---@param callback fun(event: Orrvik.Event)
function game.register_on_punch(callback) end

---Registers the handler of a use (right-click) of a block.
---@param callback fun(event: Orrvik.UseEvent): boolean|nil
---@param options? Orrvik.UseOptions
function game.register_on_use(callback, options) end

---Registers the handler of a use of an entity.
---@param callback fun(event: Orrvik.Event)
function game.register_on_use_entity(callback) end

---Registers the handler of a dig that starts: run in the dig's first tick, before anything
---has come loose; false (and a reason) stops the dig.
---@param callback fun(event: Orrvik.DigEvent): boolean|nil
function game.register_on_dig_start(callback) end

---Registers the handler of a dig's first chip: run when its first cells come loose (for
---most blocks in the same tick as `on_dig_start`), not when the last one does; false stops
---the dig, and the answer's drops apply to all it yields.
---@param callback fun(event: Orrvik.DigEvent): boolean|nil
function game.register_on_dig_complete(callback) end

---Registers the handler of fluid flowing into a block.
---@param callback fun(event: table): boolean|nil
function game.register_on_fluid_flow(callback) end

---Registers an observer of players moving into another block.
---@param callback fun(event: Orrvik.MoveEvent)
function game.register_on_player_move(callback) end

---Registers an observer of riders getting off.
---@param callback fun(event: Orrvik.Event)
function game.register_on_dismount(callback) end

---Registers the handler of a player joining. The body stands at the world's spawn block
---until a mod moves it. One callback per hook per mod: a second registration disables it.
---@param callback fun(event: Orrvik.JoinEvent)
function game.register_on_player_join(callback) end

---Registers the handler of a player leaving. The body is already gone:
---`game.player_entity` answers nil here.
---@param callback fun(event: Orrvik.JoinEvent)
function game.register_on_player_leave(callback) end

---Registers the handler of a body leaving a domain.
---@param callback fun(event: table): boolean|nil
function game.register_on_domain_exit(callback) end

---Registers the handler of a body entering a domain.
---@param callback fun(event: table): boolean|nil
function game.register_on_domain_enter(callback) end

---Registers the handler of an action pressed or released.
---@param callback fun(event: Orrvik.ActionEvent)
function game.register_on_action(callback) end

---Registers the handler of a chat line; answer false to keep it from being sent.
---@param callback fun(event: Orrvik.ChatEvent): boolean|nil
function game.register_on_chat(callback) end

---Registers the handler of the mod's own dialogs' events.
---@param callback fun(event: Orrvik.DialogEvent): boolean|nil
function game.register_on_dialog_event(callback) end

---Compiles a density tree (nodes such as {op = "noise", ...}, {op = "add", a = ..., b = ...}).
---@param tree table
---@return Orrvik.Density
function game.density(tree) end

---Opens a named random stream for a chunk: the same numbers for the same seed and chunk.
---@param pos Orrvik.ChunkPosition
---@param name string
---@return Orrvik.Stream
function game.rng_stream(pos, name) end

---A heightmap of layered noise for a chunk's columns.
---@param pos Orrvik.ChunkPosition
---@param options {octaves?: integer, frequency?: number, lacunarity?: number, gain?: number, amplitude?: number, base?: integer, seed?: integer}
---@return Orrvik.Heightmap
function game.noise_heightmap(pos, options) end

---A heightmap of one height for every column.
---@param height integer
---@return Orrvik.Heightmap
function game.flat_heightmap(height) end

---Fetches or creates the mod's named map.
---@param spec {name: string, side?: integer, scale?: integer, origin_x?: integer, origin_z?: integer}
---@return Orrvik.Map
function game.map(spec) end

---Builds a schematic from a list of blocks, each {dx, dy, dz, material, mask}: offsets in
---blocks, the material's number and a 27-bit cell mask (OCCUPANCY_FULL: the whole block).
---@param blocks integer[][]
---@return Orrvik.Schematic
function game.schematic(blocks) end

---Builds a schematic of partial blocks (cell masks).
---@param shapes table
---@return Orrvik.Schematic
function game.schematic_shapes(shapes) end

---Queues a schematic to be stamped into the running world with its origin at `pos`; true
---means queued. Without a world (while the mod loads, in a generator) it answers false: a
---generator places structures with `buffer:scatter` or `buffer:set_world`.
---@param schematic Orrvik.Schematic
---@param pos {x: integer, y: integer, z: integer, domain?: string}
---@param options? {domain?: string, turn?: integer} `turn`: 0..3 quarter turns
---@return boolean
function game.stamp_schematic(schematic, pos, options) end

-- ---------------------------------------------------------------------------------------
-- Players' tools, inventories, particles, badges and dialogs (these answer nothing, false
-- or 0 while no world is attached, for example during loading)
-- ---------------------------------------------------------------------------------------

---A stack as the engine hands it to a mod. `material` is the material's number for this
---session: `game.block_of(material)` gives its id, `game.get_block_id(id)` the number back.
---There is no `slot` key (only a container's stacks carry one).
---@class Orrvik.Stack
---@field material integer
---@field units integer cells; 27 make a block
---@field blocks integer units // 27
---@field nodes integer units % 27
---@field count integer
---@field shape? integer
---@field cells? integer[] the 27 cell materials of a mixed stack
---@field detail? string

---A container's stack: a stack with the slot it sits in.
---@class Orrvik.ContainerStack: Orrvik.Stack
---@field slot integer counted from 1

---The player's held tool, or nil.
---@param player string the player's id (64 hex digits)
---@return string|nil
function game.get_tool(player) end

---Gives the player a tool (a registered tool id), or takes it away with nil.
---@param player string
---@param tool string|nil
---@return boolean
function game.set_tool(player, tool) end

---The stacks of one of the player's inventory views ("player:main" when none is named):
---one entry per kind of stack, its slots' amounts added up.
---@param player string
---@param view? string
---@return Orrvik.Stack[]
function game.inventory(player, view) end

---Gives a stack (into `view`, by default "player:main"; into `slot` only, whole or not at
---all, when given); answers whether all of it fit and the units left over that did not.
---@param player string
---@param stack {material: string|integer, count?: integer, units?: integer, shape?: integer, cells?: integer[], detail?: string, view?: string, slot?: integer}
---@return boolean all_fit
---@return integer left_over
function game.give(player, stack) end

---The stack in the player's hand, or nil.
---@param player string
---@return Orrvik.Stack|nil
function game.held(player) end

---The stack in one slot (counted from 1) of a view, or nil.
---@param player string
---@param view string such as "player:main"
---@param slot integer
---@return Orrvik.Stack|nil
function game.slot(player, view, slot) end

---Takes units of a material from the player (from `view`, by default "player:main"; from
---`slot` only, when given); answers how many were taken.
---@param player string
---@param stack {material: string|integer, count?: integer, units?: integer, shape?: integer, detail?: string, view?: string, slot?: integer}
---@return integer
function game.take(player, stack) end

---Sends a burst of particles to the players within `radius` (32) of `pos`; answers how many
---were told. `count` 0..256 (8); `size` (0.1), `lifetime` seconds (1), `velocity`, `spread`,
---`area` (half extents), `gravity`, `collide` (true) and `texture` (a content hash) shape it.
---@param burst {pos: {x: number, y: number, z: number, domain?: string}, count?: integer, radius?: number, player?: string, colour?: {r?: number, g?: number, b?: number, a?: number}, size?: number, lifetime?: number, velocity?: {x?: number, y?: number, z?: number}, spread?: number, area?: {x?: number, y?: number, z?: number}, gravity?: number, collide?: boolean, texture?: string}
---@return integer players told
function game.emit_particles(burst) end

---Hangs a row of `count` (1) copies of a picture over an entity for `seconds` (2), for the
---players within `radius` (32); answers how many were told.
---@param entity integer
---@param spec {picture: string, count?: integer, seconds?: number, size?: number, radius?: number, player?: string, colour?: {r?: number, g?: number, b?: number, a?: number}}
---@return integer players told
function game.show_over(entity, spec) end

---Binds a registered sound to a cue (this mod's, another mod's, or an "engine:" cue).
---Only while registration is open; binding a cue again adds a binding, and the last wins.
---@param cue string a bare name is this mod's own
---@param sound string a bare name is this mod's own
function game.bind_sound(cue, sound) end

---Raises one of the mods' cues: plays the sound bound to it last. An unbound cue answers 0.
---@param spec {cue: string, pos: {x: number, y: number, z: number}, radius?: number, gain?: number, entity?: integer, player?: string}
---@return integer players told
function game.cue(spec) end

---Plays a sound once for the players within `radius` (16) of `pos`; gain 0..8 (1).
---@param spec {sound: string, pos: {x: number, y: number, z: number}, radius?: number, gain?: number, entity?: integer, player?: string}
---@return integer players told
function game.play_sound(spec) end

---Starts a looping sound under an id of this mod; `everywhere` ignores the distance.
---@param spec {id: string, sound: string, everywhere?: boolean, pos?: {x: number, y: number, z: number}, radius?: number, gain?: number, player?: string, fade_ticks?: integer}
---@return integer players told
function game.play_loop(spec) end

---Stops a loop of this mod, fading over at most 1200 ticks.
---@param loop string|{id: string, fade_ticks?: integer, player?: string}
---@return integer players told
function game.stop_loop(loop) end

---The time of day: 0 at midnight, 0.5 at noon, below 1; 0 in a world without a day.
---@return number
function game.time_of_day() end

---Sets the time of day (its fraction: 1.25 is a quarter of the day); false without a day.
---@param time number
---@return boolean
function game.set_time_of_day(time) end

---Shows a dialog (a widget tree) to a player under a form id of the mod.
---@param spec {player: string, form: string, tree: table, compact?: boolean}
---@return boolean
function game.show_dialog(spec) end

---Replaces the widget tree of a dialog the player has open.
---@param spec {player: string, form: string, tree: table, compact?: boolean}
---@return boolean
function game.update_dialog(spec) end

---Closes one of the mod's dialogs.
---@param spec {player: string, form: string}
---@return boolean
function game.close_dialog(spec) end

---Sets the hover lines shown for materials, or clears them with nil.
---@param player string
---@param lines? table<string, string[]>
---@return boolean
function game.set_hover(player, lines) end

---Replaces this mod's HUD values for a player (at most 32; names up to 32 bytes, texts up to
---64 bytes, finite numbers); the mod's HUD script reads them. False when not connected.
---@param player string
---@param values table<string, number|string|boolean>
---@return boolean
function game.set_hud(player, values) end

---Whether the player is on the server's operator list, connected or not.
---@param player string
---@return boolean
function game.is_operator(player) end

---Sends one chat line (at most 512 bytes) to a connected player; false otherwise.
---@param player string
---@param text string
---@return boolean
function game.chat_to(player, text) end

---Sets (or with nil clears) the player's standing sky modifier; false when not online.
---Numbers are clamped; only `light_floor` outside 0..1 is refused.
---@param player string
---@param modifier? {sky?: number[]|{r?: number, g?: number, b?: number}, grade?: {saturation?: number}, saturation?: number, intensity?: number, sky_mix?: number, fog_distance?: number, stars?: number, light_floor?: number, ease_ticks?: integer}
---@return boolean
function game.set_sky_modifier(player, modifier) end

---Flashes the sky for the players within `radius` (256) of `pos`; answers how many.
---@param spec {pos: {x: number, y: number, z: number, domain?: string}, colour?: number[]|{r?: number, g?: number, b?: number}, intensity?: number, attack_ticks?: integer, decay_ticks?: integer, radius?: number, player?: string}
---@return integer players told
function game.flash(spec) end

---Sets (or with nil clears) the rain or snow that falls around the player's camera: the
---burst fields of emit_particles, then `rate` (particles a second), `above` and `ease_ticks`.
---@param player string
---@param precipitation? table
---@return boolean
function game.set_precipitation(player, precipitation) end

---Sets the cloud amounts over a player and, with `map`, a grid of them over the world
---(each list size x size shares 0..1, row by row along z); nil clears both.
---@param player string
---@param spec? {cover?: number, darkness?: number, base?: number, ease_ticks?: integer, stratocumulus?: number, altocumulus?: number, cumulonimbus?: number, map?: {origin: {x: number, z: number}, cell: number, size: integer, cover: number[], darkness: number[], stratocumulus?: number[], altocumulus?: number[], cumulonimbus?: number[]}}
---@return boolean
function game.set_clouds(player, spec) end

---Strikes a bolt from `from` to `to` (one domain) for the players within `radius` (256) of
---`from`; equal seeds draw equal bolts. Answers how many players were told.
---@param spec {from: {x: number, y: number, z: number, domain?: string}, to: {x: number, y: number, z: number, domain?: string}, colour?: number[]|{r?: number, g?: number, b?: number}, seed?: integer, width?: number, branches?: integer, ticks?: integer, radius?: number, player?: string}
---@return integer players told
function game.lightning(spec) end

---Sets (or with nil fades out) the player's rainbow.
---@param player string
---@param rainbow? {intensity: number, ease_ticks?: number}
---@return boolean
function game.set_rainbow(player, rainbow) end

-- ---------------------------------------------------------------------------------------
-- Reading the running world: blocks, light, surfaces, sight, routes and steering. These
-- work from on_tick, an entity's on_step and the player hooks; while no world is there
-- (loading, on_generate) they answer nil, darkness, or nil and "no world". Nothing here
-- loads a chunk: a place that is not loaded reads as nil (or as blocked for sight).
-- ---------------------------------------------------------------------------------------

---@class Orrvik.BlockPos
---@field x integer
---@field y integer
---@field z integer
---@field domain? string "overworld" when absent or empty

---@class Orrvik.Point
---@field x number blocks
---@field y number
---@field z number
---@field domain? string read only from the first point of a call

-- Material lookups need no world: they work from the first line of init.lua (seeing what is
-- registered so far) and in generation callbacks.

---The material id registered under exactly `id` (a block's or an item's); raises
---"no block registered with id `...`" for an id nothing registered. No namespace is added.
---@param id string
---@return integer material
function game.get_block_id(id) end

---The block or item id of a material id, or nil (air and unregistered numbers).
---@param material integer 0..65535
---@return string|nil
function game.block_of(material) end

---The hardness a block was registered with (0.75 when none; 32-bit precision), or nil for a
---material nothing registered.
---@param material integer
---@return number|nil
function game.hardness(material) end

---A fresh list of the block's tags (empty when it has none), or nil for a material nothing
---registered.
---@param material integer
---@return string[]|nil
function game.tags(material) end

---The ids of every block carrying `tag` (compared byte for byte), in registration order;
---items never appear. Call it once, after every mod has registered, and keep the list.
---@param tag string
---@return string[]
function game.tagged(tag) end

---What a block holds: `material` and `occupancy` (27-bit cell mask), or for a block of
---several materials `cells` (27 materials, cell i at i + 1) and `occupancy`; nil when the
---place is not loaded.
---@param position Orrvik.BlockPos
---@return {material?: integer, occupancy: integer, cells?: integer[]}|nil
function game.get_block(position) end

---Queues a write of a registered block (its full id, no namespace is added) for the next
---tick: the whole block, or with `occupancy` (a 27-bit cell mask, not 0) only those cells,
---air in the others; with `options.merge` the other cells keep what they hold. True means
---queued, not landed: read the block on a later tick. False without a world, for an
---unregistered name, when the queue is full or the shape is refused.
---@param position Orrvik.BlockPos
---@param block string
---@param occupancy? integer
---@param options? {merge?: boolean}
---@return boolean
function game.set_block(position, block, occupancy, options) end

---The light stored at a block, each channel 0..15 (`sun` is full daylight, not the time
---of day). Unloaded places are dark.
---@param position Orrvik.BlockPos
---@return {sun: integer, r: integer, g: integer, b: integer}
function game.get_light(position) end

---The fluid in a block: `volume` (cells, 0..27), `empty`, and `fluid` (its id) when not
---empty. Unloaded places and no world read as empty.
---@param position Orrvik.BlockPos
---@return {volume: integer, empty: boolean, fluid?: integer}
function game.get_fluid(position) end

---Writes fluid into a block (a write, not a pour: nothing is conserved). `fluid` is the
---registered name exactly, namespace included; `volume` is cells (default and most 27; 0
---clears the block). Answers whether the block's fluid changed; false without a world.
---@param position Orrvik.BlockPos
---@param spec {fluid?: string, volume?: integer}
---@return boolean
function game.set_fluid(position, spec) end

---The id fluid words carry for a fluid name (a name without ":" is this mod's own), or nil
---for a name nobody registered and before the world's fluids are known.
---@param name string
---@return integer|nil
function game.fluid_id(name) end

---The first surface from `from` down (at most `depth` blocks, default 64, never more than
---256): a solid block, or fluid with `fluid` (its id) and `volume` (cells) and material 0.
---@param spec {x: integer, z: integer, from: integer, depth?: integer, skip_passable?: boolean, skip_fluid?: boolean, domain?: string}
---@return {y: integer, material: integer, occupancy: integer, fluid?: integer, volume?: integer}|nil
function game.surface_at(spec) end

---What the player's crosshair is on within reach: a cell (`x`, `y`, `z` in cells, `domain`,
---`material`, `face`) or an entity (`domain`, `entity`, `owner` when it has one).
---@param player string the player's id (64 hex digits)
---@return table|nil
function game.looking_at(player) end

---The player's unit look direction and domain.
---@param player string
---@return {x: number, y: number, z: number, domain: string}|nil
function game.look_direction(player) end

---The 2,048 stars of the world's seed (ids 16 to 2063, positions in blocks of the universe,
---`magnitude` and `warmth` 0..1); nil while the mod loads. A fresh list each call: keep it.
---@return {id: integer, x: integer, y: integer, z: integer, magnitude: number, warmth: number}[]|nil
function game.stars() end

---Where the overworld sits among the stars (never the origin); nil while the mod loads.
---@return {x: integer, y: integer, z: integer}|nil
function game.world_position() end

---The star nearest the player's gaze, the sky turned by the time of day, seen from the
---player's domain's place (the world's when it has none); `alignment` is the cosine of the
---angle off centre. Nil when the player is not connected. The threshold is yours.
---@param player string
---@return {id: integer, alignment: number}|nil
function game.star_in_view(player) end

---The yaw (radians, -pi..pi, 0 toward +z, pi/2 toward +x) of a direction across the
---ground, the same bits on every machine; 0 for no length or a NaN. Write it into `yaw`.
---@param dx number
---@param dz number
---@return number
function game.heading(dx, dz) end

---Whether nothing but air lies on the line between two points at most 64 blocks apart;
---nil when there is no world to look through.
---@param from Orrvik.Point
---@param to Orrvik.Point
---@return boolean|nil
function game.line_of_sight(from, to) end

---A walkable route of waypoints (block centres at floor height), start first; or nil and
---"unreachable", "budget" or "no world". The search runs in `from`'s domain.
---@param from Orrvik.Point
---@param to Orrvik.Point
---@param options? {budget?: integer, height?: integer, step_up?: integer, max_drop?: integer}
---@return {x: number, y: number, z: number}[]|nil, string?
function game.find_path(from, to, options) end

---Sets the entity's drive for this tick toward `target` (jumping where the ground rises):
---true while going, false once arrived, nil when it cannot steer. Call it every tick.
---@param id integer
---@param target Orrvik.Point
---@param gait? "walk"|"sprint"|"sneak"
---@return boolean|nil
function game.steer_entity(id, target, gait) end

-- ---------------------------------------------------------------------------------------
-- Entities and players
-- ---------------------------------------------------------------------------------------

---Puts an entity into "overworld" with this mod as its source and answers its id (nil
---without a world). Without `collider` it is a marker the physics leaves alone; `speed`
---is 0..16; `nametag_player` (64 hex digits) shows that player's name instead of `nametag`.
---@param spec {pos: Orrvik.Point, model?: string, item?: table, health?: integer, speed?: number, nametag?: string, nametag_player?: string, collider?: {width: number, height: number}}
---@return integer|nil
function game.spawn_entity(spec) end

---Removes an entity; true when it was there.
---@param id integer
---@return boolean
function game.despawn_entity(id) end

---A copy of an entity: `pos` (blocks), `yaw`, `pitch`, `facing`, `velocity` (cells per
---tick), `on_ground`, `submerged`, `fell`, `source`, `anim`, `tint` {r, g, b} and, when
---set, `model`, `item`, `owner`, `nametag` or `nametag_player`, `health` and `max_health`.
---@param id integer
---@return table|nil
function game.entity(id) end

---Changes the fields given: `pos`, `velocity`, `yaw`, `pitch`, `health`, `speed` (0..16),
---`tint` ({r, g, b} in 0..1, or false; with `tint_ticks` a timed flash), `anim` and `drive`
---({walk = {x, z}, gait = "walk"|"sprint"|"sneak", jump}). True when something changed.
---@param id integer
---@param spec table
---@return boolean
function game.set_entity(id, spec) end

---Ids of the entities within `radius` blocks of a point, nearest first, in every domain;
---of one source (a mod id) only when `source` is given.
---@param position Orrvik.Point
---@param radius number
---@param source? string
---@return integer[]
function game.entities_in_radius(position, radius, source) end

---The id of the entity that mirrors a connected player's body, or nil.
---@param player string the player's id (64 hex digits)
---@return integer|nil
function game.player_entity(player) end

---Puts a player's body at a position (blocks) at once; false when not connected or outside
---the world.
---@param player string
---@param position {x: number, y: number, z: number}
---@return boolean
function game.move_player(player, position) end

---Queues a hotbar selection (0-based) for the player's client; true means queued.
---@param player string
---@param slot integer
---@return boolean
function game.select_slot(player, slot) end

---Sets a player's abilities (nil: all defaults): `fly`, `operator_fly`, `speed`, `sprint`,
---`wind_sky`, `gravity` (0..4). Fields left out take their defaults. False when not connected.
---@param player string
---@param abilities? {fly?: boolean, operator_fly?: boolean, speed?: number, sprint?: boolean, wind_sky?: boolean, gravity?: number}
---@return boolean
function game.set_player_abilities(player, abilities) end

---Adds an impulse (cells per tick) to a player's body, or to its mount.
---@param player string
---@param impulse {x: number, y: number, z: number}
---@return boolean
function game.push_player(player, impulse) end

---Seats a player on an entity with a collider: true, or nil and "not connected", "no such
---entity", "a player", "no collider", "another domain", "already riding" or "ridden".
---@param player string
---@param entity integer
---@param options? {seat?: {x?: number, y?: number, z?: number}, sneak_dismounts?: boolean}
---@return true|nil, string?
function game.mount(player, entity, options) end

---Takes a player off their mount; true when they were riding.
---@param player string
---@return boolean
function game.dismount(player) end

---The entity a player rides, or nil.
---@param player string
---@return integer|nil
function game.mounted(player) end

---Queues a move of an entity (a player's body too) into a domain at a position (blocks);
---true means queued: it arrives in the tick, after the mods' tick hooks.
---@param id integer
---@param domain string
---@param position {x: number, y: number, z: number}
---@return boolean
function game.transfer_entity(id, domain, position) end

---Creates (or finds) the instance "template/key" of an instanced template and answers its
---id, or nil. `position` (blocks of the universe) and `sky` apply only when it is new.
---@param template string
---@param key string ASCII letters, digits and `_`, at most 64 bytes
---@param options? {position?: {x: number, y: number, z: number}, sky?: Orrvik.DomainSky}
---@return string|nil
function game.create_domain(template, key, options) end

---Queues an instance's removal; true for a created instance. One that still holds an
---entity or a player is kept.
---@param id string
---@return boolean
function game.destroy_domain(id) end

---Gives a live domain a sky of its own, or (nil) gives back its registered one.
---@param id string
---@param sky? Orrvik.DomainSky
---@return boolean
function game.set_domain_sky(id, sky) end

-- ---------------------------------------------------------------------------------------
-- Cross-mod exports
-- ---------------------------------------------------------------------------------------

---Publishes a table of the mod's values and functions for the mods that depend on it.
---@param values table
function game.export(values) end

---A read-only view of what another mod exported (a required or optional dependency), or
---nil. Its functions run as their owner.
---@param mod_id string
---@return table|nil
function game.exports(mod_id) end

-- ---------------------------------------------------------------------------------------
-- Mod state saved with the world: storage, plans and named containers. Without a world
-- (while the mod loads, in on_generate) reads answer nil or nothing and writes are dropped.
-- ---------------------------------------------------------------------------------------

---@class Orrvik.PlanSummary
---@field size {x: integer, y: integer, z: integer} the box in blocks
---@field blocks integer entries: one per filled block and material in it (air is not kept)
---@field materials table<string, integer> units (27 a whole block) per material id

---This mod's own key/value store, saved with the world. Its quota: 4,194,304 bytes
---(each key's bytes plus its value's stored bytes: a string's bytes and 2 to 6 more, 9 for
---a number, 2 for a boolean) and 16,384 keys.
game.storage = {}

---The value stored under `key`, or nil. Numbers come back as floats (3 becomes 3.0).
---@param key string
---@return string|number|boolean|nil
function game.storage.get(key) end

---Stores a string, number or boolean under `key`; nil removes the key. A table or
---function raises an error. A set that would grow the store past its quota raises
---"storage.set: refused: ..." and stores nothing; replacing counts only the difference,
---removing frees. Costs instructions by the bytes it copies.
---@param key string
---@param value string|number|boolean|nil
function game.storage.set(key, value) end

---This mod's keys that begin with `prefix` (all when nil or ""), in ascending order.
---@param prefix? string
---@return string[]
function game.storage.keys(prefix) end

---This mod's named copies of boxes of the world.
game.plans = {}

---Copies the box between two corners (each side at most 64 blocks; the domain is `from`'s)
---and stores it under `name`, replacing one of that name. Answers the summary, or nil and
---"too big", "too many blocks", "refused", "no world", "not loaded" or "not saved".
---@param name string
---@param from Orrvik.BlockPos
---@param to Orrvik.BlockPos
---@return Orrvik.PlanSummary|nil, string|nil
function game.plans.capture(name, from, to) end

---Queues the plan to be built with its lowest corner at `at`, over the next ticks (256
---cells a tick for all stamps). False for an unknown name, no world, or eight stamps waiting.
---@param name string
---@param at Orrvik.BlockPos
---@return boolean
function game.plans.stamp(name, at) end

---The summary of a stored plan, or nil.
---@param name string
---@return Orrvik.PlanSummary|nil
function game.plans.info(name) end

---This mod's plan names.
---@return string[]
function game.plans.list() end

---Deletes a stored plan; answers whether there was one.
---@param name string
---@return boolean
function game.plans.forget(name) end

---Makes a container of 1 to 256 empty slots under a world-wide name; false when the name
---exists (it keeps its size).
---@param name string
---@param slots integer
---@return boolean
function game.make_container(name, slots) end

---Opens the container for one player, who is shown its slots; false when another holds it.
---@param name string
---@param player string the player's id (64 hex digits)
---@return boolean
function game.open_container(name, player) end

---Takes the container back from the player who holds it open.
---@param name string
---@param player string
---@return boolean
function game.close_container(name, player) end

---The occupied slots' stacks, each with its `slot` (from 1), also while it is open.
---@param name string
---@return Orrvik.ContainerStack[]
function game.container(name) end

---Removes a container nobody holds open and answers its stacks (empty when held).
---@param name string
---@return Orrvik.Stack[]
function game.break_container(name) end

---The player holding the container open, or nil.
---@param name string
---@return string|nil
function game.container_holder(name) end

---Container names beginning with `prefix` ("" for all), in byte order.
---@param prefix string
---@return string[]
function game.containers(prefix) end

---Puts what fits of a stack in (into `slot` only, when given); answers the units that went in.
---@param name string
---@param stack {material: string|integer, count?: integer, units?: integer, shape?: integer, detail?: string, slot?: integer}
---@return integer
function game.container_give(name, stack) end

---Takes up to `units` units of exactly that stack (material, shape, cells, detail), from
---`slot` only when given; answers the units taken.
---@param name string
---@param stack {material: string|integer, count?: integer, units?: integer, shape?: integer, detail?: string, slot?: integer}
---@return integer
function game.container_take(name, stack) end

-- ---------------------------------------------------------------------------------------
-- HUD scripts: the file a mod names with `register_hud_script` runs on every client in a
-- VM of its own, with the `hud` table below and no `game`. Its body runs once; the draw
-- function it registers runs every frame, each run under 200,000 instructions. Positions
-- are offsets from an anchor in units of a virtual screen 1080 units high, pointing inward
-- (from a right anchor x counts leftward, from a bottom anchor y upward), and give the
-- top-left corner of what is drawn; colours are lists {r, g, b, a} of 0..255.
-- ---------------------------------------------------------------------------------------

---@alias Orrvik.Anchor "top_left"|"top"|"top_right"|"left"|"centre"|"center"|"right"|"bottom_left"|"bottom"|"bottom_right"

---What a draw function is handed each frame.
---@class Orrvik.HudState
---@field values table<string, number|string|boolean> what this mod's server code last sent with game.set_hud; numbers arrive as floats (17 reads as 17.0)
---@field x number the player's position, blocks
---@field y number
---@field z number
---@field yaw number
---@field pitch number
---@field time_of_day number
---@field selected integer the selected slot, from 1
---@field slots integer the number of slots
---@field carried table<integer, Orrvik.Stack> the stacks by slot number; empty slots absent
---@field offhand? Orrvik.Stack
---@field looking_at? {x: integer, y: integer, z: integer, material: integer, name: string}
---@field dig? number 0..1, only while digging
---@field tool? {id: string, name: string, brush: string}

---The HUD script's drawing table.
hud = {}

---Registers the draw function, called every frame with the state; a later call replaces it.
---@param draw fun(state: Orrvik.HudState)
function hud.on_draw(draw) end

---Draws a line of text (at most 512 bytes); `size` 24 and white by default.
---@param spec {text: string, anchor?: Orrvik.Anchor, x?: number, y?: number, size?: number, colour?: number[]}
function hud.text(spec) end

---Draws a box; translucent black by default.
---@param spec {anchor?: Orrvik.Anchor, x?: number, y?: number, w?: number, h?: number, colour?: number[]}
function hud.rect(spec) end

---Draws a bar filled `fill` (0..1) in `colour` over `background`.
---@param spec {fill: number, anchor?: Orrvik.Anchor, x?: number, y?: number, w?: number, h?: number, colour?: number[], background?: number[]}
function hud.bar(spec) end

---Draws a material's icon (by its number), cut to `shape` or made of 27 `cells`; `size` 48.
---@param spec {material: integer, shape?: integer, cells?: integer[], anchor?: Orrvik.Anchor, x?: number, y?: number, size?: number}
function hud.icon(spec) end

---Draws a picture of a mod's file, named by its content hash (game.content_hash, 64 hex digits).
---@param spec {hash: string, anchor?: Orrvik.Anchor, x?: number, y?: number, w?: number, h?: number}
function hud.image(spec) end

---Hides one of the engine's HUD elements for this frame: "crosshair".
---@param element "crosshair"
function hud.hide_builtin(element) end

---The height of the virtual screen: 1080.
---@return integer
function hud.screen() end

---Writes a line to the client's log (10 a second at most).
---@param text string
function hud.log(text) end
