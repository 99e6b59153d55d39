// The endpoint's shared state: the one record through which the connections' serve
// tasks, the simulation thread and the mods' services meet. Content tables fixed at
// start, the online players and their bodies, the bounded request queues, inventories
// and held stacks, digs, per-player sky and weather slots, HUD values, badges, particles,
// notices and pending messages, and the broadcast and kick channels.
//
// Every per-player table sits behind its own mutex, held for one lookup or copy only.
// The one nesting is `inventories` before `inventory_dirty`. Standard mutexes are not
// poisoned by a holder that throws, so the "poisoned lock" branches of these operations
// cannot happen here and have no code.
//
// The channels and the chunk request queue hold Asio types; they live behind a pointer
// so that this header stays free of Asio (see chunk_request.h and channels in shared.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/error.h"
#include "core/base/repeats.h"
#include "core/world/block.h"
#include "core/modload/content.h"
#include "core/world/coords.h"
#include "core/rules/dig.h"
#include "core/world/domain.h"
#include "core/identity/identity.h"
#include "core/base/uuid.h"
#include "core/inventory/slots.h"
#include "core/inventory/stack.h"
#include "core/world/material.h"
#include "core/persist/idmap.h"
#include "core/phys/body.h"
#include "core/phys/input_queue.h"
#include "core/proto/client.h"
#include "core/ent/entity_access.h"
#include "core/proto/records.h"
#include "core/proto/server.h"
#include "core/script/lua_vm/records.h"
#include "server/endpoint/ride_state.h"
#include "server/endpoint/edit_queue.h"
#include "server/endpoint/limits.h"
#include "server/endpoint/services.h"
#include "server/endpoint/lock_order.h"

namespace orrvik_core::session::registry {
class IdentityRegistry;
}

namespace orrvik_server::runtime {
template <class T>
class AsyncMutex;
template <class T>
class BroadcastReceiver;
template <class T>
class OneshotReceiver;
class RuntimeHandle;
}  // namespace orrvik_server::runtime

namespace orrvik_server::transport::endpoint {

using orrvik_core::BlockPos;
using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;
using orrvik_core::SubNodePos;
using orrvik_core::identity::PlayerUuid;
using orrvik_core::inventory::Slots;
using orrvik_core::inventory::Stack;
using orrvik_core::proto::Edit;
using orrvik_core::proto::ServerMessage;

struct ChunkRequest;
struct Served;

/// The domain a player without a body is in, and every body's domain at join.
inline constexpr std::string_view kOverworld = "overworld";
/// Entries each request queue holds at most.
inline constexpr std::size_t kQueueLimit = 4096;
/// Chunk requests waiting at most, and what one pass of chunk serving takes.
inline constexpr std::size_t kChunkQueueLimit = 512;
inline constexpr std::size_t kChunkBatch = 22;
inline constexpr std::size_t kSummaryBatch = 5;
/// Chunk answers all serve tasks together may await, and one task's floor.
inline constexpr std::size_t kChunksInFlight = 11;
inline constexpr std::size_t kChunksInFlightFloor = 2;
/// Capacities of the broadcast and kick channels.
inline constexpr std::size_t kBroadcastCapacity = 1024;
inline constexpr std::size_t kKickCapacity = 64;
/// The kick reasons of a connection replaced by a newer one of the same player, and of a
/// connection whose key an operator revoked by rebinding the player's identity.
inline constexpr std::string_view kReplacedReason = "you signed in again from another connection";
inline constexpr std::string_view kRevokedReason = "the key you signed in with was revoked";
/// Per-player bounds of the pending tables.
inline constexpr std::size_t kBadgeLimit = 64;
inline constexpr std::size_t kBurstLimit = 256;
inline constexpr std::size_t kBurstsPerMessage = 64;
inline constexpr std::size_t kNoticeLimit = 16;
inline constexpr std::size_t kPendingMessageLimit = 60;
/// The full shape of a block.
inline constexpr std::uint32_t kFullShape = orrvik_core::kAllCells;
/// Height of the eye above the feet, and half the width of a body's box, in cells.
inline constexpr float kEyeHeight = orrvik_core::phys::kPlayerEyeHeight;
inline constexpr float kBodyHalfWidth = 0.9f;
inline constexpr float kBodyHeight = 5.4f;

/// The body of one online player.
struct PlayerSim {
  std::string domain{kOverworld};                    // the domain the body is in
  std::optional<orrvik_core::dig::Dig> dig;          // the dig under way
  orrvik_core::dig::drops::Yield yield;              // what the current dig earns
  std::optional<std::string> tool;                   // the selected tool's name
  std::optional<mount::RideState> riding;            // what the body rides
  orrvik_core::phys::InputQueue input{0};            // numbered movement inputs
  std::array<float, 2> look{};                       // yaw and pitch, turns
  std::uint64_t look_seq = 0;                        // the input number that set `look`
  std::array<float, 3> position{};                   // feet, cells inside `chunk`
  std::array<float, 3> velocity{};                   // cells per tick
  bool on_ground = false;
  std::uint8_t jump_cooldown = 0;  // ticks until a ground jump is allowed again
  std::uint8_t motion = 0;  // the motion code sent with the player state
  float fall = 0;           // fall so far, cells
  float landed_fall = 0;    // the fall that ended on the last landing, cells
  float submersion = 0;     // how deep the body is in fluid
  std::optional<BlockPos> last_block;
  std::uint64_t last_punch_tick = 0;
  std::optional<orrvik_core::ent::access::Abilities> abilities;
  bool abilities_sent = false;  // `abilities` were handed to the client since they changed
  ChunkPos chunk;
  std::uint64_t claim = 0;  // the claim that made the body; an older claim's drop spares it

