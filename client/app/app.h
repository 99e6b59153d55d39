// The in-world session: the state of one joined world on the client. The client shell
// creates it when a connection is open (`App::with_bindings`), calls its per-frame
// operations on the main thread, and ends it with `App::leave` (back to the front menu,
// keeping the renderer, the bindings and the settings) or `App::shutdown`.
//
// Nothing here is shared with another thread except through the connection's channels
// and the mixer's own audio thread; no lock guards any field.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "client/app/atlas.h"
#include "client/app/holders.h"
#include "client/app/targeting.h"
#include "client/audio/mixer.h"
#include "client/camera/camera.h"
#include "client/config/config.h"
#include "client/dialog/dialog.h"
#include "client/dialog/dialog_host.h"
#include "client/entities/entities.h"
#include "client/input/actions.h"
#include "client/input/bindings.h"
#include "client/looks/chat.h"
#include "client/looks/fonts.h"
#include "client/looks/pictures.h"
#include "client/looks/theme.h"
#include "client/mesher/sight.h"
#include "client/particles/particles.h"
#include "client/predict/predictor.h"
#include "client/render/renderer.h"
#include "client/sky/sky.h"
#include "client/sky/weather.h"
#include "client/world/chunk_store.h"
#include "client/world/mesh_budget.h"
#include "core/base/repeats.h"
#include "core/hud/state.h"
#include "core/proto/records.h"
#include "core/world/atmosphere.h"

namespace client::net {
class Connection;
struct Event;
}  // namespace client::net
namespace client::render {
class Renderer;
}
namespace client::world {
class ChunkLight;
}
namespace orrvik_core::script::hud_vm {
class HudVm;
struct Limits;
}  // namespace orrvik_core::script::hud_vm

namespace client::app {

using HudVm = orrvik_core::script::hud_vm::HudVm;

/// Most notices the player sees at once; a newer one pushes the oldest out.
inline constexpr std::size_t kMaxNotices = 5;
/// How long a notice stays on screen: long enough to read twice; the log keeps it.
inline constexpr std::chrono::seconds kNoticeLife{15};
/// Most bytes of a warning's detail logged: a server's script text bounded as mods' lines are.
inline constexpr std::size_t kMaxWarnDetail = 4096;
using dialog::kMaxOpenDialogs;
/// Most mods whose HUD values are held: values for a further mod are dropped (the whole map
/// is copied to the HUD scripts every frame).
inline constexpr std::size_t kMaxHudValueMods = 64;
/// Most container views held: a player has a handful open; a view under a further name is
/// dropped (each may carry 1,024 slots).
inline constexpr std::size_t kMaxViews = 64;
/// Most badges shown at once: a server badges the entities near a player, each for at most
/// 30 s; a badge over a further entity is dropped.
inline constexpr std::size_t kMaxBadges = 1024;

/// Work units of network events applied in one frame (`App::pump_network`): a plain event
/// costs one, so a flood of small events takes several frames instead of stalling one.
inline constexpr std::size_t kPumpWorkUnits = 1024;
/// The cost of an event whose application takes milliseconds (a star field rebuilt, an
/// atlas, a theme): at most four go in a frame; a font costs a quarter of it.
inline constexpr std::size_t kHeavyEventUnits = 256;

/// The player's abilities, as the server last gave them.
struct Abilities {
  float speed = 1;
  float gravity = 1;
  bool fly = false;
  bool operator_fly = true;
  bool sprint = true;
  bool wind_sky = true;
};

/// Near and far clip distances, in blocks.
struct Clip {
  float near = 0.05f;
  float far = 1000.0f;
};

/// What creation takes from outside, so that tests can stand in for it.
struct Seams {
  using Clock = std::chrono::steady_clock;
  /// The session's clock; session time is measured on it.
  std::function<Clock::time_point()> now = &Clock::now;
  /// Sets up the HUD script VM, or gives the reason it cannot; empty: `HudVm::new_`.
  std::function<std::expected<std::unique_ptr<HudVm>, std::string>(
      const orrvik_core::script::hud_vm::Limits&)>
      hud_vm;
};

/// The time from `from` to `to` on the session's clock; zero when it reads earlier.
inline Seams::Clock::duration time_between(Seams::Clock::time_point from,
                                           Seams::Clock::time_point to) {
  return to > from ? to - from : Seams::Clock::duration::zero();
}

/// What leaving hands back to the client shell.
struct Left {
  std::unique_ptr<render::Renderer> renderer;
  input::Bindings bindings;
  config::Config config;
};

class App {
 public:
  /// A new session on `connection`: the renderer prepared from the settings, the mixer
  /// opened at their volumes, the engine's actions, the HUD VM (when it can be set up; a
  /// warning otherwise), every other field at its start value.
  static App with_bindings(config::Config config, net::Connection connection,
                           std::unique_ptr<render::Renderer> renderer, input::Bindings bindings);
  /// `with_bindings` with the clock and the HUD VM's set-up given.
  static App with_seams(config::Config config, net::Connection connection,
                        std::unique_ptr<render::Renderer> renderer, input::Bindings bindings,
                        Seams seams);

