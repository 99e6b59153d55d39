// The per-material rule tables that the simulation and the endpoint consult, built once
// at start from the mods' block rules, and the fluids: registered from the mods, named
// to the script VM, and listed for clients once reconciled with the world.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/rules/dig.h"
#include "core/world/domain.h"
#include "core/fluid/registry.h"
#include "core/world/material.h"
#include "core/persist/idmap.h"
#include "core/proto/records.h"
#include "server/handle/open.h"

namespace orrvik_server::handle {

using orrvik_core::MaterialId;

/// The engine's tables by runtime material id. A rules entry whose name is no registered
/// material is in none of them.
struct RuleTables {
  // For the simulation thread.
  std::map<std::string, MaterialId, std::less<>> names;  // materials with a world id
  std::vector<std::uint16_t> light_emission;             // by id: red << 8 | green << 4 | blue
  std::vector<std::uint8_t> light_passage;             // by id: 1 for transparent or cutout blocks
  std::vector<std::uint8_t> light_falloff;             // by id: the block's falloff
  std::vector<MaterialId> passable;                    // ascending
  std::vector<std::pair<MaterialId, float>> friction;  // ascending; friction other than 1
  std::vector<MaterialId> washes_away;                 // ascending
  // For the breaking rules.
  std::map<MaterialId, orrvik_core::dig::Resistance> resistance;
  // For the endpoint's shared state.
  std::map<std::string, MaterialId, std::less<>> all_names;  // every registered material
  std::map<MaterialId, std::uint32_t> whole_shapes;          // `whole` block to its cells
  std::set<MaterialId> billboards;                           // either kind
  std::set<MaterialId> items;
  std::set<MaterialId> standing_whole;  // `whole` blocks that do not sweep
  std::map<MaterialId, std::vector<orrvik_core::dig::drops::Rule>> drops;  // in declared order
};

/// Builds every table from the host's block rules and items (all empty without a host).
/// Logs a WARN for each drop naming no registered material. Never fails.
RuleTables build_rule_tables(const Host* host, const orrvik_core::material::Registry& materials,
                             const orrvik_core::persist::MaterialMap& map);

/// The fluids of start: the registry, the (name, id) list the script VM was given, and
/// the registered domains.
struct FluidSetup {
  orrvik_core::fluid::Fluids fluids;
  std::vector<std::pair<std::string, orrvik_core::fluid::FluidId>> ids;  // registry order
  std::vector<std::pair<std::string, orrvik_core::domain::Spec>> domains;
};

/// Reads the domains and registers the mods' fluids in id order (a fluid naming an
/// unregistered block, or one the registry refuses, is skipped with a WARN of target
/// "orrvik_server::fluid"), then gives the script VM the fluid ids. Never fails.
FluidSetup register_fluids(Host* host, const orrvik_core::material::Registry& materials);

/// The fluid table clients receive: every entry of the (reconciled) registry but the
/// placeholders, with its material's world id (1 when it has none).
std::vector<orrvik_core::proto::FluidDef> fluid_table(const orrvik_core::fluid::Fluids& fluids,
                                                      const orrvik_core::persist::MaterialMap& map);

}  // namespace orrvik_server::handle