  /// A fresh body at the bottom centre of `spawn`, its input queue starting at `tick`.
  static PlayerSim at_spawn(BlockPos spawn, std::uint64_t tick);
};

/// The online players' bodies, shared with the world lease.
struct Bodies {
  orrvik_core::RankedMutex mutex{lock_order::kBodies};  // guards `map`
  std::map<PlayerUuid, PlayerSim> map;  // by player, ascending bytes
};

/// Bytes made from a broadcast item once, by the first connection that needs them, and
/// then shared by every connection that writes the item.
struct OnceBytes {
  std::once_flag once;
  std::vector<std::uint8_t> bytes;  // empty when the item could not be made into bytes
};

/// One item of the broadcast channel.
struct Broadcast {
  std::optional<std::string> domain;  // none: every player; else that domain's players
  ServerMessage message;
  /// The message as written on a connection: encoded once instead of once per player.
  std::shared_ptr<OnceBytes> frame = std::make_shared<OnceBytes>();
};

/// One kick request: the connections of `player` that the filters leave close with
/// `reason`.
struct Kick {
  PlayerUuid player;
  std::string reason;
  /// Set when the player entered the world again: only connections whose slot was
  /// claimed before this claim close (the one that claimed it stays).
  std::optional<std::uint64_t> before_claim;
  /// Set after the player's keys were rebound: connections signed in with this key stay.
  std::optional<orrvik_core::identity::PublicKey> spare_key;
};

/// Who may join while the allowlist is enforced.
using Allowlist = orrvik_core::identity::Allowlist;

/// One placement a player asked for.
struct PlacementRequest {
  PlayerUuid player;
  SubNodePos target;                  // the cell asked for
  std::array<std::int8_t, 3> face{};  // unit normal of the face placed against
  MaterialId material = 0;
  std::uint32_t mask = 0;             // 27-bit occupancy mask asked for, 0 when none
  std::optional<std::string> detail;  // at most 256 bytes on the wire
  std::vector<MaterialId> cells;      // 27 cell materials of a cut, or empty