  App(App&&) noexcept;
  App& operator=(App&&) noexcept;
  App(const App&) = delete;
  App& operator=(const App&) = delete;
  ~App();

  /// Logs `text` as a warning and shows it to the player; the oldest of more than five
  /// notices goes.
  void warn(std::string text);
  /// The same, the log line also carrying `detail` (a script's own error text with its
  /// file and line, which the player's notice leaves out), cut to 4 KiB and escaped.
  void warn(std::string text, std::string_view detail);
  /// Takes the notices raised more than `kNoticeLife` ago off the screen.
  void expire_notices();
  /// Ends the session: the connection shut down (a goodbye sent first), the renderer's
  /// chunks and server models and the server's pictures and fonts cleared. Hands back the
  /// renderer, the bindings and the settings copy as changed in the session.
  Left leave() &&;
  /// Ends the session and drops everything, the renderer and the settings included.
  void shutdown() &&;

  /// Takes a material table and its decoded textures (the network's atlas event): every
  /// per-material table rebuilt from `materials` alone, a new atlas handed to the renderer
  /// with the tints, the model icons forgotten and every held chunk marked for remeshing.
  void adopt_atlas(std::span<const orrvik_core::proto::MaterialDef> materials,
                   const std::map<std::uint16_t, texture::Image>& tiles);

  /// The time since the session was created (zero when the clock reads earlier).
  Duration session_time() const;
  /// The session's clock now.
  Seams::Clock::time_point now() const { return now_(); }

  // Targeting (client/app/targeting.h), over the predicted body, the camera, the chunks,
  // the tools and the whole materials.
  /// The local cell the view ray meets within reach, and the face it enters through.
  std::optional<Hit> looking_at() const;
  /// True when a target at world cell `cell` stands for its whole block.
  bool locks_onto(const orrvik_core::SubNodePos& cell) const;
  /// True when any cell of world cell `cell`'s block holds a material (false without a body).
  bool block_has_material(const orrvik_core::SubNodePos& cell) const;
  /// The world cell a held dig aims at: the dig target while the view still crosses its
  /// block, else the looked-at cell.
  std::optional<orrvik_core::SubNodePos> held_dig_target() const;
  /// The world cells outlined as the selection; empty without a target.
  std::vector<orrvik_core::SubNodePos> selection() const;

  // Network events: `pump_network` and the rules it applies (network.cpp, tables.cpp).
  /// Applies the queued network events, one at a time in arrival order, until the queue is
  /// empty or `kPumpWorkUnits` were spent (true; the rest wait, in order, for the next
  /// call), or the connection's closing event was applied (false; the events behind it
  /// stay queued). The sound events are set aside in `deferred_events`.
  bool pump_network();
  /// The view radii the server granted, kept in range; logs a cap below the asked radius.
  void accept_view_distance(std::uint8_t horizontal, std::uint8_t vertical);
  /// Empties the world copy, the entities, the particles and the bolts for domain `name`.
  void enter_domain(std::string name);
  /// One chat line: logged, then shown.
  void say(std::string text);
  /// A server's action table: the mod actions replaced, the shared defaults logged.
  void adopt_actions(std::span<const orrvik_core::proto::ActionDef> definitions);
  /// Logs one warning per pair of actions that share a default input.
  void log_shared_defaults() const;
  /// A server's cue bindings, the last binding of a cue winning.
  void adopt_bindings(std::span<const orrvik_core::proto::SoundBinding> bindings);
  /// Selects hotbar slot `slot` and tells the server; a slot past the wire's u16 range
  /// changes nothing.
  void hold(std::size_t slot);
  /// Reconciles the predicted body with the server's state of the player.
  void reconcile(const orrvik_core::proto::server_message::PlayerState& state);

