// The queue through which plans and the mods' world-edit service hand scripted block
// writes to the next tick. The endpoint's shared state implements it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/world/coords.h"
#include "core/world/material.h"
#include "core/proto/records.h"

namespace orrvik_server::plans {

class EditQueue {
 public:
  virtual ~EditQueue() = default;

  /// Queues one write in `domain`; false when it was refused or the queue is full.
  virtual bool queue_seed(std::string_view domain, const orrvik_core::proto::Edit& edit) = 0;
  /// Queues `material` into the `mask` cells of the block `at`, keeping its other cells;
  /// false when it was refused or the queue is full.
  virtual bool queue_merge(std::string_view domain, orrvik_core::BlockPos at,
                           orrvik_core::MaterialId material, std::uint32_t mask) = 0;
  /// The mask a whole material is written as (its own shape); none for a material that
  /// may be written cell by cell. A seed of a whole material in any other mask is refused.
  virtual std::optional<std::uint32_t> whole_shape(orrvik_core::MaterialId material) const = 0;
  /// Whether `material` is written only as its own shape.
  bool is_whole(orrvik_core::MaterialId material) const {
    return whole_shape(material).has_value();
  }
};

}  // namespace orrvik_server::plans