  bool operator==(const PlacementRequest&) const = default;
};

/// A scripted write: an edit as it stands, or a material merged into some cells.
struct Seed {
  struct Write {
    Edit edit;
    bool operator==(const Write&) const = default;
  };
  struct Merge {
    MaterialId material = 0;
    BlockPos at;
    std::uint32_t mask = 0;  // the cells written; the block's others are kept
    bool operator==(const Merge&) const = default;
  };
  std::variant<Write, Merge> value;
  bool operator==(const Seed&) const = default;
};

// Queue entries, fields in the order the tick reads them.
struct QueuedEdit {
  PlayerUuid player;
  Edit edit;
  bool operator==(const QueuedEdit&) const = default;
};
struct QueuedPunch {
  PlayerUuid player;
  std::uint64_t target = 0;  // EntityId
  bool operator==(const QueuedPunch&) const = default;
};
struct QueuedUse {
  PlayerUuid player;
  std::optional<SubNodePos> target;
  bool operator==(const QueuedUse&) const = default;
};
struct QueuedAction {
  PlayerUuid player;
  std::string action;
  bool pressed = false;
  bool operator==(const QueuedAction&) const = default;
};
struct QueuedSetting {
  PlayerUuid player;
  std::string setting;
  std::uint32_t option = 0;
  bool operator==(const QueuedSetting&) const = default;
};
struct QueuedChat {
  PlayerUuid player;
  std::string text;
  bool operator==(const QueuedChat&) const = default;
};
struct QueuedDialogEvent {
  PlayerUuid player;
  std::string form;
  orrvik_core::proto::DialogEvent event;
  bool operator==(const QueuedDialogEvent&) const = default;
};
struct QueuedSeed {
  std::string domain;
  Seed seed;
  bool operator==(const QueuedSeed&) const = default;
};

/// A first-in-first-out queue behind its own mutex that refuses entries beyond a bound.
template <class T>
class BoundedQueue {
 public:
  /// Appends `entry` when fewer than `limit` wait; false (the entry dropped) otherwise.
  bool push(T entry, std::size_t limit = kQueueLimit) {
    std::lock_guard lock(mutex_);
    if (entries_.size() >= limit) return false;
    entries_.push_back(std::move(entry));
    return true;
  }
  /// Every waiting entry, oldest first; the queue is left empty.
  std::vector<T> drain() {
    std::deque<T> taken;
    {
      std::lock_guard lock(mutex_);
      taken.swap(entries_);
    }
    return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
  }
  std::size_t size() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::deque<T> entries_;
};

/// A per-player table behind its own mutex.
template <class V>
struct Table {
  Table() = default;
  explicit Table(orrvik_core::LockRank rank) : mutex(rank) {}
  orrvik_core::RankedMutex mutex;
  std::map<PlayerUuid, V> map;
};

/// The HUD values one mod set for one player.
struct HudSlot {
  std::map<std::string, orrvik_core::hud::state::Value> values;  // by name, ascending bytes
  bool sent = false;  // the current values were handed to the serve task
};

/// The latest weather value set for one player, and whether it was handed on.
template <class T>
struct WeatherSlot {
  std::optional<T> value;  // none: the effect is off (and is sent as such)
  bool sent = false;
};
using SkySlot = WeatherSlot<orrvik_core::atmosphere::SkyModifier>;
using PrecipitationSlot = WeatherSlot<orrvik_core::atmosphere::Precipitation>;
using RainbowSlot = WeatherSlot<orrvik_core::atmosphere::Rainbow>;
using CloudSlot = WeatherSlot<orrvik_core::atmosphere::Clouds>;
using CloudMapSlot = WeatherSlot<orrvik_core::atmosphere::CloudMap>;

/// A body's box in cells inside its chunk.
struct BodyBox {
  ChunkPos chunk;
  std::array<float, 3> min{};
  std::array<float, 3> max{};
  bool operator==(const BodyBox&) const = default;
};

/// Where a player looks from.
struct PlayerAim {
  ChunkPos chunk;
  std::array<float, 2> look{};      // yaw and pitch, turns
  std::array<float, 3> position{};  // feet, cells inside `chunk`
  std::array<float, 3> eye{};       // `position` raised by the eye height
};

/// One tick of a dig.
struct DigStep {
  std::uint32_t loosened = 0;  // cells that came loose in this tick
  bool finished = false;       // every cell of the dig is loose
  bool began = false;          // these are the first cells the dig loosened
  bool operator==(const DigStep&) const = default;
};

/// A dig under way, as the digging phase lists them.
struct DigInProgress {
  PlayerUuid player;
  SubNodePos target;
  std::uint8_t brush = 0;
  bool fresh = false;  // nothing done yet
  bool operator==(const DigInProgress&) const = default;
};

/// Inventory clicks, as the dialog events name them.
enum class Click : std::uint8_t { Left = 0, Right = 1, ShiftLeft = 2, ShiftRight = 3 };

namespace claim_error {
/// Every player place is taken.
struct Full {
  std::uint32_t limit = 0;
  std::string message() const;
};
}  // namespace claim_error

struct ClaimError : orrvik_core::ErrorOf<claim_error::Full> {
  using ErrorOf::ErrorOf;
};

/// The content tables and settings the shared state holds: fixed once it is built, so
/// read without a lock. A field added here is set up and held with no other line.
struct SharedTables {
  orrvik_core::proto::Bytes32 fingerprint{};  // the server certificate's fingerprint
  std::uint64_t mod_set_digest = 0;           // first 8 bytes of the mod-set digest, LE
  std::vector<orrvik_core::proto::ModEntry> mod_list;
  std::vector<orrvik_core::proto::MaterialDef> material_defs;
  orrvik_core::persist::MaterialMap material_map = orrvik_core::persist::MaterialMap::identity();
  std::vector<orrvik_core::proto::ToolDef> tool_defs;
  std::vector<orrvik_core::proto::FluidDef> fluid_defs;
  std::vector<orrvik_core::proto::ActionDef> action_defs;
  std::vector<orrvik_core::proto::SettingDef> setting_defs;
  std::vector<orrvik_core::proto::SoundDef> sound_defs;
  std::vector<orrvik_core::proto::FontDef> font_defs;
  std::vector<orrvik_core::proto::PictureDef> picture_defs;
  std::vector<orrvik_core::proto::ModelDef> model_defs;
  std::optional<orrvik_core::proto::ThemeDef> theme;
  std::vector<orrvik_core::proto::HudScriptDef> hud_scripts;
  std::vector<orrvik_core::proto::SoundBinding> sound_bindings;
  std::shared_ptr<const SkyBook> skies;  // required
  std::set<PlayerUuid> operators;
  std::shared_ptr<const TickCounter> control;  // required
  orrvik_core::content::ContentIndex content;
  std::map<std::string, orrvik_core::script::vm::Tool, std::less<>> tools;
  std::vector<orrvik_core::inventory::ViewDef> views;
  std::optional<std::string> default_tool;
  std::map<std::string, std::map<MaterialId, float>, std::less<>> tool_speeds;
  std::map<MaterialId, std::vector<orrvik_core::dig::drops::Rule>> drop_rules;
  std::map<MaterialId, std::uint32_t> whole_materials;  // material → the mask of its shape
  std::set<MaterialId> card_materials;
  std::set<MaterialId> no_sweep_materials;
  std::set<MaterialId> inventory_items;
  std::map<std::string, MaterialId, std::less<>> drop_names;
  std::map<MaterialId, orrvik_core::dig::Resistance> hardness;
  std::set<MaterialId> item_materials;
  std::optional<std::size_t> main_slots;  // none: 28 main slots, and no carrying limit
  std::uint32_t slot_grain = 1;
  std::optional<orrvik_core::atmosphere::CloudLayer> cloud_deck;
  std::uint32_t max_players = 0;
  BlockPos spawn{0, 1, 0};
  std::uint8_t view_distance = 0;
  std::uint8_t vertical_view_distance = 0;
  PeerLimits peer_limits;  // connection caps and timeouts
};

/// What the shared state is built from: its tables, and the first values of what it
/// changes later.
struct SharedSetup : SharedTables {
  Allowlist allowlist;
  std::uint64_t time_of_day = 0;  // the first value, before the world's is restored
};

/// The domain registry once the simulation has attached the world.
struct SharedDomains {
  orrvik_core::RankedSharedMutex lock{lock_order::kDomains};  // read by serve tasks, written
                                                             // by the simulation
  orrvik_core::domain::Registry registry;
};

/// Bursts as the serve task sends them: in order, at most 64 to a `Particles` message.
std::vector<ServerMessage> particle_messages(std::vector<orrvik_core::particle::Burst> bursts);

class PlayerSlot;

class Shared final : public plans::EditQueue, public SharedTables {
 public:
  /// The record as `ServerHandle::start` builds it: the given tables, every queue and
  /// per-player table empty, nobody online, both channels made with nobody subscribed.
  Shared(SharedSetup setup, orrvik_core::session::registry::IdentityRegistry identities);
  ~Shared() override;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  /// The length of a day in ticks, from the sky book.
  const std::uint32_t day_length_ticks;

