// The player's body as this client predicts it: the shared body step run once per movement
// input over the client's own chunks, the inputs the server has not confirmed yet, and the
// state predicted after each of them, so the camera need not wait for the network.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <utility>

#include "core/phys/body.h"
#include "core/phys/chunk_source.h"
#include "core/phys/voxels.h"
#include "core/proto/server.h"
#include "core/world/coords.h"

namespace client::predict {

namespace phys = orrvik_core::phys;
namespace proto = orrvik_core::proto;
using orrvik_core::ChunkPos;

/// Cells on a chunk side.
inline constexpr float kChunkCells = 48.0f;
/// Inputs kept unconfirmed, and predicted states kept, at most.
inline constexpr std::size_t kMaxPending = 64;
inline constexpr std::size_t kMaxRemembered = 128;

/// The movement tuning every body step of the player runs with.
struct Tuning {
  /// The shared template with the paces scaled by `speed` and gravity by `gravity`; a
  /// factor of exactly 1 leaves its fields untouched. Riding passes gravity 1.
  static phys::MoveTuning scaled(float speed, float gravity);
};

/// The state predicted after one input.
struct Remembered {
  std::uint64_t input = 0;
  ChunkPos chunk;
  phys::Vec3 position{};
  phys::Vec3 velocity{};
  bool on_ground = false;
};

/// The predicted body and its memory of unconfirmed inputs.
struct Predictor {
  std::optional<proto::Riding> riding;                         // the mount ridden, if any
  std::deque<std::pair<std::uint64_t, phys::Intent>> pending;  // unconfirmed, oldest first
  std::deque<Remembered> remembered;                           // state after each input
  std::uint64_t confirmed = 0;                                 // tick of the last match
  std::array<double, 3> divergence{};                          // server − remembered, cells
  float divergence_length = 0;                                 // length of `divergence`
  phys::Vec3 velocity_divergence{};                            // server − remembered velocity
  bool there_loaded = false;       // the server's body chunk was held at the match
  bool ground_below = false;       // the slab under the server's box blocks here
  bool inside = false;             // the server's box overlaps blocking cells here
  bool footing_agreed = false;     // both on-ground flags were equal
  std::uint8_t server_ground = 2;  // server on-ground at the match; 2: none since a reset
  std::uint64_t last_input = 0;    // number of the last input predicted
  phys::Vec3 position{};           // centre of the box's bottom face, cells within `chunk`
  phys::Vec3 velocity{};           // cells per tick
  std::uint8_t jump_cooldown = 0;  // ticks before another jump
  bool on_ground = false;
  ChunkPos chunk;             // the chunk `position` is relative to
  phys::Vec3 correction{};    // drawn offset (old prediction − new), eased to zero
  phys::Vec3 displacement{};  // the last step's move, on-ground vertical steps removed
  float step_offset = 0;      // vertical step the camera still lags, −3 … 3 cells
  float step_rate = 0;        // cells per second at which step_offset is eased away

  /// Predicts input number `input` with `intent`.
  void predict(phys::Voxels& view, std::uint64_t input, const phys::Intent& intent,
               const phys::MoveTuning& tuning);
  /// One body step without bookkeeping; `replaying` keeps the step offset as it is.
  void step(phys::Voxels& view, const phys::Intent& intent, const phys::MoveTuning& tuning,
            bool replaying);
  /// The predictor of a player the server placed on block `spawn` at input `tick`: on
  /// the middle of the block's floor, at rest, with no memory.
  static Predictor joining(const orrvik_core::BlockPos& spawn, std::uint64_t tick);
  /// Forgets the motion and the memory on entering another domain; the place stays.
  void change_domain();
  /// Width and height of the body box: the mount's while riding.
  std::pair<float, float> shape() const;
};

/// The player's movement abilities.
struct Abilities {
  float speed = 1;
  float gravity = 1;
  bool fly = false;
  bool sprint = true;
};

/// The client's world as the prediction reads it.
struct World {
  const phys::ChunkSource* chunks = nullptr;
  std::span<const orrvik_core::MaterialId> passable;  // sorted
  std::span<const phys::Friction> friction;           // sorted by material
  /// True when a distant-horizon summary is held for the chunk position; may be empty.
  std::function<bool(const ChunkPos&)> holds_summary;
};

/// The current second's figures the reconciliation feeds.
struct Figures {
  float worst_divergence = 0;
  std::uint32_t terrain_conflicts = 0;
  bool unloaded = false;
};

/// Once-per-5-seconds limit of the missing-chunk warning, on one process-wide monotonic
/// clock, so that a later session in the same process is not silenced by an earlier one.
class AbsenceNotes {
 public:
  /// Whole seconds since the process started, on a monotonic clock.
  static std::int64_t now();
  /// The one limit of this process.
  static AbsenceNotes& process();
  /// Logs a warning per chunk in `missing` when at least 5 s (at `now`, whole seconds) have
  /// passed since the last note (time 0 before any).
  void note(std::int64_t now, std::span<const ChunkPos> missing, const World& world);

 private:
  std::int64_t last_ = 0;
};

/// What a reconciliation reads and changes of the session.
struct Motion {
  std::uint64_t input_seq = 0;         // number of the last input sent
  std::optional<Predictor> predictor;  // absent until the player is placed
  phys::Intent last_controls;          // intent of the last movement tick
  Abilities abilities;
  std::array<float, 3> rebase_offset{};  // debug teleport shift; non-zero stops the rest
  Figures second;                        // the current second's figures
  std::uint64_t terrain_conflicts = 0;   // session total
  std::ostream* trace = nullptr;         // the physics trace while it is open
  AbsenceNotes* notes = &AbsenceNotes::process();
  std::function<std::int64_t()> clock = &AbsenceNotes::now;
};

/// A view of `world` with its origin at `origin`.
phys::Voxels view_of(const World& world, const ChunkPos& origin);

/// Reconciles the prediction with one authoritative state of the player.
void reconcile(Motion& motion, const World& world, const proto::server_message::PlayerState& state);

/// Reports chunks `view` touched and the client does not hold (rate-limited).
void note_absent(Motion& motion, const World& world, std::span<const ChunkPos> missing);

}  // namespace client::predict