  // Interface: model icons, fonts, theme and mod dialogs (interface.cpp).
  /// The shared icon map, after giving the modelled materials whose model and texture are
  /// both here their model's icon: each model's icon built once (its skin uploaded to `ui`
  /// once, or the icon baked into a picture when too detailed to paint as a mesh), and at
  /// most about one detailed model's worth built in a pass of `ui`.
  std::shared_ptr<const IconMap> model_icons(gui::Toolkit& ui);
  /// Drops the icon of `model_id` and the icons of the materials drawn as it; the map is
  /// replaced only when one of them had an icon.
  void forget_model_icons(std::string_view model_id);
  /// Applies the theme to `ui`'s style and answers its art with textures.
  theme::ThemeArt wear_theme(gui::Toolkit& ui);
  /// Opens, replaces (a screen) or closes (none) the dialog `form`.
  void adopt_dialog(std::string form, std::optional<dialog::Screen> screen);
  /// Logs "a dialog opened" for the dialog opened last, once the frame has freed the cursor
  /// for it (what reads the log may then point at it).
  void tell_opened_dialog();
  /// The pictures of each open dialog that shows at least one that has arrived.
  std::map<std::string, pictures::Resolved> dialog_art(gui::Toolkit& ui);
  /// Queues dialog events, at most `dialog::kMaxRaised` waiting; the rest are dropped.
  void raise_dialog_events(std::vector<dialog::Raised> events);
  /// Raises a closed event for the dialog whose name sorts last; false when none is open.
  bool close_top_dialog();
  /// Sends the waiting events, dropping those of dialogs closed since (but closed events).
  void flush_dialog_events();

  // World sounds and footsteps (sounds.cpp).
  /// Moves the mixer's listener to the camera (every frame, so running loops follow it),
  /// then plays, starts and stops every deferred sound event in order and empties the list.
  void play_heard();
  /// Takes `table` as the server's sounds: the mixer then holds exactly the names of the
  /// table whose files are decoded, and files no name uses any more are let go.
  void adopt_sounds(std::vector<orrvik_core::proto::SoundDef> table);
  /// Stores the decoded file `hash` under every name of the table that uses it; a file the
  /// table no longer names (a decode that outlived its table) is dropped.
  void adopt_sound(const orrvik_core::proto::Bytes32& hash, audio::mixer::Frames frames,
                   std::uint32_t hertz);
  /// Fills the mixer with the table's names whose files are decoded, and nothing else.
  void refill_mixer();
  /// Plays the sound bound to cue `name` once, centred and unmuffled, on bus number `bus`
  /// (0 effects, 1 ambient, 2 music, 3 ui); answers its id, or nothing when the cue has no
  /// binding or the bus number is not one of the four.
  std::optional<std::string> play_cue(const std::string& name, std::uint8_t bus);
  /// Advances the stride by the body's horizontal walk on the ground and plays the step
  /// sound of the material underfoot every 2.2 cells; answers the id of a step played.
  std::optional<std::string> play_footsteps();
  /// The material of the top cell layer under the body's feet, for footsteps; nothing
  /// without a body, over a chunk not held, or over air.
  std::optional<std::uint16_t> material_under_feet() const;