  std::atomic<std::uint64_t> seed{0};         // the world seed, stored at start
  std::atomic<std::uint64_t> time_of_day{0};  // ticks into the current day
  std::atomic<std::uint32_t> online{0};       // claimed player slots

  /// Who may join while enforced; the remote console changes it under the write lock.
  std::shared_mutex allowlist_lock;
  Allowlist allowlist;

  /// Warnings that every client may repeat many times a second (a client behind the
  /// broadcast stream, a full request queue): one line per text and interval, with the
  /// count of those held back.
  orrvik_core::log::RepeatedWarnings repeated_warnings;

  /// The identity registry, behind an asynchronous mutex.
  runtime::AsyncMutex<orrvik_core::session::registry::IdentityRegistry>& identities();

  // ---- Domains (set once by the simulation) ----

  /// Stores the world's domain registry; false (nothing changes) when one is there.
  bool set_domains(std::shared_ptr<SharedDomains> domains);
  /// The registry once set.
  std::shared_ptr<SharedDomains> domains() const;

  // ---- Players ----

  /// Inserts a fresh body at `spawn`, replacing and discarding one under that id.
  void add_player(const PlayerUuid& player, BlockPos spawn);
  /// Removes the body, then forgets the HUD values and the five weather slots.
  void remove_player(const PlayerUuid& player);
  bool is_online(const PlayerUuid& player) const;
  /// (player, display name) in ascending player order.
  std::vector<std::pair<PlayerUuid, std::string>> online_players() const;
  /// The display name of an online player; none for one who is not.
  std::optional<std::string> display_name(const PlayerUuid& player) const;
  /// The bodies, shared with the world lease and the tick.
  const std::shared_ptr<Bodies>& bodies() const { return bodies_; }

