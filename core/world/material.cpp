/*
 * Keeps two structures in step: a vector whose position is the id, and an ordered map from name
 * back to id. The constructor seeds both with the reserved names, and registration appends to
 * both. No entry is removed or renamed.
 */
#include "core/world/material.h"

#include <fmt/format.h>

namespace orrvik_core::material {

std::string material_registry_error::Reserved::message() const {
  return fmt::format("`{}` is reserved by the engine and cannot be registered", name);
}

std::string material_registry_error::Exhausted::message() const {
  return fmt::format("material id space exhausted at {} entries", max);
}

Registry::Registry() {
  names_ = {std::string(kAirName), std::string(kUnknownName)};
  index_.emplace(kAirName, kAir);
  index_.emplace(kUnknownName, kUnknown);
}

std::expected<MaterialId, MaterialRegistryError> Registry::register_name(std::string_view name) {
  if (const auto it = index_.find(name); it != index_.end()) {
    // Only ids 0 and 1 are refused; the first other name gets id 2.
    if (it->second > kUnknown) return it->second;
    return std::unexpected(
        MaterialRegistryError(material_registry_error::Reserved{std::string(name)}));
  }
  // Comes after the lookup, so a full registry still answers for names it holds.
  if (names_.size() >= kMaxMaterials) {
    return std::unexpected(
        MaterialRegistryError(material_registry_error::Exhausted{kMaxMaterials}));
  }
  const auto id = static_cast<MaterialId>(names_.size());
  names_.emplace_back(name);
  index_.emplace(names_.back(), id);
  return id;
}

std::optional<MaterialId> Registry::id_of(std::string_view name) const {
  const auto it = index_.find(name);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string_view> Registry::name_of(MaterialId id) const {
  // The returned view points into `names_`; a later registration may reallocate the vector and
  // invalidate it.
  if (id >= names_.size()) return std::nullopt;
  return names_[id];
}

}  // namespace orrvik_core::material
