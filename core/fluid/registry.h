// The fluid registry: hands out the 4-bit fluid ids in registration order and keeps each
// fluid's settings. Placeholders keep the ids of stored fluid names that no mod registers
// any more, so stored fluid keeps its meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"
#include "core/fluid/fluid.h"
#include "core/world/material.h"

namespace orrvik_core::fluid {

/// The most fluids a registry holds: ids 1..15.
inline constexpr std::size_t kMaxFluids = kMaxFluidId;

/// One registered fluid. The registration API guarantees the ranges; the registry does
/// not check them. Defaults are the values a placeholder gets.
struct Registered {
  std::string name;                // the fluid's full registered id
  MaterialId material = 0;         // the block the fluid is drawn as
  std::uint8_t tick_rate = 1;      // updates on every tick_rate-th tick, at least 1
  std::uint32_t waterlogs_at = 1;  // cells (1..27) filled before the fluid treats a block as floor
  std::uint32_t evaporates = 0;    // evaporation setting for the server's fluid tick
  float opacity = 0.72f;           // 0..1: how much of what lies behind a surface it hides
  std::uint8_t color_r = 255;      // colour, red
  std::uint8_t color_g = 255;      // colour, green
  std::uint8_t color_b = 255;      // colour, blue
  std::uint8_t light_falloff = 0;  // 0..15 levels of light a block of it takes out
  bool washes = true;              // its flow washes away washable blocks
  bool operator==(const Registered&) const = default;
};

namespace register_error {
/// An entry with the name exists (placeholders included).
struct Duplicate {
  std::string name;  // the refused name
  std::string message() const;
};
/// All 15 ids are taken.
struct Full {
  std::string name;  // the refused name
  std::string message() const;
};
}  // namespace register_error

struct RegisterError : ErrorOf<register_error::Duplicate, register_error::Full> {
  using ErrorOf::ErrorOf;
  using Duplicate = register_error::Duplicate;
  using Full = register_error::Full;
};

/// The fluid registry. Copies are deep; each holder (engine start-up, generation workers,
/// every domain's fluid state) keeps its own.
struct Fluids {
  std::vector<Registered> registered;  // registration order; entry i has id i + 1, at most 15
  std::set<FluidId> placeholders;      // ids of placeholder entries

  /// Appends `entry` and returns its id. Errors: `Duplicate` when an entry has its name,
  /// else `Full` when 15 entries exist. A failed call changes nothing.
  [[nodiscard]] std::expected<FluidId, RegisterError> register_fluid(Registered entry);
  /// Appends a placeholder entry for a stored name (placeholder values, see `Registered`)
  /// and marks its id. Errors as `register_fluid`.
  [[nodiscard]] std::expected<FluidId, RegisterError> register_placeholder(std::string_view name);
  /// The id of the first entry named exactly `name` (placeholders included), or nothing.
  std::optional<FluidId> id_of(std::string_view name) const;
  /// Whether `id` belongs to a placeholder.
  bool is_placeholder(FluidId id) const { return placeholders.contains(id); }
  /// The entry of `id`, or null when no fluid has it.
  const Registered* get(FluidId id) const {
    return id >= 1 && id <= registered.size() ? &registered[id - 1] : nullptr;
  }

  bool operator==(const Fluids&) const = default;
};

}  // namespace orrvik_core::fluid