  std::size_t players_in(std::string_view domain) const;
  std::string player_domain(const PlayerUuid& player) const;
  std::optional<ChunkPos> player_chunk(const PlayerUuid& player) const;
  std::optional<std::pair<std::string, ChunkPos>> player_place(const PlayerUuid& player) const;
  std::vector<std::pair<std::string, ChunkPos>> player_centres() const;
  std::vector<BodyBox> body_boxes() const;
  std::optional<std::pair<ChunkPos, std::array<float, 3>>> player_eye(
      const PlayerUuid& player) const;
  std::optional<PlayerAim> player_aim(const PlayerUuid& player) const;
  std::optional<ServerMessage> player_state(const PlayerUuid& player) const;
  bool may_fly(const PlayerUuid& player) const;

  /// Asks the serve task of `player` to disconnect it; false when no task listens.
  bool kick(const PlayerUuid& player, std::string reason);
  /// Asks every older connection of `player` than the one holding `claim` to close.
  bool kick_replaced(const PlayerUuid& player, std::uint64_t claim);
  /// After the player's keys were rebound to `key`: asks every connection of `player`
  /// signed in with another key (all of them now revoked) to close.
  bool kick_revoked(const PlayerUuid& player, const orrvik_core::identity::PublicKey& key);
  runtime::BroadcastReceiver<Kick> subscribe_kicks() const;

  // ---- Request queues ----

  bool queue_edit(const PlayerUuid& player, const Edit& edit);
  bool queue_punch(const PlayerUuid& player, std::uint64_t target);
  bool queue_use(const PlayerUuid& player, std::optional<SubNodePos> target);
  /// Only ids of registered actions are queued.
  bool queue_action(const PlayerUuid& player, std::string_view action, bool pressed);
  bool queue_setting(const PlayerUuid& player, std::string_view setting, std::uint32_t option);
  bool queue_chat(const PlayerUuid& player, std::string text);
  bool queue_dialog_event(const PlayerUuid& player, std::string form,
                          orrvik_core::proto::DialogEvent event);
  bool queue_placement(PlacementRequest request);
  bool queue_seed(std::string_view domain, const Edit& edit) override;
  bool queue_merge(std::string_view domain, BlockPos at, MaterialId material,
                   std::uint32_t mask) override;
  std::optional<std::uint32_t> whole_shape(MaterialId material) const override;
  /// Stores the look of an input not older than the last, then offers the input to the
  /// body's queue; false without a body or when the queue refuses it.
  bool queue_input(const PlayerUuid& player, std::uint64_t number,
                   const orrvik_core::phys::Intent& intent, float yaw, float pitch);