  // Frame advance, camera and session controls (advance.cpp, controls.cpp).
  /// One frame of `dt` seconds with the player's `controls` (their `flying` is written):
  /// frame statistics, the sky and fog handed to the renderer, the camera turned, then
  /// free flight without a body, or with one the movement inputs made at 20 a second (at
  /// most 4 a frame, each predicted and sent), the scene and the selection; last the
  /// debug teleport the controls ask for. `measured` is the time the frame really took
  /// (`dt` may be capped below it); the frame rate and the per-second statistics are
  /// gathered from it, and from `dt` when it is not given.
  void advance(camera::Controls& controls, float dt, std::optional<float> measured = std::nullopt);
  /// Moves the world's origin home (true) or to the far edge at chunk (3125, 0, 3125)
  /// (false): the camera and the renderer's meshes shift together; a notice tells which.
  void teleport(bool home);
  /// Binds the action waiting for an input to `input`; false when none was waiting.
  bool capture(const input::Input& input);
  /// The id of the first action whose binding (or default) is `input`.
  std::optional<std::string> action_for(const input::Input& input) const;
  /// Sends a mod action's press or release; engine actions and unknown ids send nothing.
  void send_action(const std::string& id, bool pressed);
  /// Sends the chat box's line, trimmed, when it fits the protocol's 512 bytes (a notice
  /// otherwise), closing the box and clearing the line in every case.
  void send_chat();
  /// Chooses `value` for the mod setting `id` and tells the server.
  void set_mod_setting(const std::string& id, std::uint32_t value);
  /// Simple, classic, beautiful, simple: every held chunk is meshed again.
  void cycle_lighting_mode();
  /// Off, low, medium, high, off, with a notice naming the new quality.
  void cycle_shadow_quality();
  /// Winds the local time of day by `step` days, when the player may; the server's time
  /// no longer applies until resynchronised.
  void nudge_time(float step);
  bool mod_settings_changed = false;  // chosen mod settings to store with the world

  // Digging, punching, placing and the scene (dig.cpp, scene.cpp).
  /// One frame of held digging: a punch at the targeted entity (at most every 400 ms), else
  /// a dig command at the held target; a 200 ms pause after a block breaks and the view moves
  /// on. Renews the arm swing every 250 ms.
  void dig();
  /// The entity the view ray meets first within reach and no farther than the looked-at
  /// cell; none without a body.
  std::optional<std::uint64_t> punch_target() const;
  /// Forgets the dig target and progress and tells the server to stop digging.
  void stop_digging();
  /// One press of the place input: places the held block against the looked-at face, or
  /// uses the held item (or the empty hand) on the looked-at cell.
  void place();
  /// Asks to swap the held stack with the off-hand.
  void swap_offhand();
  /// Tells the server which tool is held (none when `held_tool` is out of range).
  void send_held_tool();
  /// Puts the camera on the predicted body, `fraction` of a tick after its last step, and
  /// hands the renderer the frame's figures, lights, shadows, hands, props, particles,
  /// badges and lightning. Does nothing without a body.
  void follow_body(float fraction, float dt);
  /// The player's off-hand stack: slot 27 of the open view "player:main".
  std::optional<orrvik_core::proto::StackDef> offhand() const;
  /// The atlas rectangle of each of a cut stack's 27 cells; none unless given 27 ids.
  std::optional<std::array<std::array<float, 4>, 27>> cell_tiles(
      std::span<const std::uint16_t> cells) const;
  /// The boxes of the stacks a humanoid figure holds, right hand first.
  std::vector<render::PropBox> hand_props(
      const render::skinned::Figure& figure,
      const std::optional<orrvik_core::proto::StackDef>& main_hand,
      const std::optional<orrvik_core::proto::StackDef>& off_hand) const;
  /// The first-person description of a hand holding `stack` (or nothing) at `swing`.
  render::viewmodel::HandView place_hands(const std::optional<orrvik_core::proto::StackDef>& stack,
                                          float swing) const;
  std::optional<Duration> dig_paused_until;  // no new dig starts before this session time
  Duration last_punch{};                     // session time of the last punch sent
  std::optional<Duration> swing_started;     // session time the current arm swing began

