/*
 * Hands out fluid ids as list positions plus one, so an entry's place in `registered` must not
 * change once its id is in use. Placeholders pass through the same registration and differ by
 * their mark in `placeholders`.
 */
#include "core/fluid/registry.h"

#include <fmt/format.h>

namespace orrvik_core::fluid {

namespace register_error {

std::string Duplicate::message() const {
  return fmt::format("a fluid named {} is already registered", name);
}

std::string Full::message() const {
  return fmt::format("cannot register {}: only 15 fluids fit in a block's four id bits", name);
}

}  // namespace register_error

std::expected<FluidId, RegisterError> Fluids::register_fluid(Registered entry) {
  if (id_of(entry.name)) return std::unexpected(RegisterError::Duplicate{std::move(entry.name)});
  if (registered.size() >= kMaxFluids) {
    return std::unexpected(RegisterError::Full{std::move(entry.name)});
  }
  registered.push_back(std::move(entry));
  // Taken after the append, so the first entry gets 1 and the fifteenth 15.
  return static_cast<FluidId>(registered.size());
}

std::expected<FluidId, RegisterError> Fluids::register_placeholder(std::string_view name) {
  Registered entry;
  entry.name = name;
  const auto id = register_fluid(std::move(entry));
  // A refused name has no id, so nothing is marked.
  if (id) placeholders.insert(*id);
  return id;
}

std::optional<FluidId> Fluids::id_of(std::string_view name) const {
  for (std::size_t i = 0; i < registered.size(); ++i) {
    if (registered[i].name == name) return static_cast<FluidId>(i + 1);
  }
  return std::nullopt;
}

}  // namespace orrvik_core::fluid