  std::vector<QueuedEdit> drain_edits() { return edits_.drain(); }
  std::vector<QueuedPunch> drain_punches() { return punches_.drain(); }
  std::vector<QueuedUse> drain_uses() { return uses_.drain(); }
  std::vector<QueuedAction> drain_actions() { return actions_.drain(); }
  std::vector<QueuedSetting> drain_settings() { return settings_.drain(); }
  std::vector<QueuedChat> drain_chat() { return chat_.drain(); }
  std::vector<QueuedDialogEvent> drain_dialog_events() { return dialog_events_.drain(); }
  std::vector<QueuedSeed> drain_seeds() { return seeds_.drain(); }
  std::vector<PlacementRequest> drain_placements() { return placements_.drain(); }

  // ---- Chunk requests ----

  /// Queues a request and returns where its answer will come; none when 512 wait.
  std::optional<runtime::OneshotReceiver<std::optional<Served>>> request_chunk_at(
      std::string_view domain, ChunkPos position, std::optional<std::uint8_t> summary);
  /// At most 22 requests, at most 5 of them summaries, oldest first.
  std::vector<ChunkRequest> take_chunk_requests();
  /// Puts requests back in front of every waiting one, in their order, beyond the bound.
  void requeue_chunk_requests(std::vector<ChunkRequest> requests);
  std::size_t queued_chunk_requests() const;
  /// Answers one serve task may await at once: 11 shared among the bodies, at least 2.
  std::size_t chunks_in_flight_per_client() const;

  // ---- Inventories ----

  Slots fresh_slots() const;
  void ensure_inventory(const PlayerUuid& player);
  void restore_inventory(const PlayerUuid& player, Slots stored);
  void forget_inventory(const PlayerUuid& player);
  std::vector<std::pair<PlayerUuid, Slots>> all_inventories() const;
  std::optional<Slots> slots_of(const PlayerUuid& player) const;
  std::vector<Stack> inventory_of(const PlayerUuid& player) const;
  std::vector<Stack> contents_of(const PlayerUuid& player, std::string_view view) const;
  bool can_carry(const PlayerUuid& player, const std::vector<Stack>& stacks) const;
  std::pair<std::optional<Stack>, std::optional<Stack>> hands_of(const PlayerUuid& player) const;
  void set_selected_slot(const PlayerUuid& player, std::size_t slot);
  /// Returns the units not given.
  std::uint32_t give(const PlayerUuid& player, std::string_view view,
                     std::optional<std::size_t> slot, Stack stack);
  /// Returns the units taken.
  std::uint32_t take(const PlayerUuid& player, std::string_view view,
                     std::optional<std::size_t> slot, const Stack& kind, std::uint32_t units);
  std::uint32_t debit(const PlayerUuid& player, const Stack& kind, std::uint32_t units);
  /// Puts the stacks into the main view; what fits nowhere is logged and lost.
  void credit(const PlayerUuid& player, std::vector<Stack> stacks);
  bool click_slot(const PlayerUuid& player, std::string_view view, std::size_t slot, Click click,
                  std::optional<std::string_view> second_view);
  void swap_offhand(const PlayerUuid& player, std::size_t slot);
  std::optional<Stack> take_held(const PlayerUuid& player, orrvik_core::inventory::TakeMode mode);
  bool return_held(const PlayerUuid& player);
  void untake_held(const PlayerUuid& player, Stack stack);
  void mark_inventory_dirty(const PlayerUuid& player);
  bool take_inventory_dirty(const PlayerUuid& player);
  /// Runs `change` on the player's inventory under the inventory lock; false (nothing
  /// runs) for a player without one. Marks nothing: callers mark after it returns.
  bool with_inventory(const PlayerUuid& player, const std::function<void(Slots&)>& change);
  /// The wire id of a runtime material (1 when it has none).
  MaterialId wire_material(MaterialId material) const;
  orrvik_core::proto::StackDef wire_stack(const Stack& stack) const;
  std::vector<ServerMessage> view_updates(const PlayerUuid& player) const;
  void select_tool(const PlayerUuid& player, std::optional<std::string_view> tool);
  const orrvik_core::script::vm::Tool* resolve_tool(std::optional<std::string_view> tool) const;
  std::uint8_t place_brush(const PlayerUuid& player) const;

