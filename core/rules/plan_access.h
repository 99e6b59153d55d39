// The plan service scripts capture, keep and stamp plans and schematics through.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/world/coords.h"
#include "core/rules/schematic.h"
#include "core/world/plan.h"

namespace orrvik_core::plan {

/// One block of a schematic; the plan service is handed them already turned.
using StampBlock = detgen::StampBlock;

/// Plans. Held in the script VM's plan slot. A mod id names the plan's owner.
class Access {
 public:
  virtual ~Access() = default;
  /// Copies the box between two corners out of the world.
  [[nodiscard]] virtual std::expected<Plan, PlanError> capture(std::string_view domain,
                                                               BlockPos first, BlockPos second) = 0;
  /// Stores the plan under the mod's name; true when stored.
  virtual bool save(std::string_view mod_id, std::string_view name, const Plan& plan) = 0;
  /// The mod's stored plan.
  virtual std::optional<Plan> load(std::string_view mod_id, std::string_view name) = 0;
  /// The mod's plan names, ascending.
  virtual std::vector<std::string> names(std::string_view mod_id) = 0;
  /// Deletes the mod's plan; true when one was deleted.
  virtual bool forget(std::string_view mod_id, std::string_view name) = 0;
  /// Queues the plan to be built at `anchor`; true when queued.
  virtual bool stamp(std::string_view domain, BlockPos anchor, Plan plan) = 0;
  /// Queues the blocks of a schematic to be written at `root`; true when queued.
  virtual bool stamp_schematic(std::string_view domain, BlockPos root,
                               std::vector<StampBlock> blocks) = 0;
};

}  // namespace orrvik_core::plan
