// The fluid solver's world-model side: which blocks to look at and when (`Solver`), the
// per-fluid flow settings (`Tunings`), the record of one change (`Flow`), the interface
// through which fluid reads and writes the world (`Neighbourhood`), and `transfer`, the one
// primitive that moves fluid between two blocks. The domain's fluid step that decides where
// fluid goes lives with the server's fluid state and drives these pieces.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include "core/world/coords.h"
#include "core/fluid/fluid.h"

namespace orrvik_core::fluid::solver {

/// Slots of a tunings table: one per value of the four id bits (slot 0 is never used
/// for a wet word).
inline constexpr std::size_t kTuningSlots = 16;

/// How one fluid moves.
struct Tuning {
  std::uint32_t waterlogs_at = 14;  // cells filled before the fluid treats a block as floor
  std::uint32_t evaporates = 0;     // evaporation setting; 0 never evaporates
  std::uint8_t tick_rate = 1;       // moves on ticks that are multiples of this; 0 counts as 1
  bool washes = true;               // flow washes away blocks that can be washed away
  bool operator==(const Tuning&) const = default;
};

/// The tuning of a fluid that nothing configured.
inline constexpr Tuning kDefaultTuning{};

/// The per-fluid table the solver consults, indexed by `FluidId`.
struct Tunings {
  std::array<Tuning, kTuningSlots> tunings{};           // each slot's settings
  std::array<std::uint8_t, kTuningSlots> configured{};  // 1 where the slot's fluid is simulated

  /// `tuning` in every slot, every flag set.
  static Tunings uniform(const Tuning& tuning);
  bool operator==(const Tunings&) const = default;
};

/// One change of one block's fluid word.
struct Flow {
  BlockPos at;               // the block whose word changed
  std::uint16_t before = 0;  // its word before
  std::uint16_t after = 0;   // its word after
  bool operator==(const Flow&) const = default;
};

/// A flow the domain step could not carry out (kept for the mods' hooks).
struct Blocked {
  BlockPos from;             // the stepped block
  BlockPos into;             // the neighbour it could not enter
  std::uint32_t volume = 0;  // cells in the stepped block
  FluidId fluid = 0;         // the stepped block's fluid
  bool meets_fluid = false;  // the neighbour holds another fluid
  std::uint8_t meets = 0;    // the id of the neighbour's word, 0 when it holds none
  bool operator==(const Blocked&) const = default;
};

/// Fluid taken up by an absorbent block during a domain step.
struct Absorption {
  BlockPos at;              // the absorbent block
  std::uint32_t cells = 0;  // cells taken
  FluidId fluid = 0;        // the fluid taken
  bool operator==(const Absorption&) const = default;
};

/// One domain's fluid schedule. `touch`, `defer` and `take_due` manage `dirty` and
/// `deferred`; the other fields are the domain step's working storage, kept here between
/// ticks so that their allocations are reused, and are not touched by these operations.
struct Solver {
  std::deque<std::set<BlockPos>> batches;  // step: sets waiting, consumed from the front
  std::vector<Blocked> blocked;            // step: flows that could not happen
  std::vector<BlockPos> washed;            // step: washable blocks fluid ran into, no repeats
  std::vector<Absorption> absorbed;        // step: drinks taken by absorbent blocks
  std::uint32_t evaporated = 0;            // step: cells lost to evaporation
  std::uint32_t cleared = 0;               // step: cells removed from overfilled blocks
  std::set<BlockPos> dirty;                // blocks to look at in the next step
  std::uint64_t queued = 0;                // step: positions held in `batches`
  std::map<std::uint64_t, std::set<BlockPos>> deferred;  // due tick -> blocks due then
  std::uint64_t deferred_count = 0;                      // (tick, position) entries in `deferred`
  std::set<BlockPos> surface;  // step: evaporating wet blocks open to the air

  /// Adds `pos` and its six face neighbours to `dirty` (each once).
  void touch(const BlockPos& pos);
  /// Adds `pos` to the set due at `tick`; `deferred_count` grows when it was not there yet.
  void defer(std::uint64_t tick, const BlockPos& pos);
  /// Removes every set due at or before `now` and answers them in increasing tick order;
  /// `deferred_count` shrinks by their total size. Later ticks stay; `dirty` is untouched.
  std::vector<std::set<BlockPos>> take_due(std::uint64_t now);
};

/// What the solver needs of the world around the fluid.
class Neighbourhood {
 public:
  virtual ~Neighbourhood() = default;
  /// How much of fluid `id` the block soaks up; 0 for none.
  virtual std::uint32_t absorbency(const BlockPos& pos, FluidId id) = 0;
  /// Whether flowing fluid washes the block's contents away.
  virtual bool washes_away(const BlockPos& pos) = 0;
  /// The block's fluid word; 0 when it holds none or its chunk holds no fluid.
  virtual Fluid fluid(const BlockPos& pos) = 0;
  /// Nothing when the block is not available, else how many of its 27 cells fluid cannot
  /// enter.
  virtual std::optional<std::uint32_t> occupancy(const BlockPos& pos) = 0;
  /// Stores `word` as the block's fluid.
  virtual void set_fluid(const BlockPos& pos, Fluid word) = 0;
};

/// Moves `amount` cells from block `from` into block `into`, which ends up holding fluid
/// `fluid` with its old amount plus what arrived (at most 27: the rest is lost). When
/// `wash` is set and `into` washes away, `into` joins `washed` once. Appends two `Flow`s,
/// `from`'s first. No fluid is ever created: at most what `from` holds moves (nothing from
/// a dry block, nothing when `from` and `into` are one block). Never fails.
void transfer(Neighbourhood& world, const BlockPos& from, const BlockPos& into, FluidId fluid,
              std::uint32_t amount, bool wash, std::vector<Flow>& flows,
              std::vector<BlockPos>& washed);

}  // namespace orrvik_core::fluid::solver