  // ---- Digging ----

  void set_dig(const PlayerUuid& player, std::optional<SubNodePos> target);
  void make_dig_whole(const PlayerUuid& player);
  std::optional<DigStep> advance_dig(const PlayerUuid& player, std::uint32_t cells,
                                     MaterialId material, float time);
  std::optional<ServerMessage> dig_progress(const PlayerUuid& player) const;
  std::vector<DigInProgress> digs_in_progress() const;
  void set_dig_drops(const PlayerUuid& player,
                     std::optional<std::vector<std::pair<std::string, std::uint32_t>>> drops);
  std::vector<Stack> yield_of(const PlayerUuid& player, std::vector<Stack> stacks);
  std::vector<Stack> would_yield(const PlayerUuid& player, const std::vector<Stack>& stacks) const;
  float block_hardness_of(const orrvik_core::BlockView& block) const;

  // ---- Sky and weather ----

  void set_sky_modifier(const PlayerUuid& player,
                        const std::optional<orrvik_core::atmosphere::SkyModifier>& value);
  void set_precipitation(const PlayerUuid& player,
                         const std::optional<orrvik_core::atmosphere::Precipitation>& value);
  void set_rainbow(const PlayerUuid& player,
                   const std::optional<orrvik_core::atmosphere::Rainbow>& value);
  void set_clouds(const PlayerUuid& player,
                  const std::optional<orrvik_core::atmosphere::Clouds>& value);
  void set_cloud_map(const PlayerUuid& player,
                     std::optional<orrvik_core::atmosphere::CloudMap> value);
  std::optional<ServerMessage> unsent_sky_modifier(const PlayerUuid& player);
  std::optional<ServerMessage> unsent_precipitation(const PlayerUuid& player);
  std::optional<ServerMessage> unsent_rainbow(const PlayerUuid& player);
  std::optional<ServerMessage> unsent_clouds(const PlayerUuid& player);
  std::optional<ServerMessage> unsent_cloud_map(const PlayerUuid& player);
  void forget_sky_modifier(const PlayerUuid& player);
  void forget_precipitation(const PlayerUuid& player);
  void forget_rainbow(const PlayerUuid& player);
  /// Forgets the clouds and then the cloud map.
  void forget_clouds(const PlayerUuid& player);
  std::uint64_t sky_revision() const;
  bool has_runtime_sky(std::string_view domain) const;
  ServerMessage sky_table_for(std::string_view domain) const;

  // ---- HUD values, badges, particles, notices, pending messages ----

  void set_hud_values(const PlayerUuid& player, std::string_view mod_id,
                      std::map<std::string, orrvik_core::hud::state::Value> values);
  std::vector<ServerMessage> unsent_hud_values(const PlayerUuid& player);
  void forget_hud_values(const PlayerUuid& player);
  bool queue_badge(const PlayerUuid& player, const orrvik_core::particle::Badge& badge);
  std::vector<orrvik_core::particle::Badge> take_badges(const PlayerUuid& player);
  bool queue_particles(const PlayerUuid& player, const orrvik_core::particle::Burst& burst);
  std::vector<orrvik_core::particle::Burst> take_particles(const PlayerUuid& player);
  void tell(const PlayerUuid& player, std::string text);
  std::vector<std::string> take_notices(const PlayerUuid& player);
  /// True when the player's list went over 60 and was emptied, the new ones included.
  bool push_entity_messages(const PlayerUuid& player, ServerMessage message);
  bool push_entity_messages(const PlayerUuid& player, std::vector<ServerMessage> messages);
  std::vector<ServerMessage> take_entity_messages(const PlayerUuid& player);
  /// Sends to every serve task (block edits translated to the world's ids).
  void broadcast(ServerMessage message);
  /// Sends to the serve tasks of the players in `domain`.
  void broadcast_in(std::string_view domain, ServerMessage message);
  runtime::BroadcastReceiver<Broadcast> subscribe_broadcast() const;
  /// Has the broadcast and kick channels raise their waiting serve tasks from `runtime`'s
  /// threads rather than from the sending thread. Before the simulation starts.
  void raise_channels_on(const runtime::RuntimeHandle& runtime);
  /// Broadcasts sent so far: a receiver whose position is at most this has been offered
  /// every one of them. Chunk answers carry it to say which broadcasts they already hold.
  std::uint64_t broadcasts_sent() const;

