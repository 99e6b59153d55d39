// The mod host: the loaded mod set of one scripting VM, built from a mods directory by
// scanning, selecting, resolving and loading every mod in load order. A mod that fails to
// load is disabled and the rest of the set goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "core/base/error.h"
#include "core/modload/manifest.h"
#include "core/modload/resolve.h"
#include "core/script/lua_vm/lua_vm.h"
#include "core/script/lua_vm/vm.h"

namespace orrvik_core::script::host {

namespace host_error {
/// The mods directory or a manifest could not be read; the ManifestError is the source.
struct Scan {
  std::string root;  // the mods directory as displayed
  std::string message() const;
};
/// The selected set does not resolve; the ResolveError is the source.
struct Resolve {
  std::string message() const;
};
/// A mod's init.lua could not be read as UTF-8 text; the I/O error is the source.
struct ReadEntry {
  std::string path;  // the entry file as displayed
  std::string message() const;
};
/// The VM could not be created; shows the ScriptError's own text.
struct Script {
  vm::ScriptError error;
  std::string message() const;
};
/// The owner's stop request ended a mod's init.lua: the set is incomplete, and nobody is
/// faulted for it.
struct Stopped {
  std::string mod_id;  // the mod whose init.lua was running
  std::string message() const;
};
}  // namespace host_error

struct HostError : ErrorOf<host_error::Scan, host_error::Resolve, host_error::ReadEntry,
                           host_error::Script, host_error::Stopped> {
  using ErrorOf::ErrorOf;
};

/// The loaded mod set of one VM of type `Vm`.
template <class Vm>
struct ModHost {
  modload::resolve::ResolvedSet resolved;  // load order and the reference mods aside
  // In load order; told by the caller, which knows whether another VM told them already.
  std::vector<std::pair<std::string, vm::ScriptError>> failed;
  std::vector<std::pair<std::string, modload::manifest::WorldOptionValue>> world_options;
  std::unique_ptr<Vm> vm;              // every mod loaded; failed ones faulted
  bool frozen = false;                 // set by the caller once registration is frozen
  std::vector<std::string> unmatched;  // selected ids no mod found has, in selection order

  /// Scans `mods_dir`, keeps the `selected` ids (all when absent; an empty list keeps
  /// none), resolves them, settles the world options from `option_values` (pairs of
  /// "{mod}:{option}" and a value text), creates the VM and loads each mod in order.
  /// `stop` is the owner's stop request the VM is made with (LuaVm::create).
  /// Errors: Scan, Resolve (no VM is created), Script (the VM cannot be created),
  /// ReadEntry (an init.lua cannot be read as UTF-8 text; everything is dropped), Stopped
  /// (the stop request ended an init.lua; everything is dropped).
  [[nodiscard]] static std::expected<ModHost, HostError> load_selected_with_options(
      const std::filesystem::path& mods_dir, std::uint64_t memory_limit,
      std::uint32_t instruction_budget, const std::optional<std::vector<std::string>>& selected,
      std::span<const std::pair<std::string, std::string>> option_values,
      std::shared_ptr<const std::atomic<bool>> stop = {});
};

template <>
std::expected<ModHost<LuaVm>, HostError> ModHost<LuaVm>::load_selected_with_options(
    const std::filesystem::path& mods_dir, std::uint64_t memory_limit,
    std::uint32_t instruction_budget, const std::optional<std::vector<std::string>>& selected,
    std::span<const std::pair<std::string, std::string>> option_values,
    std::shared_ptr<const std::atomic<bool>> stop);

}  // namespace orrvik_core::script::host
