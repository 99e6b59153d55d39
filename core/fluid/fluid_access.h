// The fluid service scripts read and write fluid through.
#pragma once

#include <optional>
#include <string_view>

#include "core/world/coords.h"
#include "core/fluid/fluid.h"

namespace orrvik_core::fluid {

/// Scripts' reach into the per-domain fluid state. Held in the script VM's fluid slot.
class Access {
 public:
  virtual ~Access() = default;
  /// The block's fluid word; 0 (dry) when the domain or chunk holds no fluid.
  virtual Fluid fluid_at(std::string_view domain, BlockPos pos) = 0;
  /// Writes the block's fluid word; answers whether it changed.
  virtual bool set_fluid_at(std::string_view domain, BlockPos pos, Fluid word) = 0;
  /// The id of the registered fluid named exactly `name`, or none.
  virtual std::optional<FluidId> fluid_id(std::string_view name) = 0;
};

}  // namespace orrvik_core::fluid
