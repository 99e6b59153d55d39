// The reference terrain mod of examples/mods loaded into a script VM the way a generation
// worker loads it: the mod host over the examples, frozen, its fluids numbered 1, 2, ... in
// the order the VM lists them.
#pragma once

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/script/lua_vm/host.h"
#include "core/script/lua_vm/lua_vm.h"

namespace orrvik_core::testing {

/// The example mods `make run` serves.
inline const std::filesystem::path kExampleMods = std::filesystem::path(ORRVIK_EXAMPLES) / "mods";

/// A VM holding only the reference terrain mod, ready to generate.
inline std::unique_ptr<script::LuaVm> reference_terrain_vm() {
  using Host = script::host::ModHost<script::LuaVm>;
  const std::vector<std::string> only{"terrain"};
  auto host = Host::load_selected_with_options(kExampleMods, script::LuaVm::kServerMemoryLimit,
                                               script::LuaVm::kServerInstructionBudget, only, {});
  if (!host) throw std::runtime_error(host.error().message());
  if (!host->failed.empty()) throw std::runtime_error(host->failed.front().second.message());
  if (!host->vm->freeze()) throw std::runtime_error("the terrain mod did not freeze");
  std::vector<std::pair<std::string, std::uint8_t>> fluids;
  for (const auto& rules : host->vm->registered_fluids())
    fluids.emplace_back(rules.id, static_cast<std::uint8_t>(fluids.size() + 1));
  host->vm->set_fluid_ids(fluids);
  return std::move(host->vm);
}

}  // namespace orrvik_core::testing
