// The light service scripts read through: one operation, the light word of a block.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/world/coords.h"

namespace orrvik_core::light {

/// Where scripts read light. Held in the script VM's light slot.
class LightSource {
 public:
  virtual ~LightSource() = default;
  /// The 16-bit light word of the block (four 4-bit channels, highest nibble first: sun,
  /// red, green, blue); 0 when the domain has no light or the chunk is not lit.
  virtual std::uint16_t light_at(std::string_view domain, BlockPos pos) = 0;
};

}  // namespace orrvik_core::light