  // Debug overlay, traces and HUD scripts (overlay.cpp, hud_scripts.cpp).
  /// Lines the frame log takes after its header; later frames write nothing.
  static constexpr std::uint64_t kMaxFrameLogLines = 60'000;
  /// Folds a frame of `dt` seconds into the current second's statistics (the worst frame
  /// with the last frame's timings) and rolls the second over once a second has gathered.
  void gather_second_stats(float dt);
  /// Opens the frame log at `path` (created or truncated) with its header line buffered,
  /// replacing an open one; true when open. A failure keeps the log that was open.
  bool log_frames_to(const std::string& path);
  /// Counts a presented frame (in the session's total and this second's count) and writes
  /// this frame's line to the frame log, if one is open and not full.
  void log_frame(const Timings& timings, bool presented);
  /// Opens the physics trace at `path` as `log_frames_to` opens the log, with no header.
  bool trace_physics_to(const std::string& path);
  /// The sixteen lines of the debug overlay.
  std::vector<std::string> hud() const;
  /// One block of every named material but air and unknown, in a row along +x from the
  /// block in front of the looked-at face; empty without a target.
  std::vector<std::pair<orrvik_core::BlockPos, std::uint16_t>> debug_material_row() const;
  /// The registered name of material `id`, or "#" and the id when the table lacks it.
  std::string material_name(std::uint16_t id) const;
  /// What the HUD scripts see this frame.
  orrvik_core::hud::state::State hud_state() const;
  /// Runs the HUD scripts on this frame's state once the player is placed, and warns the
  /// player of each script that failed.
  void run_hud_scripts();
  /// The pictures the HUD scripts' image commands of the last run draw (registered with
  /// `ui` on first use); those that have not arrived are left out. Empty without a VM.
  pictures::Resolved hud_art(gui::Toolkit& ui);

  // Session link.
  std::unique_ptr<net::Connection> connection;   // until leaving or shutting down
  std::string status_line = "connecting\u2026";  // names the server
  bool joined = false;                           // the server has placed the player
  std::vector<net::Event> deferred_events;       // sound events set aside for playing
  std::optional<std::string> entering;           // domain entered, until its first chunk
  std::optional<std::uint64_t> world_seed;
  std::map<std::string, std::string> mod_names;  // every installed mod's name, by id
  std::optional<std::string> lan_address;        // where others on the network reach this world

  // Settings and input.
  config::Config config;  // the session's own copy; changes flagged by settings_changed
  input::Actions actions;
  input::Bindings bindings;
  ModSettings mod_settings;
  std::optional<std::string> pending_capture;  // action whose next input is to be bound
  std::optional<float> scale_held;             // the pause menu's scale slider while dragged

  // Meshing and the horizon (remesh.cpp, horizon.cpp), every frame after the network.
  /// Meshes the chunks waiting in the store, nearest the camera first: every edited one
  /// whatever the time, then at most four others while 2 ms from the start have not passed.
  /// A chunk that runs out of time is parked in `mesh_job` and resumed by the next call.
  /// Each mesh goes to the renderer at its display position; answers how many went.
  std::size_t remesh();
  /// Runs `job` to its end, or, with `budget_start`, until 2 ms have passed since then
  /// (checked after each step), when it comes back parked. `light` is for the job's chunk.
  /// A finished job's scratch memory goes to `spare_scratch`.
  std::variant<Meshed, InFlight> drive(InFlight job, const world::ChunkLight& light,
                                       std::optional<Seams::Clock::time_point> budget_start);
  /// Rebuilds at most 16 stale horizon meshes within 0.5 ms, after looking again at the
  /// summaries parked past the fog when the fog grew or the camera changed chunk.
  void build_horizon();
  /// Whether the bounding sphere of the chunk at store position `pos` lies wholly outside
  /// the fog; false without fog radii.
  bool past_the_fog(orrvik_core::ChunkPos pos) const;
  /// Hands the mesh of store position `pos` to the renderer within `mesh_budget`: past it
  /// the meshes farthest from the player go first, and one farther than all that are held
  /// is not drawn (its old mesh goes).
  void show_mesh(orrvik_core::ChunkPos pos, const mesher::Mesh& mesh);
  /// Tells the player once that meshes were left undrawn for want of room.
  void tell_meshes_left_out();
  /// Takes the mesh of store position `pos` from the renderer and from `mesh_budget`.
  void hide_mesh(orrvik_core::ChunkPos pos);
  /// Once the player has moved to another chunk, marks the positions left undrawn for want
  /// of room to be meshed again: nearer now, they may take the room of farther ones.
  void revisit_left_out(orrvik_core::ChunkPos centre);

