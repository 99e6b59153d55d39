// How the light rules see one domain's fluid (`Glowing`), the stand-in for a domain without
// fluid state (`Dry`), and the set of chunks a relighting changed (`Touched`).
#pragma once

#include <cstdint>
#include <optional>
#include <set>

#include "core/world/coords.h"
#include "core/fluid/layer.h"
#include "core/world/material.h"

namespace orrvik_server::light {

using orrvik_core::ChunkPos;
using orrvik_core::MaterialId;

/// The chunks whose light an operation changed, ascending; callers send their light.
using Touched = std::set<ChunkPos>;

/// One domain's fluid as the light rules read it. The fluid value passed is a word's id
/// field, (word >> 5) & 0xFF.
class Glowing {
 public:
  virtual ~Glowing() = default;
  /// The chunk's fluid layer, or null when it holds none.
  virtual const orrvik_core::fluid::layer::FluidLayer* layer(const ChunkPos& chunk) const = 0;
  /// The material whose emission a block of this fluid gives off, or none.
  virtual std::optional<MaterialId> material(std::uint8_t fluid) const = 0;
  /// The light levels a block of this fluid takes away.
  virtual std::uint8_t falloff(std::uint8_t /*fluid*/) const { return 0; }
  /// Whether any fluid of the domain has a falloff above 0.
  virtual bool any_falloff() const { return false; }
};

/// A domain without fluid state: no layers, no fluid light.
class Dry final : public Glowing {
 public:
  const orrvik_core::fluid::layer::FluidLayer* layer(const ChunkPos&) const override {
    return nullptr;
  }
  std::optional<MaterialId> material(std::uint8_t) const override { return std::nullopt; }
};

}  // namespace orrvik_server::light
