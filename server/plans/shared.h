// The plan service: how mods capture boxes of the running world into plans, keep them in
// the world database under their own names, and queue them (or schematics) for stamping.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/rules/plan_access.h"
#include "server/lease/lease.h"
#include "server/plans/names.h"
#include "server/plans/stamps.h"

namespace orrvik_server::plans {

/// The plan service handle held in the script VM's plan slot. Reads the world and its
/// database only through the world lease, so outside a lend it answers "no world".
class Shared final : public orrvik_core::plan::Access {
 public:
  /// A handle over the lease's world slot and the stamping queue (whose name tables it
  /// shares).
  Shared(std::shared_ptr<lease::WorldSlot> world, std::shared_ptr<Stamps> stamps);

  /// The box between two corners (any order, both included), read from the resident
  /// chunks of `domain`. Errors: `NoWorld` (no world lent, or its lock poisoned); `TooBig`
  /// (the first axis, x then y then z, longer than 64 blocks); `NotLoaded` (the first block,
  /// z then y then x, in a chunk that is not resident); `TooManyBlocks`, `PaletteFull`.
  [[nodiscard]] std::expected<orrvik_core::plan::Plan, orrvik_core::plan::PlanError> capture(
      std::string_view domain, BlockPos first, BlockPos second) override;
  /// Stores the plan, replacing one of the same mod and name; false without a world or when
  /// the database fails (logged).
  bool save(std::string_view mod_id, std::string_view name,
            const orrvik_core::plan::Plan& plan) override;
  /// The stored plan; none without a world, without such a plan or on a database failure.
  std::optional<orrvik_core::plan::Plan> load(std::string_view mod_id,
                                              std::string_view name) override;
  /// The mod's plan names ascending; empty without a world or on a database failure.
  std::vector<std::string> names(std::string_view mod_id) override;
  /// Deletes the plan; false without a world, without such a plan or on a database failure.
  bool forget(std::string_view mod_id, std::string_view name) override;
  /// Queues the plan for stamping at `anchor`; false when the queue is full or poisoned.
  bool stamp(std::string_view domain, BlockPos anchor, orrvik_core::plan::Plan plan) override;
  /// Queues the schematic's blocks for stamping at `root`; as `stamp`.
  bool stamp_schematic(std::string_view domain, BlockPos root,
                       std::vector<orrvik_core::plan::StampBlock> blocks) override;

 private:
  std::shared_ptr<lease::WorldSlot> world_;  // the lease's slot of the lent world
  std::shared_ptr<const Names> names_;       // the stamping queue's tables
  std::shared_ptr<Stamps> stamps_;
};

}  // namespace orrvik_server::plans