  // World copy.
  world::ChunkStore chunks;
  HorizonHold horizon;
  std::optional<InFlight> mesh_job;         // the one meshing job in flight
  world::MeshBudget mesh_budget;            // the bytes of the meshes the renderer holds
  orrvik_core::ChunkPos left_out_centre{};  // where `revisit_left_out` last looked
  // The memory of the last finished (or dropped) job's scratch, which the next job works
  // in: about 200 KB that need not be allocated and zeroed again for every chunk.
  mesher::Scratch spare_scratch;
  mesher::Sight sight;
  BlockModels block_models;
  std::map<std::uint16_t, std::string> material_names;
  std::size_t textured_materials = 0;
  std::map<std::uint16_t, std::string> step_sounds;   // by material, for footsteps
  texture::TileMap tile_map;                          // the tile of each material
  std::vector<orrvik_core::MaterialId> passable;      // sorted
  std::vector<orrvik_core::phys::Friction> friction;  // sorted by material

  // Player.
  std::optional<predict::Predictor> predictor;  // absent until the server places the player
  Abilities abilities;
  bool flying = false;
  bool fly_allowed = false;
  bool sky_wound = false;  // the player moved the local time of day
  std::vector<orrvik_core::proto::StackDef> inventory;
  std::vector<std::optional<orrvik_core::proto::StackDef>> hotbar;
  std::vector<orrvik_core::proto::ToolDef> tools;
  std::size_t held_tool = 0;
  std::optional<orrvik_core::SubNodePos> dig_target;  // cell the last dig command named
  std::optional<std::pair<orrvik_core::SubNodePos, float>> dig_progress;
  std::size_t selected_slot = 0;
  std::uint64_t server_tick = 0;  // the last input step the server applied
  std::uint64_t input_seq = 0;    // the last movement input made
  float input_clock = 0;          // seconds not yet turned into movement inputs
  camera::Controls last_controls;

