// Building and reading the plans' material name tables.
#include "server/plans/names.h"

#include <utility>

namespace orrvik_server::plans {

Names::Names(Index index) : by_name_(std::move(index)) {
  // The index runs in name order, so overwriting keeps the last name of each id.
  for (const auto& [name, id] : by_name_) by_id_.insert_or_assign(id, name);
}

Names Names::of(const orrvik_core::material::Registry& registry) {
  Index index;
  const auto names = registry.names();
  for (std::size_t id = 0; id < names.size(); ++id) {
    index.emplace(names[id], static_cast<MaterialId>(id));
  }
  return Names(std::move(index));
}

std::optional<MaterialId> Names::id_of(std::string_view name) const {
  const auto found = by_name_.find(name);
  if (found == by_name_.end()) return std::nullopt;
  return found->second;
}

const std::string* Names::name_of(MaterialId id) const {
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : &found->second;
}

}  // namespace orrvik_server::plans
