// The material name tables plans are recorded and stamped with: plans name their materials,
// so that a plan survives a change of runtime ids. Built once at start, then only read.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/world/material.h"

namespace orrvik_server::plans {

using orrvik_core::MaterialId;

/// Material name to id and back, fixed for the life of the server.
class Names {
 public:
  /// The name index of the material registry: each name with its id.
  using Index = std::map<std::string, MaterialId, std::less<>>;

  /// Tables from `index`; an id reached by several names is named by the last of them in
  /// name order (the pairs sorted stably by id, the last of each id kept).
  explicit Names(Index index);
  /// Tables from every name the registry holds.
  static Names of(const orrvik_core::material::Registry& registry);

  /// The id registered under exactly `name`, or none.
  std::optional<MaterialId> id_of(std::string_view name) const;
  /// The name of `id`, or null when nothing names it.
  const std::string* name_of(MaterialId id) const;

  const Index& by_name() const { return by_name_; }
  const std::map<MaterialId, std::string>& by_id() const { return by_id_; }

 private:
  Index by_name_;                            // the registry's index itself
  std::map<MaterialId, std::string> by_id_;  // its reverse
};

}  // namespace orrvik_server::plans