  // Camera and view.
  camera::Position camera{.chunk = {0, 0, 0}, .offset = {8, 8, 8}};
  float yaw = 0;    // radians
  float pitch = 0;  // radians
  float fov = 0;    // radians, vertical
  Clip clip;
  std::array<std::int32_t, 3> rebase_offset{};  // chunks the world was moved by
  /// The fog radii (horizontal, vertical) in blocks, once `advance` has written them.
  std::optional<std::array<float, 2>> fog_radii;
  /// Where the renderer keeps store position `pos`: `pos` + the floating origin.
  orrvik_core::ChunkPos display_position(orrvik_core::ChunkPos pos) const {
    return world::offset_by(pos, {rebase_offset[0], rebase_offset[1], rebase_offset[2]});
  }
  /// The store position of display position `pos`: `pos` − the floating origin.
  orrvik_core::ChunkPos store_position(orrvik_core::ChunkPos pos) const {
    const auto back = [](std::int32_t a, std::int32_t b) {
      return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) -
                                       static_cast<std::uint32_t>(b));
    };
    return {back(pos.x, rebase_offset[0]), back(pos.y, rebase_offset[1]),
            back(pos.z, rebase_offset[2])};
  }
  std::uint8_t view_distance = 1;
  std::uint8_t vertical_view_distance = 1;
  sky::Sky sky;
  sky::Weather weather;  // neutral until the server's first weather
  float sky_light = 1;   // the sky light factor of the last frame's sky sample

  // Presentation.
  std::unique_ptr<render::Renderer> renderer;
  audio::mixer::Mixer mixer;
  std::vector<orrvik_core::proto::SoundDef> sounds;
  // The decoded sound files the table names, each shared by every name that uses it.
  std::map<orrvik_core::proto::Bytes32, std::pair<audio::mixer::Frames, std::uint32_t>> sound_files;
  pictures::Pictures pictures;
  IconArt icon_art;
  fonts::Fonts fonts;
  theme::Theme theme;
  std::unique_ptr<HudVm> hud_vm;  // none when it could not be set up
  chat::ChatLog chat;
  std::string chat_input;            // the chat line being typed
  bool chat_open = false;            // the chat line is shown and takes the keys
  bool chat_focus = false;           // the chat line takes the keyboard focus next frame (once)
  std::vector<std::string> notices;  // at most kMaxNotices, newest last
  std::vector<Duration> notice_times;  // the session time each of `notices` was raised
  std::map<std::string, dialog::Screen> screens;  // at most kMaxOpenDialogs
  std::map<std::string, ViewContents> views;      // at most kMaxViews
  std::vector<dialog::Raised> raised_events;
  /// The dialog the menu key last asked to close: while it stays open, the next press of the
  /// key opens the pause menu over it instead of asking again.
  std::optional<std::string> close_asked;
  dialog::Dialogs dialog_host;     // the open dialogs' widget state
  entities::Entities entities;     // at most entities::kMaxEntities
  std::size_t drawn_entities = 0;  // the entities the last scene drew: at most kMaxDrawnEntities
  std::map<std::uint64_t, LiveBadge> badges;      // at most kMaxBadges
  std::map<std::string, std::string> cue_sounds;  // cue name to sound id
  std::map<std::string, std::map<std::string, orrvik_core::hud::state::Value>>
      hud_values;  // at most kMaxHudValueMods mods
  // Server content refused at a cap, each logged the first time only.
  struct CapNotes {
    bool dialogs = false;
    bool hud_values = false;
    bool views = false;
    bool entities = false;
    bool chunks = false;
    bool far_chunks = false;
    bool meshes = false;
  } cap_notes;
  /// The dialog a server opened last, not yet told in the log, and the lines told so far
  /// (spaced out, so a server opening dialogs in a loop cannot flood the log).
  std::optional<std::string> untold_dialog;
  orrvik_core::log::Repeats opened_dialogs{std::chrono::seconds(10)};
  /// Dialogs refused for what all open ones would hold, told spaced out in the same way.
  orrvik_core::log::Repeats refused_dialogs{std::chrono::seconds(10)};
  std::map<std::uint16_t, std::string> hover_lines;
  std::uint16_t hud_reserve = 0;
  std::optional<orrvik_core::atmosphere::CloudLayer> cloud_layer;
  particles::System particles;
  float stride = 0;                  // cells walked on the ground since the last footstep
  std::array<float, 3> last_feet{};  // the body's position last frame, cells in its chunk

  // Diagnostics.
  std::optional<FrameLog> frame_log;
  std::unique_ptr<std::ostream> physics_trace;
  std::optional<std::string> present_note;  // the present mode (the shell's vsync label)
  std::uint64_t frames_presented = 0;       // world frames shown since joining
  SecondStats second_stats;
  Timings last_timings{};
  float fps = 0;
  float last_dt = 0;

  // Session flags.
  bool was_on_ground = true;
  bool settings_changed = false;
  bool settings_open = false;
  bool leave_requested = false;
  bool menu_open = false;
  bool paused = false;
  bool atlas_changed = false;
  bool bindings_changed = false;
  bool third_person = false;

 private:
  App(config::Config config, input::Bindings bindings, audio::mixer::Mixer mixer,
      Seams::Clock::time_point started, std::function<Seams::Clock::time_point()> now);
  /// Shows `text` to the player, the oldest of more than `kMaxNotices` going.
  void show_notice(std::string text);
  /// The icon of `model_id` when its model and a whole texture are here (else none),
  /// adding the model's triangles to `spent`.
  /// The interface upload of `skin` under `name`, or the one another model id with the same
  /// decoded image already holds.
  std::shared_ptr<gui::TextureHandle> shared_upload(
      gui::Toolkit& ui, const std::string& name, const std::shared_ptr<const texture::Image>& skin);
  std::shared_ptr<const icons::ModelIcon> build_model_icon(gui::Toolkit& ui,
                                                           const std::string& model_id,
                                                           std::size_t& spent);

  std::function<Seams::Clock::time_point()> now_;  // the session's clock
  Seams::Clock::time_point started_;               // the creation instant
};

}  // namespace client::app
