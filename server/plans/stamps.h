// The plan stamping queue: stamps of plans and schematics wait here and are turned into
// scripted block writes a bounded number at a time, each tick, so that a large stamp
// spreads over many ticks instead of stalling one.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/base/poisonable.h"
#include "core/world/coords.h"
#include "core/rules/schematic.h"
#include "core/world/plan.h"
#include "core/proto/records.h"
#include "server/endpoint/edit_queue.h"
#include "server/plans/names.h"

namespace orrvik_server::plans {

using orrvik_core::BlockPos;

/// The most jobs waiting at once; a further stamp is refused.
inline constexpr std::size_t kMaxStampJobs = 8;
/// Write units one `Stamps::pump` call hands over at most: a seed costs 1, a merge one per
/// cell of its mask.
inline constexpr std::uint32_t kPumpBudget = 256;

namespace source {
/// A captured plan; its origin is the box corner of smallest coordinates.
struct Plan {
  orrvik_core::plan::Plan plan;
  /// Box positions at which this job has already written an entry: a later entry of the
  /// same block writes single cells so that the earlier material stays.
  std::set<std::array<std::uint16_t, 3>> touched;
};
/// A generation schematic, its blocks already turned.
struct Schematic {
  std::vector<orrvik_core::detgen::StampBlock> blocks;
};
}  // namespace source

/// What a job writes.
struct Source {
  using Plan = source::Plan;
  using Schematic = source::Schematic;
  std::variant<Plan, Schematic> value;

  /// Plan entries or stamp blocks.
  std::size_t length() const;
};

/// A merge: `material` into the `mask` cells of the block `at`, the other cells kept.
struct Merge {
  BlockPos at;
  orrvik_core::MaterialId material = 0;
  std::uint32_t mask = 0;  // bits 0 to 26
  bool operator==(const Merge&) const = default;
};

/// One write handed to the edit queue: a seed or a merge.
struct Write {
  std::variant<orrvik_core::proto::Edit, Merge> op;
  /// Write units: 1 for a seed, the mask's cells for a merge.
  std::uint32_t cost() const;
  bool operator==(const Write&) const = default;
};

/// One stamping job.
struct Stamping {
  std::string domain;          // where it writes
  Source source;               // what it writes
  std::uint64_t progress = 0;  // source entries done (written or skipped)
  BlockPos anchor;             // where the source's origin goes

  /// The writes of plan entry `progress` into `out` (cleared first); false when the entry
  /// is skipped. Needs a plan source.
  bool step_plan(const Names& names, const EditQueue& edits, std::vector<Write>& out) const;
  /// Marks the current entry's block as written (plan sources only).
  void touch();
};

/// The writes of one schematic block anchored at `anchor` into `out` (cleared first);
/// false when the block is skipped.
bool schematic_writes(const orrvik_core::detgen::StampBlock& block, BlockPos anchor,
                      const Names& names, const EditQueue& edits, std::vector<Write>& out);

/// The queue of stamping jobs, shared by the plan service (which enqueues) and the tick
/// (which pumps). Jobs live only in memory.
class Stamps {
 public:
  /// An empty queue over the given name tables.
  explicit Stamps(std::shared_ptr<const Names> names);

  /// Queues a job; false (the source dropped) when `kMaxStampJobs` wait or the lock is
  /// poisoned. Nothing is written yet.
  bool enqueue(std::string_view domain, BlockPos anchor, Source source);
  /// Jobs waiting; 0 when the lock is poisoned.
  std::size_t waiting();
  /// Hands the front jobs' next writes to `edits`, at most `kPumpBudget` units and
  /// strictly job after job; returns the units handed over (0 when the lock is poisoned).
  /// An entry whose write `edits` refuses (it is full) stays for the next call; an entry
  /// it would refuse for its material's kind is skipped beforehand with a warning.
  std::uint64_t pump(EditQueue& edits);

  const std::shared_ptr<const Names>& names() const { return names_; }

 private:
  std::shared_ptr<const Names> names_;
  orrvik_core::Poisonable<std::deque<Stamping>> queue_;
};

}  // namespace orrvik_server::plans
