// Material ids and the material registry: every cell of the world holds one material,
// named by a runtime id handed out in registration order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.h"

namespace orrvik_core {

/// A runtime material id, assigned afresh in every process by registration order; the world
/// database translates it to its own stable ids.
using MaterialId = std::uint16_t;

namespace material {

/// The empty cell.
inline constexpr MaterialId kAir = 0;
/// The engine's second reserved material, standing in for names no mod provides.
inline constexpr MaterialId kUnknown = 1;
inline constexpr std::string_view kAirName = "engine:air";
inline constexpr std::string_view kUnknownName = "engine:unknown";
/// Ids 0 to 65535.
inline constexpr std::size_t kMaxMaterials = 65536;

namespace material_registry_error {
/// The name is one of the two reserved engine names.
struct Reserved {
  std::string name;  // the refused name
  std::string message() const;
};
/// All ids are taken.
struct Exhausted {
  std::size_t max;  // always kMaxMaterials
  std::string message() const;
};
}  // namespace material_registry_error

struct MaterialRegistryError
    : ErrorOf<material_registry_error::Reserved, material_registry_error::Exhausted> {
  using ErrorOf::ErrorOf;
};

/// Looking materials up by name.
class MaterialRegistry {
 public:
  virtual ~MaterialRegistry() = default;
  /// The id registered under exactly `name` (byte-wise, case-sensitive), or nothing.
  virtual std::optional<MaterialId> id_of(std::string_view name) const = 0;
};

/// The material registry: names in id order and an ordered index from name to id. Built once
/// at engine start, filled while mods register blocks, then only read.
class Registry final : public MaterialRegistry {
 public:
  /// A registry holding exactly "engine:air" (id 0) and "engine:unknown" (id 1).
  Registry();

  /// Registers `name` and returns its id; a name registered before returns its id again.
  /// Errors: `Reserved` for "engine:air" and "engine:unknown"; `Exhausted` when 65,536 names
  /// are held. A failed call leaves the registry unchanged.
  [[nodiscard]] std::expected<MaterialId, MaterialRegistryError> register_name(
      std::string_view name);

  std::optional<MaterialId> id_of(std::string_view name) const override;
  /// The name of `id`, or nothing when no such id is registered.
  std::optional<std::string_view> name_of(MaterialId id) const;
  /// The names in id order: element n is the name of id n.
  std::span<const std::string> names() const { return names_; }
  /// The number of registered names (at least 2).
  std::size_t size() const { return names_.size(); }

 private:
  std::vector<std::string> names_;                        // id order
  std::map<std::string, MaterialId, std::less<>> index_;  // name → id
};

}  // namespace material
}  // namespace orrvik_core