 private:
  friend class PlayerSlot;
  struct Channels;
  struct Name {
    std::string name;
    std::uint64_t claim = 0;  // the latest claim, which set the name
    std::size_t slots = 0;    // live slots of the player: it leaves when the last goes
  };

  /// The body of a claim, unless a later claim's body is already there.
  void add_claimed(const PlayerUuid& player, std::uint64_t claim);
  /// The end of a claim: the name, body and slots go with the player's last live slot.
  void release(const PlayerUuid& player, std::uint64_t claim);
  void forget_player_slots(const PlayerUuid& player);
  bool push_seed(std::string_view domain, Seed seed);
  ServerMessage remapped(ServerMessage message) const;

  std::unique_ptr<Channels> channels_;
  std::shared_ptr<Bodies> bodies_ = std::make_shared<Bodies>();

  mutable std::mutex domains_mutex_;
  std::shared_ptr<SharedDomains> domains_;

  BoundedQueue<QueuedEdit> edits_;
  BoundedQueue<QueuedPunch> punches_;
  BoundedQueue<QueuedUse> uses_;
  BoundedQueue<QueuedAction> actions_;
  BoundedQueue<QueuedSetting> settings_;
  BoundedQueue<QueuedChat> chat_;
  BoundedQueue<QueuedDialogEvent> dialog_events_;
  BoundedQueue<QueuedSeed> seeds_;
  BoundedQueue<PlacementRequest> placements_;

  mutable orrvik_core::RankedMutex names_mutex_{lock_order::kNames};
  std::map<PlayerUuid, Name> names_;
  std::uint64_t claims_ = 0;  // claims made so far; under `names_mutex_`

  mutable Table<Slots> inventories_{lock_order::kInventories};
  mutable orrvik_core::RankedMutex inventory_dirty_mutex_{lock_order::kInventoryDirty};
  std::set<PlayerUuid> inventory_dirty_;
  mutable Table<std::size_t> selected_slots_;

  Table<std::vector<std::string>> notices_;
  Table<std::vector<orrvik_core::particle::Burst>> particles_;
  Table<std::map<std::uint64_t, orrvik_core::particle::Badge>> badges_;
  Table<std::vector<ServerMessage>> entity_messages_;
  Table<std::map<std::string, HudSlot, std::less<>>> hud_values_;
  Table<SkySlot> sky_modifiers_;
  Table<PrecipitationSlot> precipitation_;
  Table<RainbowSlot> rainbows_;
  Table<CloudSlot> clouds_;
  Table<CloudMapSlot> cloud_maps_;
};

/// The guard of one online player, held by its serve task: while it lives the player
/// has a name, a body and a counted place.
class PlayerSlot {
 public:
  /// Reserves a place and registers the player: the count and the limit are checked
  /// together under the names lock, so joiners never exceed `max_players`. A second
  /// claim for the same player replaces the first's name and body. Errors:
  /// `claim_error::Full` when `max_players` places are taken.
  [[nodiscard]] static std::expected<PlayerSlot, ClaimError> claim(std::shared_ptr<Shared> shared,
                                                                   const PlayerUuid& player,
                                                                   std::string name);
  PlayerSlot(PlayerSlot&& other) noexcept;
  PlayerSlot& operator=(PlayerSlot&& other) noexcept;
  PlayerSlot(const PlayerSlot&) = delete;
  PlayerSlot& operator=(const PlayerSlot&) = delete;
  /// Gives the place back; the name, body and slots go only with the player's last live
  /// slot, whichever of its claims that is.
  ~PlayerSlot();

  const PlayerUuid& player() const { return player_; }
  const std::shared_ptr<Shared>& shared() const { return shared_; }
  /// The number of this claim: later claims have larger numbers.
  std::uint64_t claim_number() const { return claim_; }

 private:
  PlayerSlot(std::shared_ptr<Shared> shared, const PlayerUuid& player, std::uint64_t claim)
      : shared_(std::move(shared)), player_(player), claim_(claim) {}
  void release();

  std::shared_ptr<Shared> shared_;
  PlayerUuid player_;
  std::uint64_t claim_ = 0;
};

}  // namespace orrvik_server::transport::endpoint
