// A generation workers' start record built the way the engine builds it: the
// simulation's own mod host loaded and frozen on the calling thread, its materials read
// back and its fluids registered in order.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/script/lua_vm/host.h"
#include "server/world/hosted_vm.h"
#include "server/worldgen/pool.h"

namespace orrvik_server::testing {

/// The reference terrain mod and other generation mods.
inline const std::filesystem::path kGenMods = std::filesystem::path(ORRVIK_FIXTURES) / "gen_mods";

/// The simulation's VM over `mods_dir`, loaded and frozen, with its fluid ids set.
inline std::unique_ptr<world::HostedVm> tick_vm(
    const std::filesystem::path& mods_dir,
    const std::optional<std::vector<std::string>>& selected = std::nullopt) {
  using Host = world::HostedVm::Host;
  auto host = Host::load_selected_with_options(mods_dir, world::HostedVm::LuaVm::kServerMemoryLimit,
                                               world::HostedVm::LuaVm::kServerInstructionBudget,
                                               selected, {});
  if (!host) throw std::runtime_error(host.error().message());
  if (!host->vm->freeze()) throw std::runtime_error("the mods did not freeze");
  host->frozen = true;
  return std::make_unique<world::HostedVm>(std::make_unique<Host>(std::move(*host)));
}

/// The workers' start record for `vm` (made by `tick_vm` over `mods_dir`): fluids get ids
/// 1, 2, ... in the order the VM lists them, materials keep their runtime ids.
inline worldgen::WorkerSpec worker_spec(
    world::HostedVm& vm, const std::filesystem::path& mods_dir,
    const std::optional<std::vector<std::string>>& selected = std::nullopt) {
  worldgen::WorkerSpec spec;
  spec.mods_dir = mods_dir;
  spec.selected = selected;
  spec.memory_cap = world::HostedVm::LuaVm::kServerMemoryLimit;
  spec.budget = world::HostedVm::LuaVm::kServerInstructionBudget;
  spec.material_map = orrvik_core::persist::MaterialMap::identity();
  spec.materials = vm.vm().registered_blocks();
  const auto blocks = vm.vm().block_ids();
  std::vector<std::pair<std::string, std::uint8_t>> ids;
  for (const auto& rules : vm.vm().registered_fluids()) {
    orrvik_core::fluid::Registered entry;
    entry.name = rules.id;
    const auto block = blocks.find(rules.material);
    entry.material = block == blocks.end() ? 0 : block->second;
    const auto id = spec.fluids.register_fluid(entry);
    if (!id) throw std::runtime_error("a fluid did not register");
    spec.fluid_ids.emplace_back(rules.id, *id);
    ids.emplace_back(rules.id, *id);
  }
  vm.vm().set_fluid_ids(ids);
  return spec;
}

}  // namespace orrvik_server::testing
